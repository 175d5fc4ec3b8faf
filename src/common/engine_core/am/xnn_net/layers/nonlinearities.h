#ifndef REDEZUR_COMMON_ENGINE_CORE_AM_XNN_NET_LAYERS_NONLINEARITIES_H
#define REDEZUR_COMMON_ENGINE_CORE_AM_XNN_NET_LAYERS_NONLINEARITIES_H

#include <cmath>
#include <cstdint>
#include <limits>

namespace deradudo {

// expf stays finite below this bound (float bits 0x42B171AB).
constexpr float kXnnExpBound = 88.72201f;

// fminf returns the other operand for NaN, so a NaN argument gives the
// value of the bound rather than NaN.
inline float xnnSigmoid(float x) { return 1.0f / (std::exp(std::fmin(-x, kXnnExpBound)) + 1.0f); }
inline float xnnTanh(float x) {
  return 2.0f / (std::exp(std::fmin(-2.0f * x, kXnnExpBound)) + 1.0f) - 1.0f;
}
inline float xnnHardSigmoid(float x) {
  return std::fmin(1.0f, std::fmax(0.0f, std::fma(0.2f, x, 0.5f)));
}

// log(2^-23): a term this far below the running maximum leaves a float
// log-sum unchanged.
inline float xnnLogSumCutoff() {
  static const float cutoff = std::log(std::numeric_limits<float>::epsilon());
  return cutoff;
}

// Running log-sum-exp of n values, as the softmax layers accumulate it.
inline float xnnLogSum(const float* v, uint64_t n) {
  const float cutoff = xnnLogSumCutoff();
  float m = -std::numeric_limits<float>::infinity();
  for (uint64_t r = 0; r < n; ++r) {
    const float d = m >= v[r] ? v[r] - m : m - v[r];
    m = std::fmax(m, v[r]);
    if (d >= cutoff) m += std::log1p(std::exp(d));
  }
  return m;
}

inline void xnnSoftmaxInPlace(float* v, uint64_t n) {
  const float m = xnnLogSum(v, n);
  for (uint64_t r = 0; r < n; ++r) v[r] = std::exp(v[r] - m);
}

}  // namespace deradudo

#endif  // REDEZUR_COMMON_ENGINE_CORE_AM_XNN_NET_LAYERS_NONLINEARITIES_H
