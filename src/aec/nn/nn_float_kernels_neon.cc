/*
 * Computes the packed float layer sums with fused vector multiply-adds on aarch64, and elsewhere
 * offers only a null table. Each row is covered by blocks of four groups, then by single groups. A
 * block spreads one input value over all its units while every unit keeps its own chain, so the
 * block size affects speed but not the result bits.
 */
#include "aec/nn/nn_float_kernels.h"

#if defined(__ARM_NEON) && defined(__aarch64__)

#include <arm_neon.h>

#include <cstring>

namespace redezur {
namespace aec {
namespace {

static_assert(kNnPackLanes == 8, "one group is two 128-bit vectors");

// G groups of eight units against one row: 2G independent fused chains.
template <int G>
inline void NeonGroups(const float* w, int64_t in, const float* b, const float* xr, float* yr,
                       int64_t j0, int64_t out) {
  // Floats from one group's weights to the next: eight for each input.
  const int64_t stride = in * kNnPackLanes;
  float32x4_t acc[2 * G];
  for (int i = 0; i < G; ++i) {
    acc[2 * i] = vld1q_f32(b + i * kNnPackLanes);
    acc[2 * i + 1] = vld1q_f32(b + i * kNnPackLanes + 4);
  }
  for (int64_t k = 0; k < in; ++k) {
    const float xk = xr[k];
    const float* wk = w + k * kNnPackLanes;
    // Separate chains let multiply-adds overlap instead of waiting for each other. The inputs must
    // still be taken in order of k, or the rounding would differ from the other tables.
    for (int i = 0; i < G; ++i) {
      // vfmaq_n_f32(a, b, n) = a + b * n, rounded once, as fma(b, n, a).
      acc[2 * i] = vfmaq_n_f32(acc[2 * i], vld1q_f32(wk + i * stride), xk);
      acc[2 * i + 1] = vfmaq_n_f32(acc[2 * i + 1], vld1q_f32(wk + i * stride + 4), xk);
    }
  }
  for (int i = 0; i < G; ++i) {
    const int64_t j = j0 + i * kNnPackLanes;
    float lanes[kNnPackLanes];
    vst1q_f32(lanes, acc[2 * i]);
    vst1q_f32(lanes + 4, acc[2 * i + 1]);
    // With out = 13, the group at j = 8 copies 5 floats; storing all eight lanes would run past
    // the row.
    const int64_t n = out - j < kNnPackLanes ? out - j : kNnPackLanes;
    std::memcpy(yr + j, lanes, static_cast<size_t>(n) * sizeof(float));
  }
}

void NeonAffine(int64_t rows, int64_t in, int64_t out, const float* x, const nn_packed_layer& layer,
                float* y) {
  const int64_t groups = layer.groups;
  const int64_t stride = in * kNnPackLanes;
  for (int64_t r = 0; r < rows; ++r) {
    const float* xr = x + r * in;
    float* yr = y + r * out;
    int64_t g = 0;
    for (; g + 4 <= groups; g += 4) {
      NeonGroups<4>(layer.weights + g * stride, in, layer.biases + g * kNnPackLanes, xr, yr,
                    g * kNnPackLanes, out);
    }
    for (; g < groups; ++g) {
      NeonGroups<1>(layer.weights + g * stride, in, layer.biases + g * kNnPackLanes, xr, yr,
                    g * kNnPackLanes, out);
    }
  }
}

}  // namespace

const NnFloatKernels* nn_neon_float_kernels() {
  static const NnFloatKernels table = {"neon", &NeonAffine};
  return &table;
}

}  // namespace aec
}  // namespace redezur

#else

namespace redezur {
namespace aec {

const NnFloatKernels* nn_neon_float_kernels() { return nullptr; }

}  // namespace aec
}  // namespace redezur

#endif
