/*
 * Computes the network's dense layers and its element-wise add and subtract, in fixed point and in
 * float. The fixed layers take rows that already share one exponent, form an integer dot product,
 * bring the bias to the same scale, and give each output its own exponent. Linear and ReLU layers
 * keep a 64-bit sum, while the sigmoid layer wraps at 32 bits and goes through float. The float
 * layers run scalar fused chains and then apply the activation to the whole block.
 */
#include "aec/nn/nn_kernels.h"

#include <cmath>
#include <cstring>

#include "aec/nn/nn_convert.h"
#include "aec/nn/nn_layer_table.h"
#include "aec/nn/nn_model.h"

#if defined(__ARM_NEON)
#include <arm_neon.h>
#endif

namespace redezur {
namespace aec {
namespace {

// Copying bytes lets the weight and bias arrays sit at any alignment.
inline int32_t LoadI32(const uint8_t* p, int64_t i) {
  int32_t v;
  std::memcpy(&v, p + i * 4, 4);
  return v;
}
inline float LoadF32(const uint8_t* p, int64_t i) {
  float v;
  std::memcpy(&v, p + i * 4, 4);
  return v;
}
inline uint16_t LoadU16(const void* p, int64_t i) {
  uint16_t v;
  std::memcpy(&v, static_cast<const uint8_t*>(p) + i * 2, 2);
  return v;
}

// Top 16 bits after the redundant sign bits of a 64-bit sum.
inline void NormaliseSum(int64_t acc, int base_exponent, int16_t* m, int8_t* q) {
  // A sum of 3 has 61 redundant sign bits, so it becomes 24576 and the exponent grows by 13.
  int n = nn_clrsb64(acc);
  uint64_t shifted = static_cast<uint64_t>(acc) << n;
  *m = static_cast<int16_t>(static_cast<int64_t>(shifted) >> 48);
  *q = static_cast<int8_t>(base_exponent + n - 48);
}

}  // namespace

int64_t nn_dot_int8_portable(const int8_t* w, const int16_t* x, int64_t n) {
  // 32-bit partial sums over runs short enough never to overflow
  // (|w x| < 2^22, 16 products per lane and run), gathered in 64 bits.
  constexpr int64_t kRun = 256;
  int64_t total = 0;
  int64_t k = 0;
  while (k + 16 <= n) {
    // Sixteen lanes at a time (a fixed trip count the compiler vectorises).
    int32_t lanes[16] = {0};
    // The last run stops at the final whole block of 16. For n = 300 the runs end at 256 and 288,
    // and the tail loop takes 12.
    const int64_t end = k + kRun <= n ? k + kRun : n - (n - k) % 16;
    for (; k < end; k += 16) {
      for (int i = 0; i < 16; ++i) lanes[i] += static_cast<int32_t>(w[k + i]) * x[k + i];
    }
    for (int i = 0; i < 16; ++i) total += lanes[i];
  }
  for (; k < n; ++k) total += static_cast<int32_t>(w[k]) * x[k];
  return total;
}

int64_t nn_dot_int8(const int8_t* w, const int16_t* x, int64_t n) {
#if defined(__ARM_NEON)
  // 16 weights widened to int16, multiplied into four int32 lanes, the
  // lanes added in 64 bits every run; the tail one by one.
  constexpr int64_t kRun = 256;
  int64_t total = 0;
  int64_t k = 0;
  while (k + 16 <= n) {
    // Each of the four lanes takes 64 products per run, at most 2^28 in total, so int32 holds
    // them.
    int32x4_t acc = vdupq_n_s32(0);
    const int64_t end = k + kRun <= n ? k + kRun : n - (n - k) % 16;
    for (; k < end; k += 16) {
      const int8x16_t wv = vld1q_s8(w + k);
      const int16x8_t lo = vmovl_s8(vget_low_s8(wv));
      const int16x8_t hi = vmovl_s8(vget_high_s8(wv));
      const int16x8_t x0 = vld1q_s16(x + k);
      const int16x8_t x1 = vld1q_s16(x + k + 8);
      acc = vmlal_s16(acc, vget_low_s16(lo), vget_low_s16(x0));
      acc = vmlal_s16(acc, vget_high_s16(lo), vget_high_s16(x0));
      acc = vmlal_s16(acc, vget_low_s16(hi), vget_low_s16(x1));
      acc = vmlal_s16(acc, vget_high_s16(hi), vget_high_s16(x1));
    }
    total += vaddlvq_s32(acc);
  }
  for (; k < n; ++k) total += static_cast<int32_t>(w[k]) * x[k];
  return total;
#else
  return nn_dot_int8_portable(w, x, n);
#endif
}

void nn_affine_fixed(int32_t type, int64_t rows, int64_t in, int64_t out, const int16_t* x,
                     const int8_t* frame_exponents, const uint8_t* weights, const uint8_t* biases,
                     const int8_t* shifts, int16_t* y, int8_t* y_exponents) {
  const bool relu = type == kNnFixedRelu;
  for (int64_t r = 0; r < rows; ++r) {
    const int16_t* xr = x + r * in;
    const int e = frame_exponents[r];
    for (int64_t j = 0; j < out; ++j) {
      const int8_t* w = reinterpret_cast<const int8_t*>(weights) + j * in;
      int64_t acc = nn_dot_int8(w, xr, in);
      if (biases != nullptr) {
        // (bias << e) >> 15, without shifting past 64 bits or by a negative count.
        int64_t b = LoadI32(biases, j);
        // The bias has shifts[j] + 15 fractional bits and the dot product shifts[j] + e, so e = 12
        // moves the bias right by 3.
        acc += e >= 15 ? nn_shl64_sat(b, e - 15) : nn_shr64(b, 15 - e);
      }
      // Scaling cannot change the sign, so the clamp can act on the raw integer sum.
      if (relu && acc < 0) acc = 0;
      NormaliseSum(acc, shifts[j] + e, &y[r * out + j], &y_exponents[r * out + j]);
    }
  }
}

// Unlike nn_affine_fixed, this needs a bias array: biases must not be null.
void nn_affine_fixed_sigmoid(int64_t rows, int64_t in, int64_t out, const int16_t* x,
                             const int8_t* frame_exponents, const uint8_t* weights,
                             const uint8_t* biases, const int8_t* shifts, int16_t* y,
                             int8_t* y_exponents) {
  for (int64_t r = 0; r < rows; ++r) {
    const int16_t* xr = x + r * in;
    const int e = frame_exponents[r];
    for (int64_t j = 0; j < out; ++j) {
      const int8_t* w = reinterpret_cast<const int8_t*>(weights) + j * in;
      int32_t b = LoadI32(biases, j);
      // 32-bit sum that wraps like the hardware lanes do.
      uint32_t acc = static_cast<uint32_t>(e > 15 ? nn_shl32_sat(b, e - 15) : nn_shr32(b, 15 - e));
      // The low 32 bits of the exact sum are the wrapped 32-bit sum.
      acc += static_cast<uint32_t>(static_cast<uint64_t>(nn_dot_int8(w, xr, in)));
      // A large negative t makes exp(-t) infinite and s zero; t = 0 gives 0.5, stored as 16384
      // with exponent 15.
      float t = std::ldexp(static_cast<float>(static_cast<int32_t>(acc)), -(e + shifts[j]));
      float s = 1.0f / (1.0f + std::exp(-t));
      nn_float_to_element(s, &y[r * out + j], &y_exponents[r * out + j]);
    }
  }
}

// The order of k is part of the result, since every fused step rounds; the packed kernels rely on
// the same order to give equal bits.
void nn_affine_float(int32_t type, int64_t rows, int64_t in, int64_t out, const void* x,
                     const uint8_t* weights, const uint8_t* biases, float* y) {
  const bool half = nn_affine_precision(type) == 2;
  for (int64_t r = 0; r < rows; ++r) {
    for (int64_t j = 0; j < out; ++j) {
      float acc = biases != nullptr ? LoadF32(biases, j) : 0.0f;
      if (half) {
        const uint16_t* xr = static_cast<const uint16_t*>(x) + r * in;
        for (int64_t k = 0; k < in; ++k) {
          acc = std::fma(nn_half_to_float(LoadU16(weights, j * in + k)), nn_half_to_float(xr[k]),
                         acc);
        }
      } else {
        const float* xr = static_cast<const float*>(x) + r * in;
        for (int64_t k = 0; k < in; ++k) acc = std::fma(LoadF32(weights, j * in + k), xr[k], acc);
      }
      y[r * out + j] = acc;
    }
  }
  nn_affine_float_activate(type, y, rows * out);
}

void nn_affine_float_activate(int32_t type, float* y, int64_t n) {
  // Type 7, for example, maps to base 6 and is rectified. Bases 0 and 3 leave y as it is.
  const int32_t base = type - type % 3;  // 0 bias, 3 no bias, 6 ReLU, 9 sigmoid
  if (base == 6) {
    // The comparison is false for NaN, which therefore also becomes 0.
    for (int64_t i = 0; i < n; ++i) y[i] = y[i] > 0.0f ? y[i] : 0.0f;
  } else if (base == 9) {
    for (int64_t i = 0; i < n; ++i) y[i] = 1.0f / (std::exp(-y[i]) + 1.0f);
  }
}

void nn_skip_add(int16_t m1, int8_t q1, int16_t m2, int8_t q2, int16_t* m, int8_t* q) {
  // Both operands move to the smaller exponent: 20000 at 14 plus 20000 at 13 is 10000 + 20000 at
  // 13.
  int32_t a;
  int e;
  if (q1 == q2) {
    a = m1 + m2;
    e = q1;
  } else if (q2 < q1) {
    a = nn_shr32(m1, q1 - q2) + m2;
    e = q2;
  } else {
    a = m1 + nn_shr32(m2, q2 - q1);
    e = q1;
  }
  // One halving is enough, as two int16 values sum to at most 2^16 in magnitude: 40000 at exponent
  // 13 becomes 20000 at 12.
  if (a >= 0x8000 || a <= -0x8000) {
    a >>= 1;
    e -= 1;
  }
  *m = static_cast<int16_t>(a);
  *q = static_cast<int8_t>(e);
}

void nn_vector_subtract(int16_t m, int8_t q, int16_t v, int s, int16_t* out_m, int8_t* out_q) {
  int64_t mm = m;
  int64_t vv = v;
  int e = q;
  if (q > s) {
    int d = q - s;
    // A gap below 16 is closed by scaling v up without loss. Beyond that v grows by 15 bits and m
    // gives up the rest: m = 100 at 20 less v = 3 at 4 becomes 50 - 98304 at 19.
    if (d < 16) {
      vv *= int64_t{1} << d;
    } else {
      vv *= int64_t{1} << 15;
      mm = nn_shr64(mm, d - 15);
      e = s + 15;
    }
  } else if (q < s) {
    int d = s - q;
    if (d < 16) {
      mm *= int64_t{1} << d;
      e = s;
    } else {
      mm *= int64_t{1} << 15;
      vv = nn_shr64(vv, d - 15);
      e = q + 15;
    }
  }
  int64_t a = mm - vv;
  // k ends as the smallest shift that fits the result into 16 bits: -98254 at 19 needs k = 2 and
  // becomes -24564 at 17.
  int k = 0;
  while ((a < 0 ? -a : a) >> k >= 0x8000) ++k;
  *out_m = static_cast<int16_t>(a >> k);
  *out_q = static_cast<int8_t>(e - k);
}

}  // namespace aec
}  // namespace redezur
