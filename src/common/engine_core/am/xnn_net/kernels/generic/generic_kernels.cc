#include <cmath>
#include <cstddef>
#include <cstdint>

#include "common/engine_core/am/xnn_net/kernels/blocked_product.h"
#include "common/engine_core/am/xnn_net/kernels/generic/generic_micro_kernels.h"
#include "common/engine_core/am/xnn_net/kernels/kernel_table.h"
#include "common/engine_core/am/xnn_net/kernels/scalar_tails.h"

namespace deradudo {
namespace xnn_kernels {

namespace {

float GenericAbsMax(const float* x, size_t n) {
  float m[4] = {0.0f, 0.0f, 0.0f, 0.0f};
  size_t i = 0;
  for (; i + 4 <= n; i += 4) {
    for (size_t l = 0; l < 4; ++l) {
      const float a = std::fabs(x[i + l]);
      m[l] = a > m[l] ? a : m[l];
    }
  }
  float r = m[0] > m[1] ? m[0] : m[1];
  const float r2 = m[2] > m[3] ? m[2] : m[3];
  r = r2 > r ? r2 : r;
  return AbsMaxTail(x + i, n - i, r);
}

void GenericFloatToInt16(const float* x, int16_t* codes, size_t n, float factor) {
  size_t i = 0;
  for (; i + 4 <= n; i += 4) {
    for (size_t l = 0; l < 4; ++l) codes[i + l] = QuantizeLikeVector(x[i + l] * factor);
  }
  FloatToInt16Tail(x + i, codes + i, n - i, factor);
}

void GenericReluInPlace(float* x, size_t n) {
  size_t i = 0;
  for (; i + 4 <= n; i += 4) {
    for (size_t l = 0; l < 4; ++l) x[i + l] = x[i + l] < 0.0f ? 0.0f : x[i + l];
  }
  ReluTail(x + i, n - i);
}

using Products = ProductKernels<GenericMicroKernels>;

}  // namespace

const KernelTable& GenericKernels() {
  static const KernelTable table = {
      "generic",
      &Products::FloatGemmAdd,
      &Products::FloatGemm,
      &Products::Int16Gemm,
      &Products::Uint8Gemm,
      &Products::Int16MatMulSimple,
      &Products::Uint8MatMulSimple,
      &GenericAbsMax,
      &GenericFloatToInt16,
      &GenericReluInPlace,
  };
  return table;
}

}  // namespace xnn_kernels
}  // namespace deradudo
