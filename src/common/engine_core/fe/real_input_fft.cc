/*
 * Computes a real spectrum through a complex transform of half the length. The constructor builds
 * the bit-reversal and twiddle tables; Compute loads the input in reversed order, runs
 * ComplexTransform and separates the result into the packed output. The work buffers are members,
 * so one object must not run Compute on two threads at once.
 */
#include "common/engine_core/fe/real_input_fft.h"

#include <cmath>

#include "common/engine_core/base/engine_log.h"

namespace deradudo {

RealInputFft::RealInputFft(int32_t n) : n_(n), half_(n / 2) {
  // n & (n - 1) clears the lowest set bit, so it is zero just for a power of two. On a bad length
  // the tables stay empty and valid_ stays false.
  if (n < 4 || (n & (n - 1)) != 0) {
    DERADUDO_LOG("Error") << "SplitRadixComplexFft called with invalid number of points " << n / 2;
    return;
  }
  valid_ = true;
  int32_t logn = 0;
  while ((1 << logn) < half_) ++logn;
  bit_reverse_.resize(static_cast<size_t>(half_));
  for (int32_t i = 0; i < half_; ++i) {
    // Mirrors the logn low bits of i. For n = 16, half_ is 8 and logn is 3, so 3 (011) maps to 6
    // (110).
    uint32_t r = 0;
    for (int32_t b = 0; b < logn; ++b)
      r |= ((static_cast<uint32_t>(i) >> b) & 1u) << (logn - 1 - b);
    bit_reverse_[static_cast<size_t>(i)] = r;
  }
  cos_.resize(static_cast<size_t>(half_ / 2 > 0 ? half_ / 2 : 1));
  sin_.resize(cos_.size());
  for (size_t k = 0; k < cos_.size(); ++k) {
    const double a = -2.0 * M_PI * static_cast<double>(k) / half_;
    cos_[k] = static_cast<float>(std::cos(a));
    sin_[k] = static_cast<float>(std::sin(a));
  }
  split_cos_.resize(static_cast<size_t>(half_));
  split_sin_.resize(static_cast<size_t>(half_));
  for (int32_t k = 0; k < half_; ++k) {
    const double a = -2.0 * M_PI * static_cast<double>(k) / n;
    split_cos_[static_cast<size_t>(k)] = static_cast<float>(std::cos(a));
    split_sin_[static_cast<size_t>(k)] = static_cast<float>(std::sin(a));
  }
  re_.resize(static_cast<size_t>(half_));
  im_.resize(static_cast<size_t>(half_));
}

// Expects bit-reversed input and leaves the result in natural order, doubling the block length at
// each pass.
void RealInputFft::ComplexTransform(float* re, float* im) const {
  const int32_t m = half_;
  for (int32_t len = 2; len <= m; len <<= 1) {
    // One table serves all passes by striding: with m = 8, length 2 uses entry 0, length 4 entries
    // 0 and 2, length 8 entries 0 to 3.
    const int32_t step = m / len;
    const int32_t h = len / 2;
    for (int32_t start = 0; start < m; start += len) {
      for (int32_t j = 0; j < h; ++j) {
        const float wr = cos_[static_cast<size_t>(j * step)];
        const float wi = sin_[static_cast<size_t>(j * step)];
        const int32_t a = start + j;
        const int32_t b = a + h;
        const float tr = re[b] * wr - im[b] * wi;
        const float ti = re[b] * wi + im[b] * wr;
        // The b half is written first because it still needs the old value of a.
        re[b] = re[a] - tr;
        im[b] = im[a] - ti;
        re[a] += tr;
        im[a] += ti;
      }
    }
  }
}

void RealInputFft::Compute(float* data) {
  if (!valid_) return;
  const int32_t m = half_;
  float* re = re_.data();
  float* im = im_.data();
  for (int32_t i = 0; i < m; ++i) {
    const uint32_t r = bit_reverse_[static_cast<size_t>(i)];
    re[r] = data[2 * i];
    im[r] = data[2 * i + 1];
  }
  ComplexTransform(re, im);
  // X[k] = (Z[k] + conj Z[m-k]) / 2 - i/2 e^(-2 pi i k / n) (Z[k] - conj Z[m-k]).
  data[0] = re[0] + im[0];
  // Bins 0 and n/2 are both real and share the first two slots. Input 1, 2, 3, 4 gives Z[0] = 4 +
  // 6i, hence 10 and -2.
  data[1] = re[0] - im[0];
  for (int32_t k = 1; k < m; ++k) {
    const float zr = re[k], zi = im[k];
    const float cr = re[m - k], ci = -im[m - k];
    const float er = 0.5f * (zr + cr), ei = 0.5f * (zi + ci);
    const float dr = 0.5f * (zr - cr), di = 0.5f * (zi - ci);
    // o = -i d = (di, -dr); times the twiddle.
    const float wr = split_cos_[static_cast<size_t>(k)], wi = split_sin_[static_cast<size_t>(k)];
    const float orr = di * wr + dr * wi;
    const float oi = di * wi - dr * wr;
    data[2 * k] = er + orr;
    data[2 * k + 1] = ei + oi;
  }
}

}  // namespace deradudo
