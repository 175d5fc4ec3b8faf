#ifndef REDEZUR_COMMON_ENGINE_CORE_AM_XNN_NET_KERNELS_SCALAR_TAILS_H
#define REDEZUR_COMMON_ENGINE_CORE_AM_XNN_NET_KERNELS_SCALAR_TAILS_H

// The element-at-a-time steps every kernel set shares, so that all sets give
// the same codes and values for the same input.

#include <cmath>
#include <cstddef>
#include <cstdint>

namespace deradudo {
namespace xnn_kernels {

// What the four-wide quantiser does to one value: both signs rounded half
// away from zero by adding or subtracting 0.5 and truncating, saturated.
// A value that is not a number gives 0.
inline int16_t QuantizeLikeVector(float y) {
  const float pos = y > 0.0f ? y : 0.0f;
  const float neg = y < 0.0f ? y : 0.0f;
  float p = pos + 0.5f;
  p = p < 32767.0f ? p : 32767.0f;
  float q = neg - 0.5f;
  q = q > -32768.0f ? q : -32768.0f;
  return static_cast<int16_t>(static_cast<int32_t>(p) + static_cast<int32_t>(q));
}

// The rounding of the remaining values: to the nearest integer, halves away
// from zero, saturated; a value that is not a number gives 0.
inline void FloatToInt16Tail(const float* x, int16_t* codes, size_t n, float factor) {
  for (size_t i = 0; i < n; ++i) {
    const float y = x[i] * factor;
    if (!(y == y)) {
      codes[i] = 0;
    } else if (y <= -32768.0f) {
      codes[i] = -32768;
    } else if (y >= 32767.0f) {
      codes[i] = 32767;
    } else {
      codes[i] = static_cast<int16_t>(std::round(y));
    }
  }
}

inline float AbsMaxTail(const float* x, size_t n, float m) {
  for (size_t i = 0; i < n; ++i) {
    const float a = std::fabs(x[i]);
    m = a > m ? a : m;
  }
  return m;
}

inline void ReluTail(float* x, size_t n) {
  for (size_t i = 0; i < n; ++i) x[i] = x[i] < 0.0f ? 0.0f : x[i];
}

}  // namespace xnn_kernels
}  // namespace deradudo

#endif  // REDEZUR_COMMON_ENGINE_CORE_AM_XNN_NET_KERNELS_SCALAR_TAILS_H
