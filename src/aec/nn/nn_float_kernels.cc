/*
 * Supplies the scalar version of the packed float layer sums and picks the table the layers run.
 * Weights are interleaved: within a group of kNnPackLanes units, the weights for one input lie
 * side by side, so each input value updates a whole group of accumulators.
 */
#include "aec/nn/nn_float_kernels.h"

#include <cmath>
#include <cstring>

#include "platform/cpu_features.h"

namespace redezur {
namespace aec {
namespace {

void GenericAffine(int64_t rows, int64_t in, int64_t out, const float* x,
                   const nn_packed_layer& layer, float* y) {
  for (int64_t r = 0; r < rows; ++r) {
    const float* xr = x + r * in;
    float* yr = y + r * out;
    for (int64_t g = 0; g < layer.groups; ++g) {
      const float* w = layer.weights + g * in * kNnPackLanes;
      float acc[kNnPackLanes];
      std::memcpy(acc, layer.biases + g * kNnPackLanes, sizeof acc);
      for (int64_t k = 0; k < in; ++k) {
        const float xk = xr[k];
        const float* wk = w + k * kNnPackLanes;
        for (int64_t l = 0; l < kNnPackLanes; ++l) acc[l] = std::fma(wk[l], xk, acc[l]);
      }
      const int64_t j0 = g * kNnPackLanes;
      // The last group may hold fewer units than lanes; copying only n floats keeps its surplus
      // lanes out of the next row.
      const int64_t n = out - j0 < kNnPackLanes ? out - j0 : kNnPackLanes;
      std::memcpy(yr + j0, acc, static_cast<size_t>(n) * sizeof(float));
    }
  }
}

}  // namespace

const NnFloatKernels& nn_generic_float_kernels() {
  static const NnFloatKernels table = {"generic", &GenericAffine};
  return table;
}

const NnFloatKernels& nn_native_float_kernels() {
  // Initialising a function-local static runs the lambda once, even with several threads calling,
  // so later calls repeat no CPU check.
  static const NnFloatKernels* const chosen = [] {
    if (const NnFloatKernels* neon = nn_neon_float_kernels()) return neon;
    const NnFloatKernels* avx2 = nn_avx2_float_kernels();
    if (avx2 != nullptr && platform::CpuHasAvx2Fma()) return avx2;
    return &nn_generic_float_kernels();
  }();
  return *chosen;
}

}  // namespace aec
}  // namespace redezur
