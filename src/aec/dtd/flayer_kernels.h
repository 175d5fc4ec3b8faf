#ifndef REDEZUR_AEC_DTD_FLAYER_KERNELS_H
#define REDEZUR_AEC_DTD_FLAYER_KERNELS_H

#include <cstdint>

namespace redezur {
namespace aec {

// The multiply-add loops of the float layers and the detector's high-pass
// filter, one implementation per instruction set. Every entry keeps each
// output's fused multiply-adds in the order of the scalar loop it replaces,
// so all tables give the same bits; they differ in whether a multiply-add is
// an instruction or a call into libm, and in how many chains run at once.
struct FlKernels {
  const char* name;
  // For each unit j < units and k = 0 .. n - 1 in order:
  // acc[j] = fma(w[j][k], x[k], acc[j]).
  void (*rows_fma)(const float* const* w, int32_t units, const float* x, int32_t n, float* acc);
  // y[d] = fma(a[d], b[d], y[d]) for d < n.
  void (*elementwise_fma)(const float* a, const float* b, int32_t n, float* y);
  // y[d] = fma(a, b[d], y[d]) for d < n.
  void (*scaled_fma)(float a, const float* b, int32_t n, float* y);
  // The third-order recursion of hpf3_process over rows channel rows of n
  // samples (in and out may be the same rows): b0..b3 and a1..a3, each
  // row's input history of 4 and output history of 3, and the shared ring
  // positions, which it advances.
  void (*hpf3)(const float* b, const float* a, float* const* in_history, float* const* out_history,
               const float* const* in, float* const* out, int32_t rows, int32_t n, int32_t* in_pos,
               int32_t* out_pos);
};

// std::fma everywhere: a libm call per multiply-add where the baseline
// instruction set has no fused multiply-add.
const FlKernels& fl_generic_kernels();
// AVX2 and FMA on x86-64; null elsewhere. Callable only where
// platform::CpuHasAvx2Fma() holds.
const FlKernels* fl_avx2_kernels();
// AVX2 where the CPU has it, else the generic set (which compiles to fused
// instructions on targets that have them, such as aarch64). Chosen once.
const FlKernels& fl_native_kernels();

}  // namespace aec
}  // namespace redezur

#endif  // REDEZUR_AEC_DTD_FLAYER_KERNELS_H
