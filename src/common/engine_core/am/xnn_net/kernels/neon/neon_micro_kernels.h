/*
 * Computes dot products of one vector w with one or four vectors x, for float, int16 and uint8
 * elements, as the innermost step of the products built on NeonMicroKernels. Dot returns its sum,
 * while Dot4 adds four sums to what a0 to a3 already hold, so the caller must initialise them.
 * Each overload keeps partial sums in vector lanes, folds them into a scalar and then finishes the
 * remainder singly. Integer sums leave as uint32_t and are exact modulo 2^32, so the order of
 * additions matters only for floats.
 */
#ifndef REDEZUR_COMMON_ENGINE_CORE_AM_XNN_NET_KERNELS_NEON_NEON_MICRO_KERNELS_H
#define REDEZUR_COMMON_ENGINE_CORE_AM_XNN_NET_KERNELS_NEON_NEON_MICRO_KERNELS_H

#if defined(__ARM_NEON)

#include <arm_neon.h>

#include <cstddef>
#include <cstdint>

namespace deradudo {
namespace xnn_kernels {

// Dot products on Advanced SIMD: 32 elements per main step, then four (eight
// for the byte codes) at a time, then scalar tails. Two accumulators per dot
// product keep the fused multiply-add pipes busy. Integer lanes wrap modulo
// 2^32 by definition of the instructions.
struct NeonMicroKernels {
  // With n = 39 the main loop takes 32 elements, the next loop 4 and the scalar loop 3; n = 0
  // returns 0. The float result depends on this grouping, so changing the steps or the number of
  // accumulators can change its last bits.
  static inline float Dot(const float* w, const float* x, size_t n) {
    float32x4_t s0 = vdupq_n_f32(0.0f);
    float32x4_t s1 = vdupq_n_f32(0.0f);
    size_t k = 0;
    for (; k + 32 <= n; k += 32) {
      for (size_t j = k; j < k + 32; j += 8) {
        s0 = vfmaq_f32(s0, vld1q_f32(w + j), vld1q_f32(x + j));
        s1 = vfmaq_f32(s1, vld1q_f32(w + j + 4), vld1q_f32(x + j + 4));
      }
    }
    for (; k + 4 <= n; k += 4) s0 = vfmaq_f32(s0, vld1q_f32(w + k), vld1q_f32(x + k));
    // The lanes are folded only here because the four-element loop still adds to s0.
    float r = vaddvq_f32(vaddq_f32(s0, s1));
    for (; k < n; ++k) r += w[k] * x[k];
    return r;
  }

  // Loads each piece of w once and uses it for all four columns, which saves three of the four
  // loads that separate Dot calls would make. Elements are grouped into lanes as in Dot.
  static inline void Dot4(const float* w, const float* x0, const float* x1, const float* x2,
                          const float* x3, size_t n, float* a0, float* a1, float* a2, float* a3) {
    // The first digit names the column and the second the half of each eight-element step: s10
    // sums elements 0 to 3 of x1, s11 elements 4 to 7.
    float32x4_t s00 = vdupq_n_f32(0.0f), s01 = s00, s10 = s00, s11 = s00;
    float32x4_t s20 = s00, s21 = s00, s30 = s00, s31 = s00;
    size_t k = 0;
    for (; k + 32 <= n; k += 32) {
      for (size_t j = k; j < k + 32; j += 8) {
        const float32x4_t w0 = vld1q_f32(w + j);
        const float32x4_t w1 = vld1q_f32(w + j + 4);
        s00 = vfmaq_f32(s00, w0, vld1q_f32(x0 + j));
        s01 = vfmaq_f32(s01, w1, vld1q_f32(x0 + j + 4));
        s10 = vfmaq_f32(s10, w0, vld1q_f32(x1 + j));
        s11 = vfmaq_f32(s11, w1, vld1q_f32(x1 + j + 4));
        s20 = vfmaq_f32(s20, w0, vld1q_f32(x2 + j));
        s21 = vfmaq_f32(s21, w1, vld1q_f32(x2 + j + 4));
        s30 = vfmaq_f32(s30, w0, vld1q_f32(x3 + j));
        s31 = vfmaq_f32(s31, w1, vld1q_f32(x3 + j + 4));
      }
    }
    for (; k + 4 <= n; k += 4) {
      const float32x4_t w0 = vld1q_f32(w + k);
      s00 = vfmaq_f32(s00, w0, vld1q_f32(x0 + k));
      s10 = vfmaq_f32(s10, w0, vld1q_f32(x1 + k));
      s20 = vfmaq_f32(s20, w0, vld1q_f32(x2 + k));
      s30 = vfmaq_f32(s30, w0, vld1q_f32(x3 + k));
    }
    float r0 = vaddvq_f32(vaddq_f32(s00, s01));
    float r1 = vaddvq_f32(vaddq_f32(s10, s11));
    float r2 = vaddvq_f32(vaddq_f32(s20, s21));
    float r3 = vaddvq_f32(vaddq_f32(s30, s31));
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

  // Eight int16 code products added into two int32x4 sums.
  static inline void MulAdd8(int32x4_t& lo, int32x4_t& hi, int16x8_t w, const int16_t* x) {
    // The multiply widens to 32 bits, so each product is exact, at most 2^30 for -32768 times
    // -32768; only the running sums can wrap.
    const int16x8_t xv = vld1q_s16(x);
    lo = vmlal_s16(lo, vget_low_s16(w), vget_low_s16(xv));
    hi = vmlal_high_s16(hi, w, xv);
  }

  static inline uint32_t Dot(const int16_t* w, const int16_t* x, size_t n) {
    int32x4_t lo = vdupq_n_s32(0), hi = lo;
    size_t k = 0;
    for (; k + 32 <= n; k += 32) {
      for (size_t j = k; j < k + 32; j += 8) MulAdd8(lo, hi, vld1q_s16(w + j), x + j);
    }
    // The 64-bit loads read exactly four codes, so nothing past n is touched.
    for (; k + 4 <= n; k += 4) lo = vmlal_s16(lo, vld1_s16(w + k), vld1_s16(x + k));
    // The signed lanes are reinterpreted as unsigned: two products of 2^30 wrap a lane to -2^31,
    // which the cast turns back into 2147483648.
    uint32_t r = static_cast<uint32_t>(vaddvq_s32(vaddq_s32(lo, hi)));
    // The product fits int32_t, and adding it as uint32_t makes wrapping well defined where signed
    // overflow would not be.
    for (; k < n; ++k) r += static_cast<uint32_t>(int32_t{w[k]} * int32_t{x[k]});
    return r;
  }

  static inline void Dot4(const int16_t* w, const int16_t* x0, const int16_t* x1, const int16_t* x2,
                          const int16_t* x3, size_t n, uint32_t* a0, uint32_t* a1, uint32_t* a2,
                          uint32_t* a3) {
    // Each column has its own low and high sum, l0 and h0 for x0 and so on, matching the two
    // halves MulAdd8 fills.
    int32x4_t l0 = vdupq_n_s32(0), h0 = l0, l1 = l0, h1 = l0, l2 = l0, h2 = l0, l3 = l0, h3 = l0;
    size_t k = 0;
    for (; k + 32 <= n; k += 32) {
      for (size_t j = k; j < k + 32; j += 8) {
        const int16x8_t wv = vld1q_s16(w + j);
        MulAdd8(l0, h0, wv, x0 + j);
        MulAdd8(l1, h1, wv, x1 + j);
        MulAdd8(l2, h2, wv, x2 + j);
        MulAdd8(l3, h3, wv, x3 + j);
      }
    }
    // The leftovers go to the low sums alone; the fold below joins both halves, so the choice does
    // not affect the result.
    for (; k + 4 <= n; k += 4) {
      const int16x4_t wv = vld1_s16(w + k);
      l0 = vmlal_s16(l0, wv, vld1_s16(x0 + k));
      l1 = vmlal_s16(l1, wv, vld1_s16(x1 + k));
      l2 = vmlal_s16(l2, wv, vld1_s16(x2 + k));
      l3 = vmlal_s16(l3, wv, vld1_s16(x3 + k));
    }
    uint32_t r0 = static_cast<uint32_t>(vaddvq_s32(vaddq_s32(l0, h0)));
    uint32_t r1 = static_cast<uint32_t>(vaddvq_s32(vaddq_s32(l1, h1)));
    uint32_t r2 = static_cast<uint32_t>(vaddvq_s32(vaddq_s32(l2, h2)));
    uint32_t r3 = static_cast<uint32_t>(vaddvq_s32(vaddq_s32(l3, h3)));
    for (; k < n; ++k) {
      const int32_t wv = w[k];
      r0 += static_cast<uint32_t>(wv * x0[k]);
      r1 += static_cast<uint32_t>(wv * x1[k]);
      r2 += static_cast<uint32_t>(wv * x2[k]);
      r3 += static_cast<uint32_t>(wv * x3[k]);
    }
    *a0 += r0;
    *a1 += r1;
    *a2 += r2;
    *a3 += r3;
  }

  // Sixteen byte-code products (each at most 65,025, exact in 16 bits) added
  // pairwise into a uint32x4 sum.
  static inline uint32x4_t MulAdd16(uint32x4_t s, uint8x16_t w, const uint8_t* x) {
    // Two neighbouring products can reach 130,050, too much for 16 bits, so the pairwise add
    // widens to 32 bits as it accumulates. Each call adds four products to every lane of s.
    const uint8x16_t xv = vld1q_u8(x);
    s = vpadalq_u16(s, vmull_u8(vget_low_u8(w), vget_low_u8(xv)));
    return vpadalq_u16(s, vmull_high_u8(w, xv));
  }

  static inline uint32_t Dot(const uint8_t* w, const uint8_t* x, size_t n) {
    uint32x4_t s0 = vdupq_n_u32(0), s1 = s0;
    size_t k = 0;
    for (; k + 32 <= n; k += 32) {
      s0 = MulAdd16(s0, vld1q_u8(w + k), x + k);
      s1 = MulAdd16(s1, vld1q_u8(w + k + 16), x + k + 16);
    }
    // Eight codes are the smallest vector step here, so up to seven remain for the scalar loop: n
    // = 47 splits into 32, 8 and 7.
    for (; k + 8 <= n; k += 8) s0 = vpadalq_u16(s0, vmull_u8(vld1_u8(w + k), vld1_u8(x + k)));
    uint32_t r = vaddvq_u32(vaddq_u32(s0, s1));
    for (; k < n; ++k) r += uint32_t{w[k]} * uint32_t{x[k]};
    return r;
  }

  static inline void Dot4(const uint8_t* w, const uint8_t* x0, const uint8_t* x1, const uint8_t* x2,
                          const uint8_t* x3, size_t n, uint32_t* a0, uint32_t* a1, uint32_t* a2,
                          uint32_t* a3) {
    // One sum per column is enough here, as both 16-byte halves of the main step go into it.
    uint32x4_t s0 = vdupq_n_u32(0), s1 = s0, s2 = s0, s3 = s0;
    size_t k = 0;
    for (; k + 32 <= n; k += 32) {
      for (size_t j = k; j < k + 32; j += 16) {
        const uint8x16_t wv = vld1q_u8(w + j);
        s0 = MulAdd16(s0, wv, x0 + j);
        s1 = MulAdd16(s1, wv, x1 + j);
        s2 = MulAdd16(s2, wv, x2 + j);
        s3 = MulAdd16(s3, wv, x3 + j);
      }
    }
    for (; k + 8 <= n; k += 8) {
      const uint8x8_t wv = vld1_u8(w + k);
      s0 = vpadalq_u16(s0, vmull_u8(wv, vld1_u8(x0 + k)));
      s1 = vpadalq_u16(s1, vmull_u8(wv, vld1_u8(x1 + k)));
      s2 = vpadalq_u16(s2, vmull_u8(wv, vld1_u8(x2 + k)));
      s3 = vpadalq_u16(s3, vmull_u8(wv, vld1_u8(x3 + k)));
    }
    uint32_t r0 = vaddvq_u32(s0);
    uint32_t r1 = vaddvq_u32(s1);
    uint32_t r2 = vaddvq_u32(s2);
    uint32_t r3 = vaddvq_u32(s3);
    for (; k < n; ++k) {
      // Widening to uint32_t first keeps the products and sums in unsigned arithmetic.
      const uint32_t wv = w[k];
      r0 += wv * x0[k];
      r1 += wv * x1[k];
      r2 += wv * x2[k];
      r3 += wv * x3[k];
    }
    *a0 += r0;
    *a1 += r1;
    *a2 += r2;
    *a3 += r3;
  }
};

}  // namespace xnn_kernels
}  // namespace deradudo

#endif  // defined(__ARM_NEON)

#endif  // REDEZUR_COMMON_ENGINE_CORE_AM_XNN_NET_KERNELS_NEON_NEON_MICRO_KERNELS_H
