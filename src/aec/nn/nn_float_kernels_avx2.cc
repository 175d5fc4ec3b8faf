#include "aec/nn/nn_float_kernels.h"

#if defined(__x86_64__)

#include <immintrin.h>

#include <cstring>

// Built with the baseline flags: only the functions marked here use AVX2 and
// FMA, and the table is handed out only after the CPU check.
#define REDEZUR_NN_AVX2 __attribute__((target("avx2,fma")))
#define REDEZUR_NN_AVX2_INLINE __attribute__((target("avx2,fma"), always_inline)) inline

namespace redezur {
namespace aec {
namespace {

static_assert(kNnPackLanes == 8, "one group is one 256-bit vector");

// G groups of eight units against one row: G independent vector chains, one
// broadcast of x[k] shared by all of them.
template <int G>
REDEZUR_NN_AVX2_INLINE void Avx2Groups(const float* w, int64_t in, const float* b, const float* xr,
                                       float* yr, int64_t j0, int64_t out) {
  const int64_t stride = in * kNnPackLanes;
  __m256 acc[G];
#pragma GCC unroll 8
  for (int i = 0; i < G; ++i) acc[i] = _mm256_load_ps(b + i * kNnPackLanes);
  for (int64_t k = 0; k < in; ++k) {
    const __m256 xk = _mm256_broadcast_ss(xr + k);
    const float* wk = w + k * kNnPackLanes;
#pragma GCC unroll 8
    for (int i = 0; i < G; ++i)
      acc[i] = _mm256_fmadd_ps(_mm256_load_ps(wk + i * stride), xk, acc[i]);
  }
#pragma GCC unroll 8
  for (int i = 0; i < G; ++i) {
    const int64_t j = j0 + i * kNnPackLanes;
    if (out - j >= kNnPackLanes) {
      _mm256_storeu_ps(yr + j, acc[i]);
    } else {
      alignas(32) float tail[kNnPackLanes];
      _mm256_store_ps(tail, acc[i]);
      std::memcpy(yr + j, tail, static_cast<size_t>(out - j) * sizeof(float));
    }
  }
}

REDEZUR_NN_AVX2 void Avx2Affine(int64_t rows, int64_t in, int64_t out, const float* x,
                                const nn_packed_layer& layer, float* y) {
  const int64_t groups = layer.groups;
  const int64_t stride = in * kNnPackLanes;
  for (int64_t r = 0; r < rows; ++r) {
    const float* xr = x + r * in;
    float* yr = y + r * out;
    int64_t g = 0;
    // Eight chains cover the multiply-add latency on both ports.
    for (; g + 8 <= groups; g += 8) {
      Avx2Groups<8>(layer.weights + g * stride, in, layer.biases + g * kNnPackLanes, xr, yr,
                    g * kNnPackLanes, out);
    }
    for (; g + 4 <= groups; g += 4) {
      Avx2Groups<4>(layer.weights + g * stride, in, layer.biases + g * kNnPackLanes, xr, yr,
                    g * kNnPackLanes, out);
    }
    for (; g < groups; ++g) {
      Avx2Groups<1>(layer.weights + g * stride, in, layer.biases + g * kNnPackLanes, xr, yr,
                    g * kNnPackLanes, out);
    }
  }
}

}  // namespace

const NnFloatKernels* nn_avx2_float_kernels() {
  static const NnFloatKernels table = {"avx2", &Avx2Affine};
  return &table;
}

}  // namespace aec
}  // namespace redezur

#else  // !defined(__x86_64__)

namespace redezur {
namespace aec {

const NnFloatKernels* nn_avx2_float_kernels() { return nullptr; }

}  // namespace aec
}  // namespace redezur

#endif  // defined(__x86_64__)
