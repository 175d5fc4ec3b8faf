#include "common/engine_core/am/xnn_net/runtime_matrix_base.h"

#include <cstdlib>
#include <cstring>
#include <new>

namespace deradudo {

template <typename T>
xnnRuntimeMatrixBase<T>::~xnnRuntimeMatrixBase() {
  if (capacity_ != 0) std::free(data_);
}

template <typename T>
void xnnRuntimeMatrixBase<T>::GrowStorage(uint64_t bytes) {
  if (capacity_ >= bytes) return;
  void* fresh = nullptr;
  if (bytes > SIZE_MAX || posix_memalign(&fresh, 16, static_cast<size_t>(bytes)) != 0) {
    throw std::bad_alloc();
  }
  auto* out = static_cast<unsigned char*>(fresh);
  if (capacity_ != 0) std::memcpy(out, data_, static_cast<size_t>(capacity_));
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
  if (count == 0) {
    rows_ = 0;
    cols_ = 0;
    return;
  }
  GrowStorage(bytes);
  rows_ = rows;
  cols_ = cols;
}

template class xnnRuntimeMatrixBase<float>;
template class xnnRuntimeMatrixBase<int16_t>;
template class xnnRuntimeMatrixBase<uint8_t>;

}  // namespace deradudo
