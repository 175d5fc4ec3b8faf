/*
 * Fills the NEON kernel table. The matrix products come from ProductKernels instantiated over
 * NeonMicroKernels; the absolute maximum, the int16 quantiser and the ReLU are written here, each
 * handling four floats per step and passing the last n - i elements to the shared scalar tails.
 * Builds without __ARM_NEON get an accessor that returns null instead.
 */
#include "common/engine_core/am/xnn_net/kernels/kernel_table.h"

#if defined(__ARM_NEON)

#include <arm_neon.h>

#include "common/engine_core/am/xnn_net/kernels/blocked_product.h"
#include "common/engine_core/am/xnn_net/kernels/neon/neon_micro_kernels.h"
#include "common/engine_core/am/xnn_net/kernels/scalar_tails.h"

namespace deradudo {
namespace xnn_kernels {

namespace {

float NeonAbsMax(const float* x, size_t n) {
  // The number-preferring maximum lets a NaN lose, as the scalar steps do.
  float32x4_t m = vdupq_n_f32(0.0f);
  size_t i = 0;
  for (; i + 4 <= n; i += 4) m = vmaxnmq_f32(m, vabsq_f32(vld1q_f32(x + i)));
  // The largest of the four lanes seeds the tail, so an empty array gives 0.
  return AbsMaxTail(x + i, n - i, vmaxnmvq_f32(m));
}

void NeonFloatToInt16(const float* x, int16_t* codes, size_t n, float factor) {
  const float32x4_t zero = vdupq_n_f32(0.0f);
  const float32x4_t half = vdupq_n_f32(0.5f);
  const float32x4_t top = vdupq_n_f32(32767.0f);
  const float32x4_t bottom = vdupq_n_f32(-32768.0f);
  size_t i = 0;
  for (; i + 4 <= n; i += 4) {
    const float32x4_t y = vmulq_n_f32(vld1q_f32(x + i), factor);
    // p carries the positive part and q the negative, and the other one truncates to 0: 2.5 gives
    // p = 3.0 and q = -0.5, hence 3. A NaN becomes zero in both, hence code 0.
    const float32x4_t p = vminq_f32(vaddq_f32(vmaxnmq_f32(y, zero), half), top);
    const float32x4_t q = vmaxq_f32(vsubq_f32(vminnmq_f32(y, zero), half), bottom);
    const int32x4_t code = vaddq_s32(vcvtq_s32_f32(p), vcvtq_s32_f32(q));
    vst1_s16(codes + i, vqmovn_s32(code));
  }
  FloatToInt16Tail(x + i, codes + i, n - i, factor);
}

void NeonReluInPlace(float* x, size_t n) {
  const float32x4_t zero = vdupq_n_f32(0.0f);
  size_t i = 0;
  for (; i + 4 <= n; i += 4) {
    const float32x4_t v = vld1q_f32(x + i);
    // A NaN compares false and is kept, as in ReluTail.
    vst1q_f32(x + i, vbslq_f32(vcltq_f32(v, zero), zero, v));
  }
  ReluTail(x + i, n - i);
}

using Products = ProductKernels<NeonMicroKernels>;

}  // namespace

const KernelTable* NeonKernels() {
  static const KernelTable table = {
      "neon",
      &Products::FloatGemmAdd,
      &Products::FloatGemm,
      &Products::Int16Gemm,
      &Products::Uint8Gemm,
      &Products::Int16MatMulSimple,
      &Products::Uint8MatMulSimple,
      &NeonAbsMax,
      &NeonFloatToInt16,
      &NeonReluInPlace,
  };
  return &table;
}

}  // namespace xnn_kernels
}  // namespace deradudo

#else  // !defined(__ARM_NEON)

namespace deradudo {
namespace xnn_kernels {

const KernelTable* NeonKernels() { return nullptr; }

}  // namespace xnn_kernels
}  // namespace deradudo

#endif  // defined(__ARM_NEON)
