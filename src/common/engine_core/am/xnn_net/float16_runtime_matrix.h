#ifndef REDEZUR_COMMON_ENGINE_CORE_AM_XNN_NET_FLOAT16_RUNTIME_MATRIX_H
#define REDEZUR_COMMON_ENGINE_CORE_AM_XNN_NET_FLOAT16_RUNTIME_MATRIX_H

#include <cstdint>

#include "common/engine_core/am/xnn_net/runtime_column_matrix.h"

namespace deradudo {

class xnnShortRuntimeMatrix : public xnnRuntimeColumnMatrix<int16_t> {
 public:
  using xnnRuntimeColumnMatrix<int16_t>::xnnRuntimeColumnMatrix;
};

// int16 codes of a float matrix: value = scale_ x code.
class xnnFloat16RuntimeMatrix : public xnnShortRuntimeMatrix {
 public:
  xnnFloat16RuntimeMatrix() = default;
  xnnFloat16RuntimeMatrix(uint64_t rows, uint64_t cols) { Resize(rows, cols); }
  // Copies the codes and the quantisation members.
  xnnFloat16RuntimeMatrix(const xnnFloat16RuntimeMatrix& other) : xnnShortRuntimeMatrix() {
    *this = other;
  }
  xnnFloat16RuntimeMatrix& operator=(const xnnFloat16RuntimeMatrix& other) {
    if (this == &other) return *this;
    CopyFrom(other);
    max_abs_ = other.max_abs_;
    scale_ = other.scale_;
    max_code_ = other.max_code_;
    return *this;
  }

  float MaxAbs() const { return max_abs_; }
  float Scale() const { return scale_; }
  int16_t MaxCode() const { return max_code_; }
  void SetMaxAbs(float v) { max_abs_ = v; }
  void SetScale(float v) { scale_ = v; }
  void SetMaxCode(int16_t v) { max_code_ = v; }

  // The column body followed by max_abs_ and scale_ as float32.
  void Serialize(ByteBuffer& writer) const override;
  bool Deserialize(ByteBuffer& reader) override;

 protected:
  float max_abs_ = 0.0f;
  float scale_ = 1.0f;
  int16_t max_code_ = 32767;
};

}  // namespace deradudo

#endif  // REDEZUR_COMMON_ENGINE_CORE_AM_XNN_NET_FLOAT16_RUNTIME_MATRIX_H
