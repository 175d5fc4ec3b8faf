/*
 * Sample conversions and block gains for 16-bit audio, each a plain loop without state.
 */
#include "aec/engine/fe_pcm.h"

#include <cmath>

namespace redezur {

void fe_float_to_s16(const float* in, int16_t* out, int32_t n) {
  for (int32_t i = 0; i < n; ++i) {
    const float v = in[i] * 32768.0f;
    int32_t s;
    if (v < -32767.5f) {
      s = -32768;
    } else if (v > 32766.5f) {
      s = 32767;
    } else {
      // The floor makes halves go up for both signs: 2.5 gives 3 and -2.5 gives -2.
      s = static_cast<int32_t>(std::floor(v + 0.5f));
    }
    out[i] = static_cast<int16_t>(s);
  }
}

void fe_s16_to_float(const int16_t* in, float* out, int32_t n) {
  for (int32_t i = 0; i < n; ++i) {
    const float v = static_cast<float>(in[i]) / 32768.0f;
    out[i] = v < -1.0f ? -1.0f : (v > 1.0f ? 1.0f : v);
  }
}

void fe_fade_block(const int16_t* in, int16_t* out, int32_t n, int32_t gain) {
  for (int32_t i = 0; i < n; ++i) {
    // The shift rounds down, not toward zero: at gain 16384, 3 becomes 1 and -3 becomes -2. A gain
    // of 32768 returns the input unchanged.
    out[i] = static_cast<int16_t>((gain * static_cast<int32_t>(in[i]) + 1) >> 15);
  }
}

void fe_scale_block(int16_t* block, int32_t n, float g) {
  for (int32_t i = 0; i < n; ++i) {
    block[i] = static_cast<int16_t>(static_cast<int32_t>(g * static_cast<float>(block[i])));
  }
}

void fe_gain_ramp(int16_t* block, int32_t n_samples, int32_t k, int32_t n) {
  // x runs from 0.01 at k = 0 to 1 at k = n, so n must not be 0. Halfway, x = 0.505 gives a gain
  // of about 0.033. One gain serves the whole block.
  const float x = static_cast<float>(k) * 0.99f / static_cast<float>(n) + 0.01f;
  const float x2 = x * x;
  float g = x2 * x2 * x;
  if (g < 0.01f) g = 0.01f;
  fe_scale_block(block, n_samples, g);
}

int32_t fe_peak(const int16_t* block, int32_t n) {
  int32_t peak = 0;
  for (int32_t i = 0; i < n; ++i) {
    // Widening before the negation lets -32768 count as 32768.
    const int32_t a = block[i] < 0 ? -static_cast<int32_t>(block[i]) : block[i];
    peak = a > peak ? a : peak;
  }
  return peak;
}

}  // namespace redezur
