/*
 * Keeps one blob in a byte vector, filled from a stream or by appends and consumed from the front.
 * ReadFromStream discards the old contents and rewinds the read position, Read moves that position
 * forward, and Append adds at the end without touching it. WriteToStream writes the whole vector,
 * including bytes already read.
 */
#include "common/engine_core/base/byte_buffer.h"

#include <algorithm>
#include <cstring>
#include <limits>

namespace deradudo {

ByteBuffer::ByteBuffer(size_t capacity) {
  bytes_.reserve(capacity);
  scratch_.reserve(1024);
}

bool ByteBuffer::ReadFromStream(std::istream& is) {
  bytes_.clear();
  position_ = 0;
  int32_t length = 0;
  is.read(reinterpret_cast<char*>(&length), sizeof(length));
  if (is.gcount() != static_cast<std::streamsize>(sizeof(length)) || length < 0) {
    return false;
  }
  const size_t n = static_cast<size_t>(length);
  // A length of 25 MiB is read as pieces of 10, 10 and 5 MiB; a length of 0 skips the loop and
  // succeeds with an empty buffer.
  for (size_t k = 0; k < n; k += kReadChunk) {
    const size_t piece = std::min(n - k, kReadChunk);
    bytes_.resize(k + piece);
    is.read(reinterpret_cast<char*>(bytes_.data() + k), static_cast<std::streamsize>(piece));
    if (is.gcount() != static_cast<std::streamsize>(piece)) {
      bytes_.clear();
      return false;
    }
  }
  return true;
}

bool ByteBuffer::WriteToStream(std::ostream& os) const {
  if (bytes_.size() > static_cast<size_t>(std::numeric_limits<int32_t>::max())) {
    return false;
  }
  const int32_t length = static_cast<int32_t>(bytes_.size());
  os.write(reinterpret_cast<const char*>(&length), sizeof(length));
  os.write(reinterpret_cast<const char*>(bytes_.data()), static_cast<std::streamsize>(length));
  return static_cast<bool>(os);
}

bool ByteBuffer::Read(void* destination, size_t n) {
  // Comparing with what is left, rather than adding n to the position, keeps a huge n from
  // wrapping past the check.
  if (n > Remaining()) {
    return false;
  }
  if (n > 0) {
    memcpy(destination, bytes_.data() + position_, n);
  }
  position_ += n;
  return true;
}

void ByteBuffer::Append(const void* source, size_t n) {
  if (n == 0) {
    return;
  }
  const uint8_t* p = static_cast<const uint8_t*>(source);
  // The insert below may reallocate bytes_ and leave p dangling, so it reads from scratch_.
  scratch_.assign(p, p + n);
  bytes_.insert(bytes_.end(), scratch_.begin(), scratch_.end());
}

}  // namespace deradudo
