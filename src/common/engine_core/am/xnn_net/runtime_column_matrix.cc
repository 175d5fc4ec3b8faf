/*
 * Implements a column-major matrix with padded columns on top of the base class's growing storage.
 * Resize records the dimensions, and ResizeStorage derives the stride and byte count from them.
 * Copying, filling and serializing go column by column and touch only the real rows, so padding
 * never reaches a buffer.
 */
#include "common/engine_core/am/xnn_net/runtime_column_matrix.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "common/engine_core/base/byte_buffer.h"

namespace deradudo {

// Rounds the row count up to whole 16-byte units. For floats the unit is 4 elements, so 10 rows
// give (10 + 3) / 4 * 4 = 12, and 3 columns then need 36 elements or 144 bytes.
template <typename T>
void xnnRuntimeColumnMatrix<T>::ResizeStorage() {
  const uint64_t rows = this->rows_;
  const uint64_t cols = this->cols_;
  if (rows == 0 || cols == 0) {
    stride_ = 0;
    this->rows_ = 0;
    this->cols_ = 0;
    return;
  }
  uint64_t stride = 0;
  uint64_t elements = 0;
  uint64_t bytes = 0;
  if (__builtin_add_overflow(rows, kAlignElements - 1, &stride) ||
      __builtin_mul_overflow(stride / kAlignElements * kAlignElements, cols, &elements) ||
      __builtin_mul_overflow(elements, sizeof(T), &bytes)) {
    throw std::bad_alloc();
  }
  stride = stride / kAlignElements * kAlignElements;
  // This may throw, so stride_ is set only afterwards and still fits the dimensions that Resize
  // puts back.
  this->GrowStorage(bytes);
  // The allocation keeps the rounded stride; only the addressing is compact.
  stride_ = rows == 1 ? 1 : stride;
}

template <typename T>
void xnnRuntimeColumnMatrix<T>::Resize(uint64_t rows, uint64_t cols) {
  if (rows == this->rows_ && cols == this->cols_) return;
  const uint64_t old_rows = this->rows_;
  const uint64_t old_cols = this->cols_;
  this->rows_ = rows;
  this->cols_ = cols;
  // ResizeStorage takes its dimensions from the members, which is why they are set beforehand and
  // restored if it throws.
  try {
    ResizeStorage();
  } catch (...) {
    this->rows_ = old_rows;
    this->cols_ = old_cols;
    throw;
  }
}

template <typename T>
void xnnRuntimeColumnMatrix<T>::ResizeToNoColumns(uint64_t rows) {
  this->rows_ = rows;
  this->cols_ = 0;
  stride_ = 0;
}

template <typename T>
void xnnRuntimeColumnMatrix<T>::CopyFrom(const xnnRuntimeColumnMatrix& other) {
  if (this == &other) return;
  Resize(other.Rows(), other.Cols());
  const uint64_t rows = this->rows_;
  for (uint64_t k = 0; k < this->cols_; ++k) {
    std::memcpy(Col(k), other.Col(k), static_cast<size_t>(rows * sizeof(T)));
  }
}

template <typename T>
void xnnRuntimeColumnMatrix<T>::Fill(T value) {
  for (uint64_t k = 0; k < this->cols_; ++k) {
    std::fill(Col(k), Col(k) + this->rows_, value);
  }
}

template <typename T>
void xnnRuntimeColumnMatrix<T>::SerializeColumns(ByteBuffer& writer) const {
  this->WriteDims(writer, this->rows_, this->cols_);
  for (uint64_t k = 0; k < this->cols_; ++k) {
    writer.Append(Col(k), static_cast<size_t>(this->rows_ * sizeof(T)));
  }
}

template <typename T>
bool xnnRuntimeColumnMatrix<T>::DeserializeColumns(ByteBuffer& reader, uint64_t trailer) {
  uint32_t rows = 0;
  uint32_t cols = 0;
  // Checked before anything changes: a short buffer leaves both the matrix and the reader's
  // position as they were. The trailer is the byte count that a derived kind still has to find
  // after the columns.
  if (!this->PeekBody(reader, trailer, &rows, &cols)) return false;
  Resize(rows, cols);
  // The peek did not advance the reader, so the dimensions are read again to step past them.
  reader.Read(&rows);
  reader.Read(&cols);
  for (uint64_t k = 0; k < this->cols_; ++k) {
    reader.Read(Col(k), static_cast<size_t>(this->rows_ * sizeof(T)));
  }
  // A body of 0 x n or n x 0 leaves 0 x 0 and reads nothing.
  return true;
}

template <typename T>
void xnnRuntimeColumnMatrix<T>::Serialize(ByteBuffer& writer) const {
  SerializeColumns(writer);
}

template <typename T>
bool xnnRuntimeColumnMatrix<T>::Deserialize(ByteBuffer& reader) {
  return DeserializeColumns(reader, 0);
}

// The templates are defined in this source file, so another element type needs a line here and a
// matching extern declaration in the header.
template class xnnRuntimeColumnMatrix<float>;
template class xnnRuntimeColumnMatrix<int16_t>;
template class xnnRuntimeColumnMatrix<uint8_t>;

}  // namespace deradudo
