#ifndef REDEZUR_COMMON_ENGINE_CORE_AM_XNN_NET_LAYERS_LAYER_FILE_IO_H
#define REDEZUR_COMMON_ENGINE_CORE_AM_XNN_NET_LAYERS_LAYER_FILE_IO_H

#include <cstdint>
#include <cstdio>
#include <type_traits>
#include <vector>

namespace deradudo {

// Fields of the layers' file records: int32 and float32 scalars as stored
// in memory (little-endian on every target), and blocks of int32 rows,
// int32 columns and the values column after column.
void xnnFileWriteInt32(FILE* fp, int32_t value);
// "Layer", the record kind and per_block_ (int32 0 or 1); false, logged as
// from source's WriteLayer, for a null file.
bool xnnFileWriteHead(FILE* fp, int32_t kind, bool per_block, const char* source);
// False, logged as from source's ReadLayer, for a null file.
bool xnnFileReadable(FILE* fp, const char* source);
// Logs a record that ReadLayer refused: "layer shapes do not fit" when it
// was whole but misfit, else "short layer record".
void xnnLogRefusedRecord(const char* source, bool misfit);
void xnnFileWriteFloat(FILE* fp, float value);

template <class M>
void xnnFileWriteBlock(FILE* fp, const M& m) {
  xnnFileWriteInt32(fp, static_cast<int32_t>(m.Rows()));
  xnnFileWriteInt32(fp, static_cast<int32_t>(m.Cols()));
  for (uint64_t k = 0; k < m.Cols(); ++k) std::fwrite(m.Col(k), sizeof(*m.Col(k)), m.Rows(), fp);
}

// Reads record fields from the file's position on. A count or block larger
// than the bytes left in the file is refused before any memory is reserved
// for it; once a read fails every later one fails too. A file whose size
// cannot be learned (not seekable) is refused whole.
class xnnLayerFileReader {
 public:
  explicit xnnLayerFileReader(FILE* fp);

  bool Int32(int32_t* value) { return Take(value, sizeof(*value)); }
  bool Float(float* value) { return Take(value, sizeof(*value)); }
  bool Bytes(char* out, uint64_t n) { return Take(out, n); }
  // count int32 values; a negative count is refused.
  bool Int32Values(int32_t count, std::vector<int32_t>* values);

  template <class M>
  bool Block(M& m) {
    using T = std::remove_const_t<std::remove_pointer_t<decltype(m.Col(0))>>;
    int32_t rows = 0, cols = 0;
    if (!Int32(&rows) || !Int32(&cols) || rows < 0 || cols < 0 ||
        !Fits(static_cast<uint64_t>(rows) * static_cast<uint64_t>(cols) * sizeof(T))) {
      return Fail();
    }
    m.Resize(static_cast<uint64_t>(rows), static_cast<uint64_t>(cols));
    for (uint64_t k = 0; k < m.Cols(); ++k) {
      if (!Take(m.Col(k), m.Rows() * sizeof(T))) return false;
    }
    return true;
  }

  bool Ok() const { return ok_; }

 private:
  bool Fits(uint64_t bytes) const { return ok_ && bytes <= left_; }
  bool Take(void* out, uint64_t bytes);
  bool Fail() {
    ok_ = false;
    return false;
  }

  FILE* fp_;
  uint64_t left_ = 0;
  bool ok_ = true;
};

}  // namespace deradudo

#endif  // REDEZUR_COMMON_ENGINE_CORE_AM_XNN_NET_LAYERS_LAYER_FILE_IO_H
