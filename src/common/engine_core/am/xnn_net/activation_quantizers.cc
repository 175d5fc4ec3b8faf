/*
 * Quantises float activations to int16 or uint8 codes with one scale per matrix. Both functions
 * scan the whole input for its range first, store the range and scale in the output, and only then
 * fill the codes column by column.
 */
#include "common/engine_core/am/xnn_net/activation_quantizers.h"

#include <cmath>
#include <cstdint>
#include <limits>

#include "common/engine_core/am/xnn_net/matrix_kernels.h"

namespace deradudo {

void QuantizeActivationsInt16(xnnFloat16RuntimeMatrix& out, const xnnRuntimeColumnMatrix<float>& in,
                              int shift) {
  float m = 0.0f;
  for (uint64_t k = 0; k < in.Cols(); ++k) m = std::fmax(m, AbsMax(in.Col(k), in.Rows()));
  const float max_abs = std::ldexp(m, shift);
  // With a largest magnitude of 3 and shift 1, max_abs is 6 and the value 3 lands near code 16384,
  // half the range.
  const float scale = max_abs / (static_cast<float>(out.MaxCode()) + 0.5f);
  out.SetMaxAbs(max_abs);
  out.SetScale(scale);
  if (out.Rows() != in.Rows() || out.Cols() != in.Cols()) out.Resize(in.Rows(), in.Cols());
  // A zero scale would turn 0 x (1/0) into NaN codes; zero codes are what
  // the values are.
  const float factor = scale > 0.0f && std::isfinite(1.0f / scale) ? 1.0f / scale : 0.0f;
  for (uint64_t k = 0; k < in.Cols(); ++k) FloatToInt16(in.Col(k), out.Col(k), in.Rows(), factor);
}

void QuantizeActivationsUint8(xnnFloat8RuntimeMatrix& out, const xnnRuntimeColumnMatrix<float>& in,
                              int shift) {
  float max = -std::numeric_limits<float>::infinity();
  float min = std::numeric_limits<float>::infinity();
  for (uint64_t k = 0; k < in.Cols(); ++k) {
    const float* col = in.Col(k);
    for (uint64_t r = 0; r < in.Rows(); ++r) {
      max = std::fmax(max, col[r]);
      min = std::fmin(min, col[r]);
    }
  }
  // The scan of an empty matrix leaves the infinities in place, which must not reach the stored
  // range.
  if (in.Rows() == 0 || in.Cols() == 0) max = min = 0.0f;
  const float range = max - min;
  // Values from -1 to 4.1 with shift 0 give scale 5.1 / 255 = 0.02, so 1.0 becomes code 100.
  const float scale = std::ldexp(range, shift) / static_cast<float>(out.MaxCode());
  out.SetMax(max);
  out.SetMin(min);
  out.SetScale(scale);
  // Copies may share the old sums; they keep them, as a shared array is replaced and not
  // overwritten.
  int32_t* sums = out.ReuseOrNewColSums(in.Cols());
  if (out.Rows() != in.Rows() || out.Cols() != in.Cols()) out.Resize(in.Rows(), in.Cols());
  const float factor = scale > 0.0f && std::isfinite(1.0f / scale) ? 1.0f / scale : 0.0f;
  const float top = static_cast<float>(out.MaxCode());
  for (uint64_t k = 0; k < in.Cols(); ++k) {
    const float* col = in.Col(k);
    uint8_t* codes = out.Col(k);
    uint32_t sum = 0;
    for (uint64_t r = 0; r < in.Rows(); ++r) {
      const float t = std::round(factor * (col[r] - min));
      uint8_t code = 0;
      // Clamped before the cast, because converting a float outside the uint8 range is undefined;
      // a negative shift can push t past the top.
      if (t > top) {
        code = out.MaxCode();
      } else if (t >= 0.0f) {  // false for NaN
        code = static_cast<uint8_t>(t);
      }
      codes[r] = code;
      sum += code;
    }
    sums[k] = static_cast<int32_t>(sum);
  }
}

}  // namespace deradudo
