#ifndef REDEZUR_COMMON_ENGINE_CORE_AM_XNN_NET_RUNTIME_COLUMN_MATRIX_H
#define REDEZUR_COMMON_ENGINE_CORE_AM_XNN_NET_RUNTIME_COLUMN_MATRIX_H

#include <cstdint>

#include "common/engine_core/am/xnn_net/runtime_matrix_base.h"

namespace deradudo {

// Column-major matrix whose columns each start on a 16-byte boundary, so
// the kernels can stream down a column with aligned vector loads. Element
// (r, k) lives at data_[k * stride_ + r]; the padding rows are zero when
// first allocated and never read as data.
template <typename T>
class xnnRuntimeColumnMatrix : public xnnRuntimeMatrixBase<T> {
 public:
  // Elements in 16 bytes: the stride is a multiple of this.
  static constexpr uint64_t kAlignElements = 16 / sizeof(T);

  xnnRuntimeColumnMatrix() = default;
  xnnRuntimeColumnMatrix(uint64_t rows, uint64_t cols) { Resize(rows, cols); }
  xnnRuntimeColumnMatrix(const xnnRuntimeColumnMatrix& other) : xnnRuntimeMatrixBase<T>() {
    CopyFrom(other);
  }
  xnnRuntimeColumnMatrix& operator=(const xnnRuntimeColumnMatrix& other) {
    if (this != &other) CopyFrom(other);
    return *this;
  }

  uint64_t Stride() const { return stride_; }
  T* Col(uint64_t k) { return this->data_ + k * stride_; }
  const T* Col(uint64_t k) const { return this->data_ + k * stride_; }
  T& At(uint64_t r, uint64_t k) { return this->data_[k * stride_ + r]; }
  const T& At(uint64_t r, uint64_t k) const { return this->data_[k * stride_ + r]; }

  // Sets the dimensions; storage only grows, so after a change of the row
  // count the old content is no longer where its columns are. A one-row
  // matrix is a contiguous row vector (stride 1).
  void Resize(uint64_t rows, uint64_t cols);
  // No column but rows rows, where Resize would make 0 x 0: the shape the
  // feature readers leave when they copy no frame, so their callers still
  // see the frame size. The storage is kept.
  void ResizeToNoColumns(uint64_t rows);
  // Takes other's dimensions and the rows_ elements of each of its columns.
  void CopyFrom(const xnnRuntimeColumnMatrix& other);
  // Sets every element of the matrix's rows_ x cols_ to value.
  void Fill(T value);

  // Each column's rows_ elements after the dimensions; no padding.
  void Serialize(ByteBuffer& writer) const override;
  bool Deserialize(ByteBuffer& reader) override;

 protected:
  // Applies the column rule to the dimensions already in rows_ and cols_.
  void ResizeStorage();
  // The body without anything a derived kind appends.
  void SerializeColumns(ByteBuffer& writer) const;
  bool DeserializeColumns(ByteBuffer& reader, uint64_t trailer);

  uint64_t stride_ = 0;
};

extern template class xnnRuntimeColumnMatrix<float>;
extern template class xnnRuntimeColumnMatrix<int16_t>;
extern template class xnnRuntimeColumnMatrix<uint8_t>;

}  // namespace deradudo

#endif  // REDEZUR_COMMON_ENGINE_CORE_AM_XNN_NET_RUNTIME_COLUMN_MATRIX_H
