/*
 * Reads and writes strings as a four-byte length followed by the bytes, or as plain text, and
 * loads a whole stream into memory. ReadString in binary mode goes through ReadCString and frees
 * its buffer, and WriteString goes through WriteCString, so both directions share one layout. The
 * length is copied raw from memory, so reader and writer must agree on byte order. Results reach
 * the caller's string only after a read has succeeded.
 */
#include "common/engine_core/base/stream_strings.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <limits>

#include "common/engine_core/base/engine_log.h"

namespace deradudo {

namespace {

constexpr const char* kSource = "common/engine_core/util/io_base";

// Bytes read per step, so a length the stream cannot back costs at most one
// step of memory.
constexpr size_t kReadStep = 1u << 20;

// A stream that has already failed reports position -1; after a negative length it is still good,
// and the position is just past the four length bytes.
void LogReadError(std::istream& is) {
  DERADUDO_LOG_AT("Error", "ReadString", kSource)
      << "error reading from stream at position: " << static_cast<int64_t>(is.tellg());
}

bool WriteFailed(const std::ostream& os) { return os.fail() || os.bad(); }

}  // namespace

EngineStatusCode ReadCString(std::istream& is, char** out) {
  *out = nullptr;
  int32_t length = 0;
  is.read(reinterpret_cast<char*>(&length), sizeof(length));
  if (!is.good() || length < 0) {
    LogReadError(is);
    return kStatusReadFailed;
  }
  std::string bytes;
  const size_t n = static_cast<size_t>(length);
  // A length of 2.5 MiB is read as 1 MiB, 1 MiB and 0.5 MiB; a length of 0 skips the loop and
  // yields a buffer holding just the zero byte.
  while (bytes.size() < n) {
    const size_t done = bytes.size();
    const size_t step = std::min(n - done, kReadStep);
    bytes.resize(done + step);
    is.read(&bytes[done], static_cast<std::streamsize>(step));
    if (static_cast<size_t>(is.gcount()) != step) {
      LogReadError(is);
      return kStatusReadFailed;
    }
  }
  char* text = new char[n + 1];
  memcpy(text, bytes.data(), n);
  text[n] = '\0';
  *out = text;
  return kStatusOk;
}

EngineStatusCode ReadString(std::istream& is, std::string* out, bool binary) {
  if (binary) {
    char* text = nullptr;
    const EngineStatusCode status = ReadCString(is, &text);
    if (status != kStatusOk) {
      return status;
    }
    out->assign(text);
    delete[] text;
    return kStatusOk;
  }
  std::string word;
  is >> word;
  if (is.fail()) {
    LogReadError(is);
    return kStatusReadFailed;
  }
  out->swap(word);
  return kStatusOk;
}

void WriteCString(std::ostream& os, const char* bytes, size_t n) {
  if (n > static_cast<size_t>(std::numeric_limits<int32_t>::max())) {
    DERADUDO_LOG_AT("Error", __func__, kSource) << "error writing to stream";
    return;
  }
  const int32_t length = static_cast<int32_t>(n);
  os.write(reinterpret_cast<const char*>(&length), sizeof(length));
  if (WriteFailed(os)) {
    DERADUDO_LOG_AT("Error", __func__, kSource) << "error writing to stream";
  }
  // An empty string is written as its zero length alone, and bytes is not touched.
  if (n > 0) {
    os.write(bytes, static_cast<std::streamsize>(n));
  }
  if (WriteFailed(os)) {
    DERADUDO_LOG_AT("Error", __func__, kSource) << "error writing to stream";
  }
}

void WriteString(std::ostream& os, const std::string& text, bool binary) {
  if (binary) {
    WriteCString(os, text.data(), text.size());
    return;
  }
  os << text;
  if (WriteFailed(os)) {
    DERADUDO_LOG_AT("Error", __func__, kSource) << "error writing to stream";
  }
}

void ReadAllText(std::istream& is, std::string* out) {
  if (!is.good()) {
    DERADUDO_LOG_AT("Error", __func__, kSource) << "Input stream is broken";
    return;
  }
  std::string text;
  is.seekg(0, std::ios::end);
  // This is a size hint for reserve: tellg gives -1 when the stream cannot seek, and the
  // reservation is then skipped.
  const std::streamoff length = is.tellg();
  if (length > 0) {
    text.reserve(static_cast<size_t>(length));
  }
  is.clear();  // a stream that cannot seek still reads from where it is
  is.seekg(0, std::ios::beg);
  is.clear();
  text.assign(std::istreambuf_iterator<char>(is), std::istreambuf_iterator<char>());
  out->swap(text);
}

}  // namespace deradudo
