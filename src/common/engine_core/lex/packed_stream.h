#ifndef REDEZUR_COMMON_ENGINE_CORE_LEX_PACKED_STREAM_H
#define REDEZUR_COMMON_ENGINE_CORE_LEX_PACKED_STREAM_H

// Little-endian packed records of the keyword-search binaries (networks,
// graphs, lexicon images). Reads report truncation, and arrays grow only as
// far as the stream really holds data, so a damaged count cannot make a
// reader allocate what the file does not contain.

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <istream>
#include <ostream>
#include <string>
#include <type_traits>
#include <vector>

namespace deradudo {
namespace packed {

static_assert(sizeof(float) == 4, "IEEE single expected");

template <typename T>
bool Read(std::istream& is, T* value) {
  static_assert(std::is_trivially_copyable<T>::value, "plain values only");
  unsigned char bytes[sizeof(T)];
  if (!is.read(reinterpret_cast<char*>(bytes), sizeof(T))) return false;
  std::memcpy(value, bytes, sizeof(T));  // the supported targets are little-endian
  return true;
}

template <typename T>
void Write(std::ostream& os, const T& value) {
  static_assert(std::is_trivially_copyable<T>::value, "plain values only");
  os.write(reinterpret_cast<const char*>(&value), sizeof(T));
}

// Reads count bytes; false (and the text partly filled) when the stream ends.
inline bool ReadBytes(std::istream& is, uint64_t count, std::string* out) {
  constexpr uint64_t kChunk = 1 << 16;
  out->clear();
  while (out->size() < count) {
    const size_t at = out->size();
    const size_t n = static_cast<size_t>(std::min<uint64_t>(kChunk, count - at));
    out->resize(at + n);
    if (!is.read(&(*out)[at], static_cast<std::streamsize>(n))) return false;
  }
  return true;
}

// Reads count records of T into *out, growing it chunk by chunk.
template <typename T>
bool ReadArray(std::istream& is, uint64_t count, std::vector<T>* out) {
  static_assert(std::is_trivially_copyable<T>::value, "plain values only");
  constexpr uint64_t kChunk = (1 << 16) / sizeof(T) + 1;
  out->clear();
  while (out->size() < count) {
    const size_t at = out->size();
    const size_t n = static_cast<size_t>(std::min<uint64_t>(kChunk, count - at));
    out->resize(at + n);
    if (!is.read(reinterpret_cast<char*>(out->data() + at),
                 static_cast<std::streamsize>(n * sizeof(T)))) {
      return false;
    }
  }
  return true;
}

template <typename T>
void WriteArray(std::ostream& os, const T* data, size_t count) {
  static_assert(std::is_trivially_copyable<T>::value, "plain values only");
  if (count > 0) {
    os.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(count * sizeof(T)));
  }
}

// True when the stream holds exactly these bytes next (they are consumed).
inline bool ReadMagic(std::istream& is, const char* magic, size_t length) {
  std::string got;
  return ReadBytes(is, length, &got) && std::memcmp(got.data(), magic, length) == 0;
}

}  // namespace packed
}  // namespace deradudo

#endif  // REDEZUR_COMMON_ENGINE_CORE_LEX_PACKED_STREAM_H
