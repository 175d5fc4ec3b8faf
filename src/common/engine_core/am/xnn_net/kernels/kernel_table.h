#ifndef REDEZUR_COMMON_ENGINE_CORE_AM_XNN_NET_KERNELS_KERNEL_TABLE_H
#define REDEZUR_COMMON_ENGINE_CORE_AM_XNN_NET_KERNELS_KERNEL_TABLE_H

#include <cstddef>
#include <cstdint>

#include "common/engine_core/am/xnn_net/float16_runtime_matrix.h"
#include "common/engine_core/am/xnn_net/float8_runtime_matrix.h"
#include "common/engine_core/am/xnn_net/runtime_column_matrix.h"

namespace deradudo {
namespace xnn_kernels {

using FloatMatrix = xnnRuntimeColumnMatrix<float>;

// One implementation of the kernels that depend on the instruction set.
// Entries take shapes already checked by the public kernels: Y is O x F,
// W is K x O, X is K x F (A and B likewise), and uint8 operands carry their
// column sums.
struct KernelTable {
  const char* name;
  void (*float_gemm_add)(FloatMatrix& y, const FloatMatrix& w, const FloatMatrix& x);
  void (*float_gemm)(FloatMatrix& y, const FloatMatrix& w, const FloatMatrix& x, float beta);
  void (*int16_gemm)(FloatMatrix& y, const xnnFloat16RuntimeMatrix& w,
                     const xnnFloat16RuntimeMatrix& x);
  void (*uint8_gemm)(FloatMatrix& y, const xnnFloat8RuntimeMatrix& w,
                     const xnnFloat8RuntimeMatrix& x);
  void (*int16_matmul_simple)(FloatMatrix& y, const xnnFloat16RuntimeMatrix& a,
                              const xnnFloat16RuntimeMatrix& b);
  void (*uint8_matmul_simple)(FloatMatrix& y, const xnnFloat8RuntimeMatrix& a,
                              const xnnFloat8RuntimeMatrix& b);
  float (*abs_max)(const float* x, size_t n);
  void (*float_to_int16)(const float* x, int16_t* codes, size_t n, float factor);
  void (*relu_in_place)(float* x, size_t n);
};

// Plain C++ loops that the compiler vectorises for any target.
const KernelTable& GenericKernels();
// Advanced SIMD intrinsics; null where the target has none.
const KernelTable* NeonKernels();
// AVX2 and FMA float products on x86-64; null elsewhere. Callable only
// where platform::CpuHasAvx2Fma() holds.
const KernelTable* Avx2Kernels();
// What the public kernels run: NEON where built for it, AVX2 where the CPU
// has it, else the generic set.
const KernelTable& NativeKernels();

}  // namespace xnn_kernels
}  // namespace deradudo

#endif  // REDEZUR_COMMON_ENGINE_CORE_AM_XNN_NET_KERNELS_KERNEL_TABLE_H
