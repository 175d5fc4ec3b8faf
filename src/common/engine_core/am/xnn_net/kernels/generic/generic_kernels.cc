/*
 * Supplies the portable set of matrix and vector kernels and picks which set of kernels the
 * running machine gets. The table joins the shared blocked products, instantiated over the generic
 * micro-kernels, with a byte-code product and three vector loops written here. Those loops take
 * four elements at a time and hand the zero to three left over to the scalar tails. The table and
 * the choice are function-local statics, settled on first call and reused afterwards.
 */
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "common/engine_core/am/xnn_net/kernels/blocked_product.h"
#include "common/engine_core/am/xnn_net/kernels/generic/generic_micro_kernels.h"
#include "common/engine_core/am/xnn_net/kernels/kernel_table.h"
#include "common/engine_core/am/xnn_net/kernels/scalar_tails.h"
#include "platform/cpu_features.h"

namespace deradudo {
namespace xnn_kernels {

namespace {

// Keeps one running maximum per lane, then folds the four into r, which the tail carries on from.
// For n = 10 the lanes cover eight elements and the tail two; for n = 0 the tail starts from zero.
float GenericAbsMax(const float* x, size_t n) {
  using F4 = GenericMicroKernels::F4;
  F4 m = {0.0f, 0.0f, 0.0f, 0.0f};
  size_t i = 0;
  for (; i + 4 <= n; i += 4) {
    const F4 v = GenericMicroKernels::Load(x + i);
    const F4 a = v < 0.0f ? -v : v;
    m = a > m ? a : m;  // a value that is not a number never wins
  }
  float r = m[0] > m[1] ? m[0] : m[1];
  const float r2 = m[2] > m[3] ? m[2] : m[3];
  r = r2 > r ? r2 : r;
  return AbsMaxTail(x + i, n - i, r);
}

void GenericFloatToInt16(const float* x, int16_t* codes, size_t n, float factor) {
  using F4 = GenericMicroKernels::F4;
  typedef int32_t I4 __attribute__((vector_size(16)));
  typedef int16_t S4 __attribute__((vector_size(8)));
  const F4 zero = {0.0f, 0.0f, 0.0f, 0.0f};
  size_t i = 0;
  for (; i + 4 <= n; i += 4) {
    // Element for element what QuantizeLikeVector does.
    const F4 y = GenericMicroKernels::Load(x + i) * factor;
    // Rounds halves away from zero with two truncating conversions, one of which yields 0: y = 2.6
    // gives 3 + 0, y = -2.6 gives 0 - 3. Clamping comes before the conversion, because a float
    // outside the integer's range has no defined result; it also makes the narrowing to 16 bits
    // lossless. A value that is not a number fails both comparisons and becomes 0.
    F4 p = (y > 0.0f ? y : zero) + 0.5f;
    p = p < 32767.0f ? p : 32767.0f;
    F4 q = (y < 0.0f ? y : zero) - 0.5f;
    q = q > -32768.0f ? q : -32768.0f;
    const I4 code = __builtin_convertvector(p, I4) + __builtin_convertvector(q, I4);
    const S4 narrow = __builtin_convertvector(code, S4);
    std::memcpy(codes + i, &narrow, sizeof(narrow));
  }
  FloatToInt16Tail(x + i, codes + i, n - i, factor);
}

void GenericReluInPlace(float* x, size_t n) {
  size_t i = 0;
  for (; i + 4 <= n; i += 4) {
    // Negative zero and values that are not numbers fail the comparison and stay as they are.
    for (size_t l = 0; l < 4; ++l) x[i + l] = x[i + l] < 0.0f ? 0.0f : x[i + l];
  }
  ReluTail(x + i, n - i);
}

using Products = ProductKernels<GenericMicroKernels>;

// Byte codes widened to int16 a chunk at a time, so that the code products
// run on the int16 dot products: baseline x86 has a multiply-add of int16
// pairs into int32 but none for bytes. The sums are the same exact integers,
// so only the speed differs from the byte-wise form. The widened chunk of X
// is laid out as the blocked products pack theirs (129 KiB of stack).
constexpr uint64_t kWidenChunk = kUint8Chunk;

// Zero-extends, so code 200 stays 200 and every code fits a signed 16-bit lane.
inline void Widen(const uint8_t* in, int16_t* out, size_t n) {
  for (size_t i = 0; i < n; ++i) out[i] = in[i];
}

void GenericUint8Gemm(FloatMatrix& y, const xnnFloat8RuntimeMatrix& w,
                      const xnnFloat8RuntimeMatrix& x) {
  const uint64_t k_total = w.Rows();
  const uint64_t units = w.Cols();
  const uint64_t frames = x.Cols();
  if (frames == 0) return;
  const float scale = x.Scale() * w.Scale();
  alignas(kCacheLine) int16_t xs[kFrameBlock * PackedStride<int16_t>(kWidenChunk)];
  alignas(16) int16_t ws[kWidenChunk];
  uint32_t acc[kFrameBlock][kUnitBlock];
  for (uint64_t fb = 0; fb < frames; fb += kFrameBlock) {
    const uint64_t nf = std::min(kFrameBlock, frames - fb);
    const uint64_t nf4 = nf / 4 * 4;
    for (uint64_t ob = 0; ob < units; ob += kUnitBlock) {
      const uint64_t no = std::min(kUnitBlock, units - ob);
      // The sums build up over all chunks of K, so they are cleared once per block of units, not
      // per chunk.
      for (uint64_t f = 0; f < nf; ++f) std::fill(acc[f], acc[f] + no, 0u);
      for (uint64_t k0 = 0; k0 < k_total; k0 += kWidenChunk) {
        const size_t len = static_cast<size_t>(std::min(kWidenChunk, k_total - k0));
        const size_t stride = PackedStride<int16_t>(len);
        const int16_t* xc[kFrameBlock];
        for (uint64_t f = 0; f < nf; ++f) {
          int16_t* column = xs + f * stride;
          Widen(x.Col(fb + f) + k0, column, len);
          xc[f] = column;
        }
        for (uint64_t o = 0; o < no; ++o) {
          // Each unit's chunk is widened once and then serves up to sixteen frames.
          Widen(w.Col(ob + o) + k0, ws, len);
          uint64_t f = 0;
          for (; f < nf4; f += 4) {
            GenericMicroKernels::Dot4(ws, xc[f], xc[f + 1], xc[f + 2], xc[f + 3], len, &acc[f][o],
                                      &acc[f + 1][o], &acc[f + 2][o], &acc[f + 3][o]);
          }
          for (; f < nf; ++f) acc[f][o] += GenericMicroKernels::Dot(ws, xc[f], len);
        }
      }
      for (uint64_t f = 0; f < nf; ++f) {
        float* yc = y.Col(fb + f) + ob;
        for (uint64_t o = 0; o < no; ++o) {
          yc[o] = std::fma(CodeSumToFloat(acc[f][o]), scale, yc[o]);
        }
      }
    }
  }
  // Covers every frame and unit in one pass, so it must run once, outside the block loops.
  Uint8ZeroPointCorrection(y, w, x);
}

}  // namespace

const KernelTable& GenericKernels() {
  // The entries are matched to the fields of KernelTable by position, so their order must follow
  // its declaration.
  static const KernelTable table = {
      "generic",
      &Products::FloatGemmAdd,
      &Products::FloatGemm,
      &Products::Int16Gemm,
      &GenericUint8Gemm,
      &Products::Int16MatMulSimple,
      &Products::Uint8MatMulSimple,
      &GenericAbsMax,
      &GenericFloatToInt16,
      &GenericReluInPlace,
  };
  return table;
}

const KernelTable& NativeKernels() {
  static const KernelTable* const chosen = [] {
    if (const KernelTable* neon = NeonKernels()) return neon;
    const KernelTable* avx2 = Avx2Kernels();
    // A table that was built in is not enough here: the processor must also report the
    // instructions, or the first kernel call could fault.
    if (avx2 != nullptr && redezur::platform::CpuHasAvx2Fma()) return avx2;
    return &GenericKernels();
  }();
  return *chosen;
}

}  // namespace xnn_kernels
}  // namespace deradudo
