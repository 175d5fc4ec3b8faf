#ifndef REDEZUR_COMMON_ENGINE_CORE_AM_XNN_NET_KERNELS_GENERIC_GENERIC_MICRO_KERNELS_H
#define REDEZUR_COMMON_ENGINE_CORE_AM_XNN_NET_KERNELS_GENERIC_GENERIC_MICRO_KERNELS_H

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace deradudo {
namespace xnn_kernels {

// Dot products in portable C++. Float sums use the compiler's generic
// four-lane vector type (mapped to the target's SIMD registers, or to scalar
// code where it has none) with one vector of partial sums per dot product: left to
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

  // One four-lane sum per dot product, in the order of a plain
  // matrix-vector product: a vector of partial sums over the columns' four
  // lanes, then (lanes 0 + 2) + (lanes 1 + 3), then the last elements one by
  // one. Every kernel below keeps that order for each of its sums, so a
  // frame scores the same bits alone as among others; with one register
  // per sum, eight units fit beside their frame in the sixteen vector
  // registers of baseline x86.
  static inline float Reduce(F4 s) { return (s[0] + s[2]) + (s[1] + s[3]); }

  // Lane u of the result is Reduce(t_u), for four units at once by
  // interleaving pairs of them.
  static inline F4 ReduceUnits4(F4 t0, F4 t1, F4 t2, F4 t3) {
    const F4 a01 =
        __builtin_shufflevector(t0, t1, 0, 4, 1, 5) + __builtin_shufflevector(t0, t1, 2, 6, 3, 7);
    const F4 a23 =
        __builtin_shufflevector(t2, t3, 0, 4, 1, 5) + __builtin_shufflevector(t2, t3, 2, 6, 3, 7);
    return __builtin_shufflevector(a01, a23, 0, 1, 4, 5) +
           __builtin_shufflevector(a01, a23, 2, 3, 6, 7);
  }

  static inline float Dot(const float* w, const float* x, size_t n) {
    F4 s = {0, 0, 0, 0};
    size_t k = 0;
    for (; k + 4 <= n; k += 4) s += Load(w + k) * Load(x + k);
    float r = Reduce(s);
    for (; k < n; ++k) r += w[k] * x[k];
    return r;
  }

  // Dot of four columns against one, each sum in Dot's order: one load of x
  // feeds four units.
  __attribute__((always_inline)) static inline void DotUnits4(const float* w0, const float* w1,
                                                              const float* w2, const float* w3,
                                                              const float* x, size_t n, float* r) {
    F4 s0 = {0, 0, 0, 0};
    F4 s1 = s0, s2 = s0, s3 = s0;
    size_t k = 0;
    for (; k + 4 <= n; k += 4) {
      const F4 xv = Load(x + k);
      s0 += Load(w0 + k) * xv;
      s1 += Load(w1 + k) * xv;
      s2 += Load(w2 + k) * xv;
      s3 += Load(w3 + k) * xv;
    }
    F4 sums = ReduceUnits4(s0, s1, s2, s3);
    for (; k < n; ++k) sums += Load4(w0[k], w1[k], w2[k], w3[k]) * x[k];
    std::memcpy(r, &sums, sizeof(sums));
  }

  // Dot of eight columns, stride floats apart, against one, each sum in
  // Dot's order: eight independent sums, so the additions do not wait on
  // each other, and one load of x feeds all eight.
  __attribute__((always_inline)) static inline void DotUnits8(const float* w, size_t stride,
                                                              const float* x, size_t n, float* r) {
    const float* c0 = w;
    const float* c1 = c0 + stride;
    const float* c2 = c1 + stride;
    const float* c3 = c2 + stride;
    const float* c4 = c3 + stride;
    const float* c5 = c4 + stride;
    const float* c6 = c5 + stride;
    const float* c7 = c6 + stride;
    F4 s0 = {0, 0, 0, 0};
    F4 s1 = s0, s2 = s0, s3 = s0, s4 = s0, s5 = s0, s6 = s0, s7 = s0;
    size_t k = 0;
    for (; k + 4 <= n; k += 4) {
      const F4 xv = Load(x + k);
      s0 += Load(c0 + k) * xv;
      s1 += Load(c1 + k) * xv;
      s2 += Load(c2 + k) * xv;
      s3 += Load(c3 + k) * xv;
      s4 += Load(c4 + k) * xv;
      s5 += Load(c5 + k) * xv;
      s6 += Load(c6 + k) * xv;
      s7 += Load(c7 + k) * xv;
    }
    F4 lo = ReduceUnits4(s0, s1, s2, s3);
    F4 hi = ReduceUnits4(s4, s5, s6, s7);
    for (; k < n; ++k) {
      lo += Load4(c0[k], c1[k], c2[k], c3[k]) * x[k];
      hi += Load4(c4[k], c5[k], c6[k], c7[k]) * x[k];
    }
    std::memcpy(r, &lo, sizeof(lo));
    std::memcpy(r + 4, &hi, sizeof(hi));
  }

  // Two columns against four frames, each sum in Dot's order: eight
  // independent sums, each load feeding two or four of them.
  static inline void Dot2x4(const float* w0, const float* w1, const float* const* x, size_t n,
                            float* acc, size_t acc_stride) {
    const float* x0 = x[0];
    const float* x1 = x[1];
    const float* x2 = x[2];
    const float* x3 = x[3];
    F4 s00 = {0, 0, 0, 0};
    F4 s01 = s00, s10 = s00, s11 = s00, s20 = s00, s21 = s00, s30 = s00, s31 = s00;
    size_t k = 0;
    for (; k + 4 <= n; k += 4) {
      const F4 u = Load(w0 + k);
      const F4 v = Load(w1 + k);
      F4 t = Load(x0 + k);
      s00 += u * t;
      s01 += v * t;
      t = Load(x1 + k);
      s10 += u * t;
      s11 += v * t;
      t = Load(x2 + k);
      s20 += u * t;
      s21 += v * t;
      t = Load(x3 + k);
      s30 += u * t;
      s31 += v * t;
    }
    float r[4][2] = {{Reduce(s00), Reduce(s01)},
                     {Reduce(s10), Reduce(s11)},
                     {Reduce(s20), Reduce(s21)},
                     {Reduce(s30), Reduce(s31)}};
    for (; k < n; ++k) {
      for (int f = 0; f < 4; ++f) {
        r[f][0] += w0[k] * x[f][k];
        r[f][1] += w1[k] * x[f][k];
      }
    }
    for (int f = 0; f < 4; ++f) {
      acc[f * acc_stride] += r[f][0];
      acc[f * acc_stride + 1] += r[f][1];
    }
  }

  // One column against four frames, each sum in Dot's order: one load of w
  // feeds four sums.
  static inline void Dot4(const float* w, const float* x0, const float* x1, const float* x2,
                          const float* x3, size_t n, float* a0, float* a1, float* a2, float* a3) {
    F4 s0 = {0, 0, 0, 0};
    F4 s1 = s0, s2 = s0, s3 = s0;
    size_t k = 0;
    for (; k + 4 <= n; k += 4) {
      const F4 wv = Load(w + k);
      s0 += wv * Load(x0 + k);
      s1 += wv * Load(x1 + k);
      s2 += wv * Load(x2 + k);
      s3 += wv * Load(x3 + k);
    }
    float r0 = Reduce(s0);
    float r1 = Reduce(s1);
    float r2 = Reduce(s2);
    float r3 = Reduce(s3);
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
