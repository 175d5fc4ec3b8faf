#include "common/engine_core/am/xnn_net/kernels/kernel_table.h"

#if defined(__x86_64__)

#include <immintrin.h>

#include <cstdint>
#include <cstring>

// The file is built with the project's baseline flags: only the functions
// marked below use AVX2 and FMA, so no inline function of a shared header
// is ever emitted here with wide instructions (the linker could keep that
// copy for every caller, also on CPUs without them). The table is chosen
// at run time after the CPU check.
#define REDEZUR_AVX2 __attribute__((target("avx2,fma")))
#define REDEZUR_AVX2_INLINE __attribute__((target("avx2,fma"), always_inline)) inline

namespace deradudo {
namespace xnn_kernels {

namespace {

constexpr uint64_t kAvxFrameBlock = 16;
constexpr uint64_t kAvxUnitBlock = 128;
// 512 floats of 16 columns: the packed chunk of X fills 32 KiB.
constexpr uint64_t kAvxChunk = 512;

// The last elements of a chunk, below a vector: one rounding, as the
// vector multiply-adds. Written out, as whether the compiler fuses a
// multiply and an add depends on the code around them.
REDEZUR_AVX2_INLINE float MulAdd(float a, float b, float c) { return __builtin_fmaf(a, b, c); }

REDEZUR_AVX2_INLINE float Sum8(__m256 v) {
  const __m128 s = _mm_add_ps(_mm256_castps256_ps128(v), _mm256_extractf128_ps(v, 1));
  const __m128 h = _mm_add_ps(s, _mm_movehl_ps(s, s));
  return _mm_cvtss_f32(_mm_add_ss(h, _mm_shuffle_ps(h, h, 1)));
}

// The four lane sums of a0..a3 as one vector, added into acc[0..3].
REDEZUR_AVX2_INLINE void AddSums4(__m256 a0, __m256 a1, __m256 a2, __m256 a3, float* acc) {
  const __m256 h = _mm256_hadd_ps(_mm256_hadd_ps(a0, a1), _mm256_hadd_ps(a2, a3));
  const __m128 s = _mm_add_ps(_mm256_castps256_ps128(h), _mm256_extractf128_ps(h, 1));
  _mm_storeu_ps(acc, _mm_add_ps(_mm_loadu_ps(acc), s));
}

// Three units against four frames: twelve accumulators keep both
// multiply-add ports busy through their latency, and seven loads feed
// twelve multiply-adds.
REDEZUR_AVX2_INLINE void Dot3x4(const float* w0, const float* w1, const float* w2,
                                const float* const* x, size_t n, float* acc0, float* acc1,
                                float* acc2) {
  __m256 a00 = _mm256_setzero_ps(), a01 = a00, a02 = a00, a03 = a00;
  __m256 a10 = a00, a11 = a00, a12 = a00, a13 = a00;
  __m256 a20 = a00, a21 = a00, a22 = a00, a23 = a00;
  const float* x0 = x[0];
  const float* x1 = x[1];
  const float* x2 = x[2];
  const float* x3 = x[3];
  size_t k = 0;
  for (; k + 8 <= n; k += 8) {
    const __m256 u = _mm256_loadu_ps(w0 + k);
    const __m256 v = _mm256_loadu_ps(w1 + k);
    const __m256 q = _mm256_loadu_ps(w2 + k);
    __m256 t = _mm256_load_ps(x0 + k);
    a00 = _mm256_fmadd_ps(u, t, a00);
    a10 = _mm256_fmadd_ps(v, t, a10);
    a20 = _mm256_fmadd_ps(q, t, a20);
    t = _mm256_load_ps(x1 + k);
    a01 = _mm256_fmadd_ps(u, t, a01);
    a11 = _mm256_fmadd_ps(v, t, a11);
    a21 = _mm256_fmadd_ps(q, t, a21);
    t = _mm256_load_ps(x2 + k);
    a02 = _mm256_fmadd_ps(u, t, a02);
    a12 = _mm256_fmadd_ps(v, t, a12);
    a22 = _mm256_fmadd_ps(q, t, a22);
    t = _mm256_load_ps(x3 + k);
    a03 = _mm256_fmadd_ps(u, t, a03);
    a13 = _mm256_fmadd_ps(v, t, a13);
    a23 = _mm256_fmadd_ps(q, t, a23);
  }
  AddSums4(a00, a01, a02, a03, acc0);
  AddSums4(a10, a11, a12, a13, acc1);
  AddSums4(a20, a21, a22, a23, acc2);
  for (; k < n; ++k) {
    for (int f = 0; f < 4; ++f) {
      acc0[f] = MulAdd(w0[k], x[f][k], acc0[f]);
      acc1[f] = MulAdd(w1[k], x[f][k], acc1[f]);
      acc2[f] = MulAdd(w2[k], x[f][k], acc2[f]);
    }
  }
}

REDEZUR_AVX2_INLINE void Dot1x4(const float* w, const float* const* x, size_t n, float* acc) {
  __m256 a0 = _mm256_setzero_ps(), a1 = a0, a2 = a0, a3 = a0;
  size_t k = 0;
  for (; k + 8 <= n; k += 8) {
    const __m256 u = _mm256_loadu_ps(w + k);
    a0 = _mm256_fmadd_ps(u, _mm256_load_ps(x[0] + k), a0);
    a1 = _mm256_fmadd_ps(u, _mm256_load_ps(x[1] + k), a1);
    a2 = _mm256_fmadd_ps(u, _mm256_load_ps(x[2] + k), a2);
    a3 = _mm256_fmadd_ps(u, _mm256_load_ps(x[3] + k), a3);
  }
  AddSums4(a0, a1, a2, a3, acc);
  for (; k < n; ++k) {
    for (int f = 0; f < 4; ++f) acc[f] = MulAdd(w[k], x[f][k], acc[f]);
  }
}

// One frame's sums in the order one frame of Dot3x4 and Dot1x4 takes them,
// so a frame scores the same whatever number of frames shares the call.
REDEZUR_AVX2_INLINE void AddSum1(__m256 a, float* acc) {
  const __m256 z = _mm256_setzero_ps();
  float sums[4] = {*acc, 0.0f, 0.0f, 0.0f};
  AddSums4(a, z, z, z, sums);
  *acc = sums[0];
}

// Three units against one frame: three chains for the multiply-add latency.
REDEZUR_AVX2_INLINE void Dot3x1(const float* w0, const float* w1, const float* w2, const float* x,
                                size_t n, float* acc0, float* acc1, float* acc2) {
  __m256 a0 = _mm256_setzero_ps(), a1 = a0, a2 = a0;
  size_t k = 0;
  for (; k + 8 <= n; k += 8) {
    const __m256 t = _mm256_load_ps(x + k);
    a0 = _mm256_fmadd_ps(_mm256_loadu_ps(w0 + k), t, a0);
    a1 = _mm256_fmadd_ps(_mm256_loadu_ps(w1 + k), t, a1);
    a2 = _mm256_fmadd_ps(_mm256_loadu_ps(w2 + k), t, a2);
  }
  AddSum1(a0, acc0);
  AddSum1(a1, acc1);
  AddSum1(a2, acc2);
  for (; k < n; ++k) {
    *acc0 = MulAdd(w0[k], x[k], *acc0);
    *acc1 = MulAdd(w1[k], x[k], *acc1);
    *acc2 = MulAdd(w2[k], x[k], *acc2);
  }
}

// Eight units against one frame: eight independent chains, so the
// multiply-adds do not wait on each other's latency, and one load of the
// frame feeds all eight. Each unit's sums are those of Dot1x1.
REDEZUR_AVX2_INLINE void Dot8x1(const float* const* w, const float* x, size_t n,
                                float* const* acc) {
  __m256 a0 = _mm256_setzero_ps(), a1 = a0, a2 = a0, a3 = a0, a4 = a0, a5 = a0, a6 = a0, a7 = a0;
  const float* w0 = w[0];
  const float* w1 = w[1];
  const float* w2 = w[2];
  const float* w3 = w[3];
  const float* w4 = w[4];
  const float* w5 = w[5];
  const float* w6 = w[6];
  const float* w7 = w[7];
  size_t k = 0;
  for (; k + 8 <= n; k += 8) {
    const __m256 t = _mm256_load_ps(x + k);
    a0 = _mm256_fmadd_ps(_mm256_loadu_ps(w0 + k), t, a0);
    a1 = _mm256_fmadd_ps(_mm256_loadu_ps(w1 + k), t, a1);
    a2 = _mm256_fmadd_ps(_mm256_loadu_ps(w2 + k), t, a2);
    a3 = _mm256_fmadd_ps(_mm256_loadu_ps(w3 + k), t, a3);
    a4 = _mm256_fmadd_ps(_mm256_loadu_ps(w4 + k), t, a4);
    a5 = _mm256_fmadd_ps(_mm256_loadu_ps(w5 + k), t, a5);
    a6 = _mm256_fmadd_ps(_mm256_loadu_ps(w6 + k), t, a6);
    a7 = _mm256_fmadd_ps(_mm256_loadu_ps(w7 + k), t, a7);
  }
  AddSum1(a0, acc[0]);
  AddSum1(a1, acc[1]);
  AddSum1(a2, acc[2]);
  AddSum1(a3, acc[3]);
  AddSum1(a4, acc[4]);
  AddSum1(a5, acc[5]);
  AddSum1(a6, acc[6]);
  AddSum1(a7, acc[7]);
  for (int u = 0; u < 8; ++u) {
    for (size_t j = k; j < n; ++j) *acc[u] = MulAdd(w[u][j], x[j], *acc[u]);
  }
}

// Dot8x1 for eight units whose columns lie stride floats apart and whose
// sums lie side by side: the eight lane sums are reduced four units to a
// vector, in the order of AddSum1.
REDEZUR_AVX2_INLINE void Dot8x1Strided(const float* w, size_t stride, const float* x, size_t n,
                                       float* acc) {
  __m256 a0 = _mm256_setzero_ps(), a1 = a0, a2 = a0, a3 = a0, a4 = a0, a5 = a0, a6 = a0, a7 = a0;
  const float* w0 = w;
  const float* w1 = w0 + stride;
  const float* w2 = w1 + stride;
  const float* w3 = w2 + stride;
  const float* w4 = w3 + stride;
  const float* w5 = w4 + stride;
  const float* w6 = w5 + stride;
  const float* w7 = w6 + stride;
  size_t k = 0;
  for (; k + 8 <= n; k += 8) {
    const __m256 t = _mm256_loadu_ps(x + k);
    a0 = _mm256_fmadd_ps(_mm256_loadu_ps(w0 + k), t, a0);
    a1 = _mm256_fmadd_ps(_mm256_loadu_ps(w1 + k), t, a1);
    a2 = _mm256_fmadd_ps(_mm256_loadu_ps(w2 + k), t, a2);
    a3 = _mm256_fmadd_ps(_mm256_loadu_ps(w3 + k), t, a3);
    a4 = _mm256_fmadd_ps(_mm256_loadu_ps(w4 + k), t, a4);
    a5 = _mm256_fmadd_ps(_mm256_loadu_ps(w5 + k), t, a5);
    a6 = _mm256_fmadd_ps(_mm256_loadu_ps(w6 + k), t, a6);
    a7 = _mm256_fmadd_ps(_mm256_loadu_ps(w7 + k), t, a7);
  }
  AddSums4(a0, a1, a2, a3, acc);
  AddSums4(a4, a5, a6, a7, acc + 4);
  if (k < n) {
    for (int u = 0; u < 8; ++u) {
      const float* wu = w + u * stride;
      for (size_t j = k; j < n; ++j) acc[u] = MulAdd(wu[j], x[j], acc[u]);
    }
  }
}

// Dot8x1Strided for columns that all start 16 bytes past a 32-byte
// boundary, where every other load of a column would cross a cache line.
// The loads start four floats in and are aligned, so each vector holds
// lanes 4-7 of one step and lanes 0-3 of the next: the accumulators keep
// their halves swapped (lane l of the register sums what lane l ^ 4 of
// Dot8x1Strided does, in the same order) and are swapped back before the
// reduction. The first half step (elements 0-3, lanes 0-3) and the last
// (the four before the full vectors end, lanes 4-7) are half vectors.
REDEZUR_AVX2_INLINE __m256 FirstHalfStep(const float* w, __m128 x) {
  const __m128 p = _mm_fmadd_ps(_mm_load_ps(w), x, _mm_setzero_ps());
  return _mm256_insertf128_ps(_mm256_setzero_ps(), p, 1);
}

REDEZUR_AVX2_INLINE __m256 LastHalfStep(const float* w, __m128 x, __m256 a) {
  const __m128 lo = _mm_fmadd_ps(_mm_load_ps(w), x, _mm256_castps256_ps128(a));
  return _mm256_permute2f128_ps(a, _mm256_castps128_ps256(lo), 0x21);
}

REDEZUR_AVX2_INLINE void Dot8x1HalfShifted(const float* w, size_t stride, const float* x, size_t n,
                                           float* acc) {
  const size_t n8 = n / 8 * 8;
  const float* w0 = w;
  const float* w1 = w0 + stride;
  const float* w2 = w1 + stride;
  const float* w3 = w2 + stride;
  const float* w4 = w3 + stride;
  const float* w5 = w4 + stride;
  const float* w6 = w5 + stride;
  const float* w7 = w6 + stride;
  // Lanes 0-3 of the first step go in the upper half.
  const __m128 x_first = _mm_loadu_ps(x);
  __m256 a0 = FirstHalfStep(w0, x_first), a1 = FirstHalfStep(w1, x_first);
  __m256 a2 = FirstHalfStep(w2, x_first), a3 = FirstHalfStep(w3, x_first);
  __m256 a4 = FirstHalfStep(w4, x_first), a5 = FirstHalfStep(w5, x_first);
  __m256 a6 = FirstHalfStep(w6, x_first), a7 = FirstHalfStep(w7, x_first);
  size_t k = 4;
  for (; k + 8 <= n8; k += 8) {
    const __m256 t = _mm256_loadu_ps(x + k);
    a0 = _mm256_fmadd_ps(_mm256_load_ps(w0 + k), t, a0);
    a1 = _mm256_fmadd_ps(_mm256_load_ps(w1 + k), t, a1);
    a2 = _mm256_fmadd_ps(_mm256_load_ps(w2 + k), t, a2);
    a3 = _mm256_fmadd_ps(_mm256_load_ps(w3 + k), t, a3);
    a4 = _mm256_fmadd_ps(_mm256_load_ps(w4 + k), t, a4);
    a5 = _mm256_fmadd_ps(_mm256_load_ps(w5 + k), t, a5);
    a6 = _mm256_fmadd_ps(_mm256_load_ps(w6 + k), t, a6);
    a7 = _mm256_fmadd_ps(_mm256_load_ps(w7 + k), t, a7);
  }
  // Lanes 4-7 of the last step (in the lower half), then the halves back.
  const __m128 x_last = _mm_loadu_ps(x + k);
  a0 = LastHalfStep(w0 + k, x_last, a0);
  a1 = LastHalfStep(w1 + k, x_last, a1);
  a2 = LastHalfStep(w2 + k, x_last, a2);
  a3 = LastHalfStep(w3 + k, x_last, a3);
  a4 = LastHalfStep(w4 + k, x_last, a4);
  a5 = LastHalfStep(w5 + k, x_last, a5);
  a6 = LastHalfStep(w6 + k, x_last, a6);
  a7 = LastHalfStep(w7 + k, x_last, a7);
  AddSums4(a0, a1, a2, a3, acc);
  AddSums4(a4, a5, a6, a7, acc + 4);
  if (n8 < n) {
    for (int u = 0; u < 8; ++u) {
      const float* wu = w + u * stride;
      for (size_t j = n8; j < n; ++j) acc[u] = MulAdd(wu[j], x[j], acc[u]);
    }
  }
}

// Groups of eight units side by side (stride floats apart), each group
// through all chunks of the frame before the next, so that its columns
// stream in whole; the sums of group g go to acc[8 g .. 8 g + 7]. Out of
// line, so that the eight column pointers stay in registers.
__attribute__((target("avx2,fma"), noinline)) void OneFrameGroups(const float* w, size_t stride,
                                                                  const float* x, size_t k_total,
                                                                  size_t groups, float* acc) {
  const bool shifted = stride % 8 == 0 && reinterpret_cast<uintptr_t>(w) % 32 == 16;
  for (size_t g = 0; g < groups; ++g) {
    const float* wg = w + g * 8 * stride;
    for (size_t k0 = 0; k0 < k_total; k0 += kAvxChunk) {
      const size_t len = k_total - k0 < kAvxChunk ? k_total - k0 : kAvxChunk;
      // A chunk starts a multiple of 32 bytes on, so it keeps the columns'
      // placement.
      if (shifted && len >= 8) {
        Dot8x1HalfShifted(wg + k0, stride, x + k0, len, acc + 8 * g);
      } else {
        Dot8x1Strided(wg + k0, stride, x + k0, len, acc + 8 * g);
      }
    }
  }
}

REDEZUR_AVX2_INLINE void Dot1x1(const float* w, const float* x, size_t n, float* acc) {
  __m256 a = _mm256_setzero_ps();
  size_t k = 0;
  for (; k + 8 <= n; k += 8) a = _mm256_fmadd_ps(_mm256_loadu_ps(w + k), _mm256_load_ps(x + k), a);
  AddSum1(a, acc);
  for (; k < n; ++k) *acc = MulAdd(w[k], x[k], *acc);
}

REDEZUR_AVX2_INLINE void PrefetchColumn(const float* p, size_t n) {
  const char* c = reinterpret_cast<const char*>(p);
  for (size_t i = 0; i < n * sizeof(float); i += 64) _mm_prefetch(c + i, _MM_HINT_T0);
}

// acc[o][f] := sum over k of W(k, ob + o) X(k, fb + f) for one block of
// frames and units. The chunk of X is packed into an aligned stack array
// first: columns a multiple of 4 KiB apart would share the same cache sets.
REDEZUR_AVX2_INLINE void BlockProduct(const FloatMatrix& w, const FloatMatrix& x, uint64_t fb,
                                      uint64_t nf, uint64_t ob, uint64_t no,
                                      float (*acc)[kAvxFrameBlock], float (*packed)[kAvxChunk]) {
  const uint64_t k_total = w.Rows();
  for (uint64_t o = 0; o < no; ++o) {
    for (uint64_t f = 0; f < kAvxFrameBlock; ++f) acc[o][f] = 0.0f;
  }
  const float* xc[kAvxFrameBlock];
  const uint64_t nf4 = nf / 4 * 4;
  for (uint64_t k0 = 0; k0 < k_total; k0 += kAvxChunk) {
    const size_t len = static_cast<size_t>(k_total - k0 < kAvxChunk ? k_total - k0 : kAvxChunk);
    for (uint64_t f = 0; f < nf; ++f) {
      std::memcpy(packed[f], x.Col(fb + f) + k0, len * sizeof(float));
      xc[f] = packed[f];
    }
    // Every (unit, frame) pair takes its chunk from exactly one kernel, so
    // how the pairs are grouped does not change the sums.
    if (nf4 > 0) {
      uint64_t o = 0;
      for (; o + 3 <= no; o += 3) {
        const float* w0 = w.Col(ob + o) + k0;
        const float* w1 = w.Col(ob + o + 1) + k0;
        const float* w2 = w.Col(ob + o + 2) + k0;
        // The next units' columns are separate streams; asking for them now
        // hides the latency that the sequential prefetchers miss.
        for (uint64_t p = o + 3; p < o + 6 && p < no; ++p) PrefetchColumn(w.Col(ob + p) + k0, len);
        for (uint64_t f = 0; f < nf4; f += 4) {
          Dot3x4(w0, w1, w2, xc + f, len, &acc[o][f], &acc[o + 1][f], &acc[o + 2][f]);
        }
      }
      for (; o < no; ++o) {
        const float* w0 = w.Col(ob + o) + k0;
        for (uint64_t f = 0; f < nf4; f += 4) Dot1x4(w0, xc + f, len, &acc[o][f]);
      }
    }
    // The last frames (all of them below four): eight units at a time.
    for (uint64_t f = nf4; f < nf; ++f) {
      uint64_t o = 0;
      for (; o + 8 <= no; o += 8) {
        const float* wc[8];
        float* ac[8];
        for (int u = 0; u < 8; ++u) {
          wc[u] = w.Col(ob + o + u) + k0;
          ac[u] = &acc[o + u][f];
        }
        Dot8x1(wc, xc[f], len, ac);
      }
      for (; o + 3 <= no; o += 3) {
        Dot3x1(w.Col(ob + o) + k0, w.Col(ob + o + 1) + k0, w.Col(ob + o + 2) + k0, xc[f], len,
               &acc[o][f], &acc[o + 1][f], &acc[o + 2][f]);
      }
      for (; o < no; ++o) Dot1x1(w.Col(ob + o) + k0, xc[f], len, &acc[o][f]);
    }
  }
}

enum class Store { kAdd, kBeta };

// Y's column gets the sums of its units: Y + acc, or Y beta + acc in one
// rounding (beta 0 overwrites: stale non-finite values in Y cannot leak
// in). Eight units to a vector, each with the same rounding as alone.
template <Store kStore>
REDEZUR_AVX2_INLINE void StoreUnits(float* yc, const float* acc, uint64_t no, float beta) {
  const __m256 b = _mm256_set1_ps(beta);
  uint64_t o = 0;
  for (; o + 8 <= no; o += 8) {
    const __m256 a = _mm256_loadu_ps(acc + o);
    if (kStore == Store::kAdd) {
      _mm256_storeu_ps(yc + o, _mm256_add_ps(_mm256_loadu_ps(yc + o), a));
    } else if (beta == 0.0f) {
      _mm256_storeu_ps(yc + o, a);
    } else {
      _mm256_storeu_ps(yc + o, _mm256_fmadd_ps(_mm256_loadu_ps(yc + o), b, a));
    }
  }
  for (; o < no; ++o) {
    if (kStore == Store::kAdd) {
      yc[o] += acc[o];
    } else if (beta == 0.0f) {
      yc[o] = acc[o];
    } else {
      yc[o] = MulAdd(yc[o], beta, acc[o]);
    }
  }
}

// One frame (a matrix times a vector): each unit's sums in the chunks and
// the order the blocked product gives a frame, so a frame scores the same
// alone as beside others; eight units at a time, each group through all
// chunks before the next, so their columns stream in whole.
template <Store kStore>
REDEZUR_AVX2 void Avx2OneFrame(FloatMatrix& y, const FloatMatrix& w, const FloatMatrix& x,
                               float beta) {
  const uint64_t units = w.Cols();
  const uint64_t k_total = w.Rows();
  const float* xc = x.Col(0);
  alignas(32) float acc[kAvxUnitBlock];
  alignas(32) float packed[kAvxChunk];
  for (uint64_t ob = 0; ob < units; ob += kAvxUnitBlock) {
    const uint64_t no = units - ob < kAvxUnitBlock ? units - ob : kAvxUnitBlock;
    for (uint64_t o = 0; o < no; o += 8) _mm256_store_ps(acc + o, _mm256_setzero_ps());
    const uint64_t o = no / 8 * 8;
    if (o > 0) {
      OneFrameGroups(w.Col(ob), static_cast<size_t>(w.Stride()), xc, static_cast<size_t>(k_total),
                     static_cast<size_t>(o / 8), acc);
    }
    // The last units (below eight) read the frame with aligned loads, and
    // a column starts only on 16 bytes: they take each chunk from a copy.
    for (uint64_t k0 = 0; o < no && k0 < k_total; k0 += kAvxChunk) {
      const size_t len = static_cast<size_t>(k_total - k0 < kAvxChunk ? k_total - k0 : kAvxChunk);
      std::memcpy(packed, xc + k0, len * sizeof(float));
      uint64_t r = o;
      for (; r + 3 <= no; r += 3) {
        Dot3x1(w.Col(ob + r) + k0, w.Col(ob + r + 1) + k0, w.Col(ob + r + 2) + k0, packed, len,
               &acc[r], &acc[r + 1], &acc[r + 2]);
      }
      for (; r < no; ++r) Dot1x1(w.Col(ob + r) + k0, packed, len, &acc[r]);
    }
    StoreUnits<kStore>(y.Col(0) + ob, acc, no, beta);
  }
}

template <Store kStore>
REDEZUR_AVX2 void Avx2Product(FloatMatrix& y, const FloatMatrix& w, const FloatMatrix& x,
                              float beta) {
  const uint64_t units = w.Cols();
  const uint64_t frames = x.Cols();
  if (frames == 0) return;
  if (frames == 1) {
    Avx2OneFrame<kStore>(y, w, x, beta);
    return;
  }
  float acc[kAvxUnitBlock][kAvxFrameBlock];
  alignas(32) float packed[kAvxFrameBlock][kAvxChunk];
  for (uint64_t fb = 0; fb < frames; fb += kAvxFrameBlock) {
    const uint64_t nf = frames - fb < kAvxFrameBlock ? frames - fb : kAvxFrameBlock;
    for (uint64_t ob = 0; ob < units; ob += kAvxUnitBlock) {
      const uint64_t no = units - ob < kAvxUnitBlock ? units - ob : kAvxUnitBlock;
      BlockProduct(w, x, fb, nf, ob, no, acc, packed);
      for (uint64_t f = 0; f < nf; ++f) {
        float* yc = y.Col(fb + f) + ob;
        if (kStore == Store::kAdd) {
          for (uint64_t o = 0; o < no; ++o) yc[o] += acc[o][f];
        } else if (beta == 0.0f) {
          // Beta 0 overwrites: stale non-finite values in Y cannot leak in.
          for (uint64_t o = 0; o < no; ++o) yc[o] = acc[o][f];
        } else {
          for (uint64_t o = 0; o < no; ++o) yc[o] = __builtin_fmaf(yc[o], beta, acc[o][f]);
        }
      }
    }
  }
}

void Avx2FloatGemmAdd(FloatMatrix& y, const FloatMatrix& w, const FloatMatrix& x) {
  Avx2Product<Store::kAdd>(y, w, x, 1.0f);
}

void Avx2FloatGemm(FloatMatrix& y, const FloatMatrix& w, const FloatMatrix& x, float beta) {
  Avx2Product<Store::kBeta>(y, w, x, beta);
}

}  // namespace

const KernelTable* Avx2Kernels() {
  // The float products are the ones that gain; the integer and element
  // kernels stay the generic ones, so their codes are the same bits.
  static const KernelTable table = [] {
    KernelTable t = GenericKernels();
    t.name = "avx2";
    t.float_gemm_add = &Avx2FloatGemmAdd;
    t.float_gemm = &Avx2FloatGemm;
    return t;
  }();
  return &table;
}

}  // namespace xnn_kernels
}  // namespace deradudo

#else  // !defined(__x86_64__)

namespace deradudo {
namespace xnn_kernels {

const KernelTable* Avx2Kernels() { return nullptr; }

}  // namespace xnn_kernels
}  // namespace deradudo

#endif  // defined(__x86_64__)
