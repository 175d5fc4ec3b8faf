/*
 * Manages the owned, 16-byte aligned storage behind the matrices and a compact serialized form of
 * two 32-bit dimensions followed by the elements. GrowStorage is the one place that allocates, and
 * capacity_ records in bytes what must be freed. Deserialize peeks at the body before it resizes,
 * so a buffer found too short changes nothing.
 */
#include "common/engine_core/am/xnn_net/runtime_matrix_base.h"

#include <cstdlib>
#include <cstring>
#include <new>

#include "common/engine_core/base/byte_buffer.h"

namespace deradudo {

template <typename T>
xnnRuntimeMatrixBase<T>::~xnnRuntimeMatrixBase() {
  // Memory from posix_memalign is released with free, not delete.
  if (capacity_ != 0) std::free(data_);
}

template <typename T>
void xnnRuntimeMatrixBase<T>::GrowStorage(uint64_t bytes) {
  if (capacity_ >= bytes) return;
  void* fresh = nullptr;
  // The new block is obtained before the old one is given up, so a failed allocation leaves the
  // matrix intact.
  if (bytes > SIZE_MAX || posix_memalign(&fresh, 16, static_cast<size_t>(bytes)) != 0) {
    throw std::bad_alloc();
  }
  auto* out = static_cast<unsigned char*>(fresh);
  if (capacity_ != 0) std::memcpy(out, data_, static_cast<size_t>(capacity_));
  // Growing from 48 to 80 bytes copies 48 and zeroes the last 32.
  std::memset(out + capacity_, 0, static_cast<size_t>(bytes - capacity_));
  if (capacity_ != 0) std::free(data_);
  data_ = static_cast<T*>(fresh);
  capacity_ = bytes;
}

template <typename T>
void xnnRuntimeMatrixBase<T>::Resize(uint64_t rows, uint64_t cols) {
  if (rows == rows_ && cols == cols_) return;
  uint64_t count = 0;
  uint64_t bytes = 0;
  if (__builtin_mul_overflow(rows, cols, &count) ||
      __builtin_mul_overflow(count, sizeof(T), &bytes)) {
    throw std::bad_alloc();
  }
  // An empty shape becomes 0 x 0 and keeps the storage for later use.
  if (count == 0) {
    rows_ = 0;
    cols_ = 0;
    return;
  }
  // Growing comes before the dimensions are stored, so a throw leaves the old ones valid.
  GrowStorage(bytes);
  rows_ = rows;
  cols_ = cols;
}

template <typename T>
bool xnnRuntimeMatrixBase<T>::PeekBody(const ByteBuffer& reader, uint64_t trailer, uint32_t* rows,
                                       uint32_t* cols) {
  if (reader.Remaining() < 8) return false;
  const uint8_t* at = reader.data() + reader.position();
  // Copying bytes avoids a 32-bit load from a position that may not be aligned.
  std::memcpy(rows, at, 4);
  std::memcpy(cols, at + 4, 4);
  // Both factors are below 2^32 and the element at most 4 bytes: no overflow.
  const uint64_t body = uint64_t{*rows} * uint64_t{*cols} * sizeof(T);
  // The body is compared first so that the second subtraction cannot wrap below zero. A 2 x 3
  // float body takes 24 bytes, so 32 must remain when the trailer is 0.
  return reader.Remaining() - 8 >= body && reader.Remaining() - 8 - body >= trailer;
}

template <typename T>
void xnnRuntimeMatrixBase<T>::WriteDims(ByteBuffer& writer, uint64_t rows, uint64_t cols) {
  writer.Append(static_cast<int32_t>(rows));
  writer.Append(static_cast<int32_t>(cols));
}

template <typename T>
void xnnRuntimeMatrixBase<T>::Serialize(ByteBuffer& writer) const {
  WriteDims(writer, rows_, cols_);
  // An empty matrix may have no storage at all, so only its dimensions are written.
  if (rows_ * cols_ != 0) writer.Append(data_, static_cast<size_t>(rows_ * cols_ * sizeof(T)));
}

template <typename T>
bool xnnRuntimeMatrixBase<T>::Deserialize(ByteBuffer& reader) {
  uint32_t rows = 0;
  uint32_t cols = 0;
  if (!PeekBody(reader, 0, &rows, &cols)) return false;
  Resize(rows, cols);
  reader.Read(&rows);
  reader.Read(&cols);
  if (rows_ * cols_ != 0) reader.Read(data_, static_cast<size_t>(rows_ * cols_ * sizeof(T)));
  return true;
}

template class xnnRuntimeMatrixBase<float>;
template class xnnRuntimeMatrixBase<int16_t>;
template class xnnRuntimeMatrixBase<uint8_t>;

}  // namespace deradudo
