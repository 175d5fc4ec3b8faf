#ifndef REDEZUR_TESTS_COMMON_ENGINE_CORE_AM_XNN_NET_KERNEL_REFERENCE_H
#define REDEZUR_TESTS_COMMON_ENGINE_CORE_AM_XNN_NET_KERNEL_REFERENCE_H

// Straightforward loops that compute what the kernels must give. The integer
// references sum the codes exactly and then apply the same float steps as the
// kernels, so their results are equal bit for bit on every target.

#include <cmath>
#include <cstdint>

#include "common/engine_core/am/xnn_net/float16_runtime_matrix.h"
#include "common/engine_core/am/xnn_net/float8_runtime_matrix.h"
#include "common/engine_core/am/xnn_net/float_runtime_matrix.h"

namespace deradudo {
namespace testing {

// Exact sum of the code products, reduced modulo 2^32 as the accumulators do.
template <typename E>
int32_t ExactCodeDot(const E* a, const E* b, uint64_t n) {
  int64_t s = 0;
  for (uint64_t k = 0; k < n; ++k) s += int64_t{a[k]} * int64_t{b[k]};
  return static_cast<int32_t>(static_cast<uint32_t>(static_cast<uint64_t>(s)));
}

// Y += (sX sW) sum over codes, with the kernel's float steps.
inline void ReferenceInt16Gemm(xnnRuntimeColumnMatrix<float>& y, const xnnFloat16RuntimeMatrix& w,
                               const xnnFloat16RuntimeMatrix& x) {
  const float scale = x.Scale() * w.Scale();
  for (uint64_t f = 0; f < x.Cols(); ++f) {
    for (uint64_t o = 0; o < w.Cols(); ++o) {
      const float acc = static_cast<float>(ExactCodeDot(w.Col(o), x.Col(f), w.Rows()));
      y.At(o, f) = std::fma(acc, scale, y.At(o, f));
    }
  }
}

inline void ReferenceUint8Gemm(xnnRuntimeColumnMatrix<float>& y, const xnnFloat8RuntimeMatrix& w,
                               const xnnFloat8RuntimeMatrix& x) {
  const float scale = x.Scale() * w.Scale();
  const float k = static_cast<float>(w.Rows());
  for (uint64_t f = 0; f < x.Cols(); ++f) {
    for (uint64_t o = 0; o < w.Cols(); ++o) {
      const float acc = static_cast<float>(ExactCodeDot(w.Col(o), x.Col(f), w.Rows()));
      y.At(o, f) = std::fma(acc, scale, y.At(o, f));
    }
  }
  for (uint64_t f = 0; f < x.Cols(); ++f) {
    for (uint64_t o = 0; o < w.Cols(); ++o) {
      const float sum_o = static_cast<float>(static_cast<uint32_t>(w.ColSums()[o]));
      const float sum_f = static_cast<float>(static_cast<uint32_t>(x.ColSums()[f]));
      const float t = std::fma(w.Scale(), sum_o, w.Min() * k);
      y.At(o, f) += std::fma(t, x.Min(), w.Min() * x.Scale() * sum_f);
    }
  }
}

}  // namespace testing
}  // namespace deradudo

#endif  // REDEZUR_TESTS_COMMON_ENGINE_CORE_AM_XNN_NET_KERNEL_REFERENCE_H
