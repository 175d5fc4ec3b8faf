#ifndef REDEZUR_COMMON_ENGINE_CORE_BASE_BYTE_BUFFER_H
#define REDEZUR_COMMON_ENGINE_CORE_BASE_BYTE_BUFFER_H

#include <cstddef>
#include <cstdint>
#include <istream>
#include <ostream>
#include <type_traits>
#include <vector>

namespace deradudo {

// A growable byte buffer with a read position: a serialised network is read
// into it as one length-prefixed blob, and its fields are taken from it in
// the order they were appended. Values are raw host-order bytes, unaligned,
// untagged.
class ByteBuffer {
 public:
  // Streams are read in pieces of at most this many bytes.
  static constexpr size_t kReadChunk = 10u * 1024u * 1024u;

  explicit ByteBuffer(size_t capacity = 1024);

  // Replaces the contents with a blob: an int32 length, then that many bytes.
  // The buffer only grows as bytes arrive, so a length the stream cannot
  // back costs no more than one piece. False (buffer emptied) for a negative
  // length or a stream that ends early.
  bool ReadFromStream(std::istream& is);
  // The inverse of ReadFromStream: the int32 length, then the bytes. False
  // when the contents do not fit an int32 length or the stream fails.
  bool WriteToStream(std::ostream& os) const;

  // Copies n bytes at the read position and advances it. False, with
  // nothing copied or moved, when fewer than n bytes are left.
  bool Read(void* destination, size_t n);
  template <class T>
  bool Read(T* value) {
    static_assert(std::is_trivially_copyable<T>::value, "raw bytes only");
    return Read(static_cast<void*>(value), sizeof(T));
  }

  void Append(const void* source, size_t n);
  template <class T>
  void Append(const T& value) {
    static_assert(std::is_trivially_copyable<T>::value, "raw bytes only");
    Append(static_cast<const void*>(&value), sizeof(T));
  }

  const uint8_t* data() const { return bytes_.data(); }
  size_t size() const { return bytes_.size(); }
  uint64_t position() const { return position_; }
  size_t Remaining() const { return bytes_.size() - static_cast<size_t>(position_); }

 private:
  std::vector<uint8_t> bytes_;
  // Staging copy, so that appending bytes of this buffer to itself is safe.
  std::vector<uint8_t> scratch_;
  uint64_t position_ = 0;
};

}  // namespace deradudo

#endif  // REDEZUR_COMMON_ENGINE_CORE_BASE_BYTE_BUFFER_H
