/*
 * Writes and reads the raw fields of layer records. The writers append values at the file
 * position, while the reader measures the bytes left once and deducts each successful read from
 * that budget, so sizes can be checked before memory is reserved. Other code must not move the
 * file position while a reader is in use.
 */
#include "common/engine_core/am/xnn_net/layers/layer_file_io.h"

#include <sys/types.h>

#include "common/engine_core/base/engine_log.h"

namespace deradudo {

void xnnFileWriteInt32(FILE* fp, int32_t value) { std::fwrite(&value, sizeof(value), 1, fp); }

void xnnFileWriteFloat(FILE* fp, float value) { std::fwrite(&value, sizeof(value), 1, fp); }

bool xnnFileWriteHead(FILE* fp, int32_t kind, bool per_block, const char* source) {
  if (fp == nullptr) {
    redezur::LogMessage("Error", "WriteLayer", source, __LINE__).stream() << "NULL Pointer\n";
    return false;
  }
  // The head takes 13 bytes: 5 for the tag without a terminator and 4 for each int32.
  std::fwrite("Layer", 1, 5, fp);
  xnnFileWriteInt32(fp, kind);
  xnnFileWriteInt32(fp, per_block ? 1 : 0);
  return true;
}

bool xnnFileReadable(FILE* fp, const char* source) {
  if (fp == nullptr) {
    redezur::LogMessage("Error", "ReadLayer", source, __LINE__).stream() << "NULL Pointer\n";
    return false;
  }
  return true;
}

void xnnLogRefusedRecord(const char* source, bool misfit) {
  redezur::LogMessage("Error", "ReadLayer", source, __LINE__).stream()
      << (misfit ? "layer shapes do not fit" : "short layer record");
}

xnnLayerFileReader::xnnLayerFileReader(FILE* fp) : fp_(fp) {
  const off_t here = fp ? ftello(fp) : -1;
  if (here < 0 || fseeko(fp, 0, SEEK_END) != 0) {
    ok_ = false;
    return;
  }
  const off_t end = ftello(fp);
  // Returns to the starting position, because measuring moved the file to its end.
  if (end < here || fseeko(fp, here, SEEK_SET) != 0) {
    ok_ = false;
    return;
  }
  left_ = static_cast<uint64_t>(end - here);
}

bool xnnLayerFileReader::Int32Values(int32_t count, std::vector<int32_t>* values) {
  // The sign is tested first, since a negative count would turn into a huge unsigned size.
  if (count < 0 || !Fits(static_cast<uint64_t>(count) * sizeof(int32_t))) return Fail();
  values->assign(static_cast<size_t>(count), 0);
  return Take(values->data(), values->size() * sizeof(int32_t));
}

bool xnnLayerFileReader::Take(void* out, uint64_t bytes) {
  // Fits also tests the failure flag, which is what makes an earlier failure stick.
  if (!Fits(bytes)) return Fail();
  if (bytes > 0 && std::fread(out, 1, bytes, fp_) != bytes) return Fail();
  left_ -= bytes;
  return true;
}

}  // namespace deradudo
