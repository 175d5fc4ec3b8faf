#ifndef REDEZUR_COMMON_ENGINE_CORE_AM_XNN_NET_RUNTIME_MATRIX_BASE_H
#define REDEZUR_COMMON_ENGINE_CORE_AM_XNN_NET_RUNTIME_MATRIX_BASE_H

#include <cstdint>

#include "common/engine_core/am/xnn_net/runtime_matrix_itf.h"

namespace deradudo {

// Rows, columns and owned storage; elements in storage order. Column
// matrices give the storage their own layout.
template <typename T>
class xnnRuntimeMatrixBase : public xnnRuntimeMatrixItf {
 public:
  using Element = T;

  xnnRuntimeMatrixBase() = default;
  ~xnnRuntimeMatrixBase() override;
  xnnRuntimeMatrixBase(const xnnRuntimeMatrixBase&) = delete;
  xnnRuntimeMatrixBase& operator=(const xnnRuntimeMatrixBase&) = delete;

  uint64_t Rows() const { return rows_; }
  uint64_t Cols() const { return cols_; }
  uint64_t Capacity() const { return capacity_; }
  T* Data() { return data_; }
  const T* Data() const { return data_; }

  // Contiguous rows x cols elements; storage only grows and keeps its bytes.
  void Resize(uint64_t rows, uint64_t cols);

  // The elements in storage order after the dimensions.
  void Serialize(ByteBuffer& writer) const override;
  bool Deserialize(ByteBuffer& reader) override;

 protected:
  // Makes room for at least `bytes`, 16-byte aligned, keeping the old bytes
  // at their positions and zeroing the rest. Throws std::bad_alloc.
  void GrowStorage(uint64_t bytes);
  // Looks at the dimensions of a body at the reader's position and whether
  // the buffer holds the body's elements and `trailer` more bytes; takes
  // nothing.
  static bool PeekBody(const ByteBuffer& reader, uint64_t trailer, uint32_t* rows, uint32_t* cols);
  static void WriteDims(ByteBuffer& writer, uint64_t rows, uint64_t cols);

  uint64_t rows_ = 0;
  uint64_t cols_ = 0;
  T* data_ = nullptr;
  // Bytes owned at data_; 0 for a view, which never releases data_.
  uint64_t capacity_ = 0;
};

extern template class xnnRuntimeMatrixBase<float>;
extern template class xnnRuntimeMatrixBase<int16_t>;
extern template class xnnRuntimeMatrixBase<uint8_t>;

}  // namespace deradudo

#endif  // REDEZUR_COMMON_ENGINE_CORE_AM_XNN_NET_RUNTIME_MATRIX_BASE_H
