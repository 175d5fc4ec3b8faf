#ifndef REDEZUR_COMMON_ENGINE_CORE_AM_XNN_NET_FLOAT8_RUNTIME_MATRIX_H
#define REDEZUR_COMMON_ENGINE_CORE_AM_XNN_NET_FLOAT8_RUNTIME_MATRIX_H

#include <algorithm>
#include <cstdint>
#include <memory>

#include "common/engine_core/am/xnn_net/runtime_column_matrix.h"

namespace deradudo {

class xnnUnsignedCharRuntimeMatrix : public xnnRuntimeColumnMatrix<uint8_t> {
 public:
  using xnnRuntimeColumnMatrix<uint8_t>::xnnRuntimeColumnMatrix;
};

// uint8 codes of a float matrix: value = min_ + scale_ x code. The sums of
// each column's codes let the kernels correct for the zero point; copies
// share them, and they are replaced whenever the codes are filled anew.
class xnnFloat8RuntimeMatrix : public xnnUnsignedCharRuntimeMatrix {
 public:
  xnnFloat8RuntimeMatrix() = default;
  xnnFloat8RuntimeMatrix(uint64_t rows, uint64_t cols) { Resize(rows, cols); }
  // Copies the codes and the quantisation members; the sums are shared.
  xnnFloat8RuntimeMatrix(const xnnFloat8RuntimeMatrix& other) : xnnUnsignedCharRuntimeMatrix() {
    *this = other;
  }
  xnnFloat8RuntimeMatrix& operator=(const xnnFloat8RuntimeMatrix& other) {
    if (this == &other) return *this;
    CopyFrom(other);
    max_ = other.max_;
    min_ = other.min_;
    scale_ = other.scale_;
    max_code_ = other.max_code_;
    col_sums_ = other.col_sums_;
    col_sums_entries_ = other.col_sums_entries_;
    return *this;
  }

  float Max() const { return max_; }
  float Min() const { return min_; }
  float Scale() const { return scale_; }
  uint8_t MaxCode() const { return max_code_; }
  void SetMax(float v) { max_ = v; }
  void SetMin(float v) { min_ = v; }
  void SetScale(float v) { scale_ = v; }
  void SetMaxCode(uint8_t v) { max_code_ = v; }

  // One entry per column, or null before the codes were first summed.
  const int32_t* ColSums() const { return col_sums_.get(); }
  const std::shared_ptr<int32_t>& SharedColSums() const { return col_sums_; }
  // Drops this matrix's hold on the old sums and gives it a zeroed array of
  // n entries to fill.
  int32_t* NewColSums(uint64_t n) {
    col_sums_ = std::shared_ptr<int32_t>(new int32_t[n](), std::default_delete<int32_t[]>());
    col_sums_entries_ = n;
    return col_sums_.get();
  }
  // As NewColSums, but keeps the array when this matrix alone holds one of
  // at least n entries, so requantising blocks of a repeating size does not
  // allocate.
  int32_t* ReuseOrNewColSums(uint64_t n) {
    if (!col_sums_ || col_sums_.use_count() != 1 || col_sums_entries_ < n) return NewColSums(n);
    std::fill_n(col_sums_.get(), n, 0);
    return col_sums_.get();
  }
  // Recomputes the sums from the current codes.
  void ComputeColSums() {
    int32_t* sums = NewColSums(cols_);
    for (uint64_t k = 0; k < cols_; ++k) {
      uint32_t s = 0;
      for (uint64_t r = 0; r < rows_; ++r) s += Col(k)[r];
      sums[k] = static_cast<int32_t>(s);
    }
  }

 protected:
  float max_ = 0.0f;
  float min_ = 0.0f;
  float scale_ = 1.0f;
  uint8_t max_code_ = 255;
  std::shared_ptr<int32_t> col_sums_;
  uint64_t col_sums_entries_ = 0;
};

}  // namespace deradudo

#endif  // REDEZUR_COMMON_ENGINE_CORE_AM_XNN_NET_FLOAT8_RUNTIME_MATRIX_H
