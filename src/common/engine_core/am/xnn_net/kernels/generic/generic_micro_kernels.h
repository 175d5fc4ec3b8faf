#ifndef REDEZUR_COMMON_ENGINE_CORE_AM_XNN_NET_KERNELS_GENERIC_GENERIC_MICRO_KERNELS_H
#define REDEZUR_COMMON_ENGINE_CORE_AM_XNN_NET_KERNELS_GENERIC_GENERIC_MICRO_KERNELS_H

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace deradudo {
namespace xnn_kernels {

// Dot products in portable C++. Float sums use the compiler's generic
// four-lane vector type (mapped to the target's SIMD registers, or to scalar
// code where it has none) with two partial sums per dot product: left to
// itself the loop vectoriser may not reorder float additions and turns lane
// arrays into shuffles or stack traffic. Integer sums are exact modulo 2^32
// in any order, so they are plain reductions, which the loop vectoriser
// turns into widening multiply-adds.
struct GenericMicroKernels {
  typedef float F4 __attribute__((vector_size(16)));

  static inline F4 Load(const float* p) {
    F4 v;
    std::memcpy(&v, p, sizeof(v));
    return v;
  }

  static inline F4 Load4(float a, float b, float c, float d) { return F4{a, b, c, d}; }

  static inline float Reduce(F4 a, F4 b) {
    const F4 s = a + b;
    return (s[0] + s[2]) + (s[1] + s[3]);
  }

  static inline float Dot(const float* w, const float* x, size_t n) {
    F4 s0 = {0, 0, 0, 0};
    F4 s1 = s0;
    size_t k = 0;
    for (; k + 32 <= n; k += 32) {
      for (size_t j = k; j < k + 32; j += 8) {
        s0 += Load(w + j) * Load(x + j);
        s1 += Load(w + j + 4) * Load(x + j + 4);
      }
    }
    for (; k + 4 <= n; k += 4) s0 += Load(w + k) * Load(x + k);
    float r = Reduce(s0, s1);
    for (; k < n; ++k) r += w[k] * x[k];
    return r;
  }

  // Dot of four columns against one: each sum in Dot's order, the four
  // side by side, so their additions do not wait on each other and one
  // load of x feeds four units.
  static inline void DotUnits4(const float* w0, const float* w1, const float* w2, const float* w3,
                               const float* x, size_t n, float* r) {
    F4 s00 = {0, 0, 0, 0};
    F4 s01 = s00, s10 = s00, s11 = s00, s20 = s00, s21 = s00, s30 = s00, s31 = s00;
    size_t k = 0;
    for (; k + 32 <= n; k += 32) {
      for (size_t j = k; j < k + 32; j += 8) {
        const F4 xl = Load(x + j);
        const F4 xh = Load(x + j + 4);
        s00 += Load(w0 + j) * xl;
        s01 += Load(w0 + j + 4) * xh;
        s10 += Load(w1 + j) * xl;
        s11 += Load(w1 + j + 4) * xh;
        s20 += Load(w2 + j) * xl;
        s21 += Load(w2 + j + 4) * xh;
        s30 += Load(w3 + j) * xl;
        s31 += Load(w3 + j + 4) * xh;
      }
    }
    for (; k + 4 <= n; k += 4) {
      const F4 xl = Load(x + k);
      s00 += Load(w0 + k) * xl;
      s10 += Load(w1 + k) * xl;
      s20 += Load(w2 + k) * xl;
      s30 += Load(w3 + k) * xl;
    }
    // Reduce for the four at once: lane u of each vector is unit u's.
    const F4 t0 = s00 + s01, t1 = s10 + s11, t2 = s20 + s21, t3 = s30 + s31;
    const F4 l0 = {t0[0], t1[0], t2[0], t3[0]};
    const F4 l1 = {t0[1], t1[1], t2[1], t3[1]};
    const F4 l2 = {t0[2], t1[2], t2[2], t3[2]};
    const F4 l3 = {t0[3], t1[3], t2[3], t3[3]};
    F4 sums = (l0 + l2) + (l1 + l3);
    for (; k < n; ++k) sums += Load4(w0[k], w1[k], w2[k], w3[k]) * x[k];
    std::memcpy(r, &sums, sizeof(sums));
  }

  static inline void Dot4(const float* w, const float* x0, const float* x1, const float* x2,
                          const float* x3, size_t n, float* a0, float* a1, float* a2, float* a3) {
    F4 s00 = {0, 0, 0, 0};
    F4 s01 = s00, s10 = s00, s11 = s00, s20 = s00, s21 = s00, s30 = s00, s31 = s00;
    size_t k = 0;
    for (; k + 32 <= n; k += 32) {
      for (size_t j = k; j < k + 32; j += 8) {
        const F4 w0 = Load(w + j);
        const F4 w1 = Load(w + j + 4);
        s00 += w0 * Load(x0 + j);
        s01 += w1 * Load(x0 + j + 4);
        s10 += w0 * Load(x1 + j);
        s11 += w1 * Load(x1 + j + 4);
        s20 += w0 * Load(x2 + j);
        s21 += w1 * Load(x2 + j + 4);
        s30 += w0 * Load(x3 + j);
        s31 += w1 * Load(x3 + j + 4);
      }
    }
    for (; k + 4 <= n; k += 4) {
      const F4 w0 = Load(w + k);
      s00 += w0 * Load(x0 + k);
      s10 += w0 * Load(x1 + k);
      s20 += w0 * Load(x2 + k);
      s30 += w0 * Load(x3 + k);
    }
    float r0 = Reduce(s00, s01);
    float r1 = Reduce(s10, s11);
    float r2 = Reduce(s20, s21);
    float r3 = Reduce(s30, s31);
    for (; k < n; ++k) {
      r0 += w[k] * x0[k];
      r1 += w[k] * x1[k];
      r2 += w[k] * x2[k];
      r3 += w[k] * x3[k];
    }
    *a0 += r0;
    *a1 += r1;
    *a2 += r2;
    *a3 += r3;
  }

  static inline uint32_t Dot(const int16_t* w, const int16_t* x, size_t n) {
    uint32_t s = 0;
    for (size_t k = 0; k < n; ++k) s += static_cast<uint32_t>(int32_t{w[k]} * int32_t{x[k]});
    return s;
  }

  static inline void Dot4(const int16_t* w, const int16_t* x0, const int16_t* x1, const int16_t* x2,
                          const int16_t* x3, size_t n, uint32_t* a0, uint32_t* a1, uint32_t* a2,
                          uint32_t* a3) {
    uint32_t s0 = 0, s1 = 0, s2 = 0, s3 = 0;
    for (size_t k = 0; k < n; ++k) {
      const int32_t wv = w[k];
      s0 += static_cast<uint32_t>(wv * x0[k]);
      s1 += static_cast<uint32_t>(wv * x1[k]);
      s2 += static_cast<uint32_t>(wv * x2[k]);
      s3 += static_cast<uint32_t>(wv * x3[k]);
    }
    *a0 += s0;
    *a1 += s1;
    *a2 += s2;
    *a3 += s3;
  }

  static inline uint32_t Dot(const uint8_t* w, const uint8_t* x, size_t n) {
    uint32_t s = 0;
    for (size_t k = 0; k < n; ++k) s += uint32_t{w[k]} * uint32_t{x[k]};
    return s;
  }

  static inline void Dot4(const uint8_t* w, const uint8_t* x0, const uint8_t* x1, const uint8_t* x2,
                          const uint8_t* x3, size_t n, uint32_t* a0, uint32_t* a1, uint32_t* a2,
                          uint32_t* a3) {
    uint32_t s0 = 0, s1 = 0, s2 = 0, s3 = 0;
    for (size_t k = 0; k < n; ++k) {
      const uint32_t wv = w[k];
      s0 += wv * x0[k];
      s1 += wv * x1[k];
      s2 += wv * x2[k];
      s3 += wv * x3[k];
    }
    *a0 += s0;
    *a1 += s1;
    *a2 += s2;
    *a3 += s3;
  }
};

}  // namespace xnn_kernels
}  // namespace deradudo

#endif  // REDEZUR_COMMON_ENGINE_CORE_AM_XNN_NET_KERNELS_GENERIC_GENERIC_MICRO_KERNELS_H
