#ifndef REDEZUR_COMMON_ENGINE_CORE_AM_XNN_NET_KERNELS_BLOCKED_PRODUCT_H
#define REDEZUR_COMMON_ENGINE_CORE_AM_XNN_NET_KERNELS_BLOCKED_PRODUCT_H

// The cache-blocked products, written once over a set of micro-kernels.
// Included only by the files that build a kernel table.

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <type_traits>
#include <utility>

#include "common/engine_core/am/xnn_net/kernels/kernel_table.h"

namespace deradudo {
namespace xnn_kernels {

constexpr uint64_t kFrameBlock = 16;
constexpr uint64_t kUnitBlock = 128;
// Inner chunks: 512 floats, 4096 codes. No chunk guards the integer sums:
// every chunk adds into the same 32-bit accumulator, which wraps modulo 2^32
// whatever the chunk (4096 byte products reach at most 266,342,400; int16
// ones can pass 2^31 from the second product on).
constexpr uint64_t kFloatChunk = 512;
constexpr uint64_t kInt16Chunk = 4096;
constexpr uint64_t kUint8Chunk = 4096;

constexpr size_t kCacheLine = 64;

// Elements from one packed column of a chunk to the next: the chunk's
// length rounded up to whole cache lines, plus one line, so that sixteen
// packed columns never start on the same first-level cache set.
template <typename E>
constexpr size_t PackedStride(size_t len) {
  constexpr size_t line = kCacheLine / sizeof(E);
  return (len + line - 1) / line * line + line;
}

inline void Prefetch(const void* p, size_t bytes) {
  const char* c = static_cast<const char*>(p);
  for (size_t i = 0; i < bytes; i += kCacheLine) __builtin_prefetch(c + i);
}

// Micro must provide, for E in {float, int16_t, uint8_t} with Acc = float for
// float and uint32_t (sums modulo 2^32) for the codes:
//   static Acc Dot(const E* w, const E* x, size_t n);
//   static void Dot4(const E* w, const E* x0, const E* x1, const E* x2,
//                    const E* x3, size_t n, Acc* a0, Acc* a1, Acc* a2, Acc* a3);
// Dot4 adds its four dot products into a0..a3. It may also provide
//   static void DotUnits4(const E* w0, const E* w1, const E* w2, const E* w3,
//                         const E* x, size_t n, Acc* r);
// which sets r[0..3] to what Dot gives for each of w0..w3 against x; the
// frames outside the groups of four (a single frame among them) then take
// four units at a time. A single frame takes eight at a time where it also
// provides
//   static void DotUnits8(const E* w, size_t stride, const E* x, size_t n,
//                         Acc* r);
// which sets r[0..7] to what Dot gives for the eight columns w + u stride.
template <class Micro, typename E, typename Acc, typename = void>
struct HasDotUnits4 : std::false_type {};
template <class Micro, typename E, typename Acc>
struct HasDotUnits4<
    Micro, E, Acc,
    std::void_t<decltype(Micro::DotUnits4(
        std::declval<const E*>(), std::declval<const E*>(), std::declval<const E*>(),
        std::declval<const E*>(), std::declval<const E*>(), size_t{0}, std::declval<Acc*>()))>>
    : std::true_type {};

// And, for frames in groups of four, two units at a time where it provides
//   static void Dot2x4(const E* w0, const E* w1, const E* const* x, size_t n,
//                      Acc* acc, size_t acc_stride);
// which adds into acc[f acc_stride + u] what Dot gives for unit u (w0, w1)
// against frame f (x[0..3]).
template <class Micro, typename E, typename Acc, typename = void>
struct HasDot2x4 : std::false_type {};
template <class Micro, typename E, typename Acc>
struct HasDot2x4<Micro, E, Acc,
                 std::void_t<decltype(Micro::Dot2x4(
                     std::declval<const E*>(), std::declval<const E*>(),
                     std::declval<const E* const*>(), size_t{0}, std::declval<Acc*>(), size_t{0}))>>
    : std::true_type {};

template <class Micro, typename E, typename Acc, typename = void>
struct HasDotUnits8 : std::false_type {};
template <class Micro, typename E, typename Acc>
struct HasDotUnits8<Micro, E, Acc,
                    std::void_t<decltype(Micro::DotUnits8(
                        std::declval<const E*>(), size_t{0}, std::declval<const E*>(), size_t{0},
                        std::declval<Acc*>()))>> : std::true_type {};

// One frame (a matrix times a vector) where the micro-kernels take four
// units at a time: each unit's sums in the chunks and the order that
// BlockedProduct gives a frame, so a frame scores the same alone as beside
// others; each group of units through all chunks before the next, so that
// its columns stream in whole. The frame is read in place: one column has
// no others to compete with in the cache.
template <class Micro, typename E, typename Acc, uint64_t Chunk, typename Store>
inline void OneFrameProduct(const xnnRuntimeColumnMatrix<E>& w, const xnnRuntimeColumnMatrix<E>& x,
                            Store store) {
  const uint64_t k_total = w.Rows();
  const uint64_t units = w.Cols();
  const E* xc = x.Col(0);
  Acc acc[kUnitBlock];
  for (uint64_t ob = 0; ob < units; ob += kUnitBlock) {
    const uint64_t no = std::min(kUnitBlock, units - ob);
    std::fill(acc, acc + no, Acc(0));
    uint64_t o = 0;
    if constexpr (HasDotUnits8<Micro, E, Acc>::value) {
      const size_t stride = static_cast<size_t>(w.Stride());
      for (; o + 8 <= no; o += 8) {
        for (uint64_t k0 = 0; k0 < k_total; k0 += Chunk) {
          const size_t len = static_cast<size_t>(std::min(Chunk, k_total - k0));
          Acc r[8];
          Micro::DotUnits8(w.Col(ob + o) + k0, stride, xc + k0, len, r);
          for (int u = 0; u < 8; ++u) acc[o + u] += r[u];
        }
      }
    }
    for (; o + 4 <= no; o += 4) {
      for (uint64_t k0 = 0; k0 < k_total; k0 += Chunk) {
        const size_t len = static_cast<size_t>(std::min(Chunk, k_total - k0));
        Acc r[4];
        Micro::DotUnits4(w.Col(ob + o) + k0, w.Col(ob + o + 1) + k0, w.Col(ob + o + 2) + k0,
                         w.Col(ob + o + 3) + k0, xc + k0, len, r);
        for (int u = 0; u < 4; ++u) acc[o + u] += r[u];
      }
    }
    for (; o < no; ++o) {
      for (uint64_t k0 = 0; k0 < k_total; k0 += Chunk) {
        const size_t len = static_cast<size_t>(std::min(Chunk, k_total - k0));
        acc[o] += Micro::Dot(w.Col(ob + o) + k0, xc + k0, len);
      }
    }
    store(0, ob, no, acc);
  }
}

// The block's chunk of X (up to Chunk elements of 16 columns) is first
// copied into one stack array, column after column PackedStride apart: X's
// columns lie a multiple of 4 KiB apart whenever K is a multiple of 1024
// floats or 2048 codes, and sixteen of them read in place compete for the
// same few sets of the first-level cache. The array is 33 KiB for floats,
// 129 KiB for int16 and 65 KiB for uint8 codes.
template <class Micro, typename E, typename Acc, uint64_t Chunk, typename Store>
inline void BlockedProduct(const xnnRuntimeColumnMatrix<E>& w, const xnnRuntimeColumnMatrix<E>& x,
                           Store store) {
  const uint64_t chunk = Chunk;
  const uint64_t k_total = w.Rows();
  const uint64_t units = w.Cols();
  const uint64_t frames = x.Cols();
  if (frames == 0) return;
  if constexpr (HasDotUnits4<Micro, E, Acc>::value) {
    if (frames == 1) {
      OneFrameProduct<Micro, E, Acc, Chunk>(w, x, store);
      return;
    }
  }
  Acc acc[kFrameBlock][kUnitBlock];
  alignas(kCacheLine) E packed[kFrameBlock * PackedStride<E>(Chunk)];
  const E* xc[kFrameBlock];
  for (uint64_t fb = 0; fb < frames; fb += kFrameBlock) {
    const uint64_t nf = std::min(kFrameBlock, frames - fb);
    const uint64_t nf4 = nf / 4 * 4;
    for (uint64_t ob = 0; ob < units; ob += kUnitBlock) {
      const uint64_t no = std::min(kUnitBlock, units - ob);
      for (uint64_t f = 0; f < nf; ++f) std::fill(acc[f], acc[f] + no, Acc(0));
      for (uint64_t k0 = 0; k0 < k_total; k0 += chunk) {
        const size_t len = static_cast<size_t>(std::min(chunk, k_total - k0));
        const size_t stride = PackedStride<E>(len);
        for (uint64_t f = 0; f < nf; ++f) {
          E* column = packed + f * stride;
          std::memcpy(column, x.Col(fb + f) + k0, len * sizeof(E));
          xc[f] = column;
        }
        // Every (frame, unit) pair adds its chunk's sum once, so how the
        // pairs are grouped does not change the results: the frames in
        // groups of four unit by unit, the others four units at a time
        // where the micro-kernels can, the last units alone.
        const uint64_t grouped = HasDotUnits4<Micro, E, Acc>::value && nf4 < nf ? no / 4 * 4 : 0;
        uint64_t o = nf4 > 0 ? 0 : grouped;
        if constexpr (HasDot2x4<Micro, E, Acc>::value) {
          // Two units against four frames: eight sums side by side.
          for (; nf4 > 0 && o + 2 <= no; o += 2) {
            const E* w0 = w.Col(ob + o) + k0;
            const E* w1 = w.Col(ob + o + 1) + k0;
            for (uint64_t p = o + 2; p < o + 4 && p < no; ++p) {
              Prefetch(w.Col(ob + p) + k0, len * sizeof(E));
            }
            for (uint64_t f = 0; f < nf4; f += 4) {
              Micro::Dot2x4(w0, w1, xc + f, len, &acc[f][o], kUnitBlock);
            }
            for (uint64_t u = o; u < o + 2; ++u) {
              if (u < grouped) continue;
              for (uint64_t f = nf4; f < nf; ++f) {
                acc[f][u] += Micro::Dot(w.Col(ob + u) + k0, xc[f], len);
              }
            }
          }
        }
        for (; o < no; ++o) {
          const E* wc = w.Col(ob + o) + k0;
          // The next unit's chunk is a separate stream one column away;
          // asking for it now hides the memory latency that sequential
          // prefetchers miss when they follow 128 columns at once.
          if (o + 1 < no) Prefetch(w.Col(ob + o + 1) + k0, len * sizeof(E));
          uint64_t f = 0;
          for (; f < nf4; f += 4) {
            Micro::Dot4(wc, xc[f], xc[f + 1], xc[f + 2], xc[f + 3], len, &acc[f][o], &acc[f + 1][o],
                        &acc[f + 2][o], &acc[f + 3][o]);
          }
          if (o < grouped) continue;
          for (; f < nf; ++f) acc[f][o] += Micro::Dot(wc, xc[f], len);
        }
        if constexpr (HasDotUnits4<Micro, E, Acc>::value) {
          for (uint64_t f = nf4; f < nf; ++f) {
            for (uint64_t o = 0; o < grouped; o += 4) {
              Acc r[4];
              Micro::DotUnits4(w.Col(ob + o) + k0, w.Col(ob + o + 1) + k0, w.Col(ob + o + 2) + k0,
                               w.Col(ob + o + 3) + k0, xc[f], len, r);
              for (int u = 0; u < 4; ++u) acc[f][o + u] += r[u];
            }
          }
        }
      }
      for (uint64_t f = 0; f < nf; ++f) store(fb + f, ob, no, acc[f]);
    }
  }
}

// Adds, for every frame f and unit o, what the zero points of W and X add
// to the product of the dequantised matrices beyond the code products.
inline void Uint8ZeroPointCorrection(FloatMatrix& y, const xnnFloat8RuntimeMatrix& w,
                                     const xnnFloat8RuntimeMatrix& x) {
  const float k = static_cast<float>(w.Rows());
  const float w_min_k = w.Min() * k;
  const float w_min_x_scale = w.Min() * x.Scale();
  const int32_t* w_sums = w.ColSums();
  const int32_t* x_sums = x.ColSums();
  for (uint64_t f = 0; f < x.Cols(); ++f) {
    float* yc = y.Col(f);
    const float x_term = w_min_x_scale * static_cast<float>(static_cast<uint32_t>(x_sums[f]));
    for (uint64_t o = 0; o < w.Cols(); ++o) {
      const float t =
          std::fma(w.Scale(), static_cast<float>(static_cast<uint32_t>(w_sums[o])), w_min_k);
      yc[o] += std::fma(t, x.Min(), x_term);
    }
  }
}

inline float CodeSumToFloat(uint32_t sum) { return static_cast<float>(static_cast<int32_t>(sum)); }

template <class Micro>
struct ProductKernels {
  static void FloatGemmAdd(FloatMatrix& y, const FloatMatrix& w, const FloatMatrix& x) {
    BlockedProduct<Micro, float, float, kFloatChunk>(
        w, x, [&y](uint64_t f, uint64_t ob, uint64_t no, const float* acc) {
          float* yc = y.Col(f) + ob;
          for (uint64_t o = 0; o < no; ++o) yc[o] += acc[o];
        });
  }

  static void FloatGemm(FloatMatrix& y, const FloatMatrix& w, const FloatMatrix& x, float beta) {
    BlockedProduct<Micro, float, float, kFloatChunk>(
        w, x, [&y, beta](uint64_t f, uint64_t ob, uint64_t no, const float* acc) {
          float* yc = y.Col(f) + ob;
          // Beta 0 overwrites: Y is not read, so stale non-finite values in
          // it cannot leak into the result.
          if (beta == 0.0f) {
            std::copy(acc, acc + no, yc);
            return;
          }
          for (uint64_t o = 0; o < no; ++o) yc[o] = std::fma(yc[o], beta, acc[o]);
        });
  }

  static void Int16Gemm(FloatMatrix& y, const xnnFloat16RuntimeMatrix& w,
                        const xnnFloat16RuntimeMatrix& x) {
    const float scale = x.Scale() * w.Scale();
    BlockedProduct<Micro, int16_t, uint32_t, kInt16Chunk>(
        w, x, [&y, scale](uint64_t f, uint64_t ob, uint64_t no, const uint32_t* acc) {
          float* yc = y.Col(f) + ob;
          for (uint64_t o = 0; o < no; ++o) yc[o] = std::fma(CodeSumToFloat(acc[o]), scale, yc[o]);
        });
  }

  static void Uint8Gemm(FloatMatrix& y, const xnnFloat8RuntimeMatrix& w,
                        const xnnFloat8RuntimeMatrix& x) {
    if (x.Cols() == 0) return;
    const float scale = x.Scale() * w.Scale();
    BlockedProduct<Micro, uint8_t, uint32_t, kUint8Chunk>(
        w, x, [&y, scale](uint64_t f, uint64_t ob, uint64_t no, const uint32_t* acc) {
          float* yc = y.Col(f) + ob;
          for (uint64_t o = 0; o < no; ++o) yc[o] = std::fma(CodeSumToFloat(acc[o]), scale, yc[o]);
        });
    Uint8ZeroPointCorrection(y, w, x);
  }

  static void Int16MatMulSimple(FloatMatrix& y, const xnnFloat16RuntimeMatrix& a,
                                const xnnFloat16RuntimeMatrix& b) {
    const size_t k = static_cast<size_t>(a.Rows());
    for (uint64_t j = 0; j < b.Cols(); ++j) {
      float* yc = y.Col(j);
      for (uint64_t i = 0; i < a.Cols(); ++i) {
        const float v = CodeSumToFloat(Micro::Dot(a.Col(i), b.Col(j), k));
        yc[i] = std::fma(a.Scale() * v, b.Scale(), yc[i]);
      }
    }
  }

  static void Uint8MatMulSimple(FloatMatrix& y, const xnnFloat8RuntimeMatrix& a,
                                const xnnFloat8RuntimeMatrix& b) {
    const size_t k = static_cast<size_t>(a.Rows());
    for (uint64_t j = 0; j < b.Cols(); ++j) {
      float* yc = y.Col(j);
      for (uint64_t i = 0; i < a.Cols(); ++i) {
        const float v = CodeSumToFloat(Micro::Dot(a.Col(i), b.Col(j), k));
        yc[i] = std::fma(a.Scale() * v, b.Scale(), yc[i]);
      }
    }
    const float a_min_k = a.Min() * static_cast<float>(k);
    const int32_t* a_sums = a.ColSums();
    const int32_t* b_sums = b.ColSums();
    for (uint64_t j = 0; j < b.Cols(); ++j) {
      float* yc = y.Col(j);
      const float b_term =
          a.Min() * b.Scale() * static_cast<float>(static_cast<uint32_t>(b_sums[j]));
      for (uint64_t i = 0; i < a.Cols(); ++i) {
        const float t =
            std::fma(a.Scale(), static_cast<float>(static_cast<uint32_t>(a_sums[i])), a_min_k);
        yc[i] += std::fma(t, b.Min(), b_term);
      }
    }
  }
};

}  // namespace xnn_kernels
}  // namespace deradudo

#endif  // REDEZUR_COMMON_ENGINE_CORE_AM_XNN_NET_KERNELS_BLOCKED_PRODUCT_H
