#ifndef REDEZUR_AEC_NN_NN_FLOAT_KERNELS_H
#define REDEZUR_AEC_NN_NN_FLOAT_KERNELS_H

#include <cstdint>

#include "aec/nn/nn_packed_weights.h"

namespace redezur {
namespace aec {

// One implementation of the float layers' sums. affine: for each of rows
// rows of in floats, y[r * out + j] starts at unit j's bias and takes, for k
// in input order, y = fma(w[j][k], x[r * in + k], y). The units are the
// lanes: each keeps its own chain in input order, so every table gives the
// bits of the scalar chain of nn_affine_float.
struct NnFloatKernels {
  const char* name;
  void (*affine)(int64_t rows, int64_t in, int64_t out, const float* x,
                 const nn_packed_layer& layer, float* y);
};

// Plain C++ with std::fma: what CPUs without vector multiply-adds run.
const NnFloatKernels& nn_generic_float_kernels();
// Advanced SIMD on aarch64; null elsewhere.
const NnFloatKernels* nn_neon_float_kernels();
// AVX2 and FMA on x86-64; null elsewhere. Callable only where
// platform::CpuHasAvx2Fma() holds.
const NnFloatKernels* nn_avx2_float_kernels();
// What the layers run: NEON where built for it, AVX2 where the CPU has it,
// else the generic set. Chosen once.
const NnFloatKernels& nn_native_float_kernels();

}  // namespace aec
}  // namespace redezur

#endif  // REDEZUR_AEC_NN_NN_FLOAT_KERNELS_H
