/*
 * Wraps the shared inline loops in plain functions, gathers them into the generic kernel table,
 * and picks the table the layers use on this machine.
 */
#include "aec/dtd/flayer_kernels.h"

#include "aec/dtd/flayer_kernel_loops.h"
#include "platform/cpu_features.h"

namespace redezur {
namespace aec {
namespace {

void GenericRowsFma(const float* const* w, int32_t units, const float* x, int32_t n, float* acc) {
  fl_loops::RowsFma(w, units, x, n, acc);
}

void GenericElementwiseFma(const float* a, const float* b, int32_t n, float* y) {
  fl_loops::ElementwiseFma(a, b, n, y);
}

void GenericScaledFma(float a, const float* b, int32_t n, float* y) {
  fl_loops::ScaledFma(a, b, n, y);
}

void GenericHpf3(const float* b, const float* a, float* const* in_history,
                 float* const* out_history, const float* const* in, float* const* out, int32_t rows,
                 int32_t n, int32_t* in_pos, int32_t* out_pos) {
  fl_loops::Hpf3(b, a, in_history, out_history, in, out, rows, n, in_pos, out_pos);
}

}  // namespace

const FlKernels& fl_generic_kernels() {
  static const FlKernels table = {"generic", &GenericRowsFma, &GenericElementwiseFma,
                                  &GenericScaledFma, &GenericHpf3};
  return table;
}

const FlKernels& fl_native_kernels() {
  // The static initializer runs once, even with several threads calling, and later calls reuse its
  // choice.
  static const FlKernels* const chosen = [] {
    const FlKernels* avx2 = fl_avx2_kernels();
    // Both tests are needed: the table is null on builds without AVX2 kernels, and where it exists
    // the CPU may still lack the instructions.
    if (avx2 != nullptr && platform::CpuHasAvx2Fma()) return avx2;
    return &fl_generic_kernels();
  }();
  return *chosen;
}

}  // namespace aec
}  // namespace redezur
