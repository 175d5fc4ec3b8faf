#include "common/engine_core/am/xnn_net/kernels/kernel_table.h"

#if defined(__x86_64__)

#include <immintrin.h>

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
      acc0[f] += w0[k] * x[f][k];
      acc1[f] += w1[k] * x[f][k];
      acc2[f] += w2[k] * x[f][k];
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
    for (int f = 0; f < 4; ++f) acc[f] += w[k] * x[f][k];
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
    *acc0 += w0[k] * x[k];
    *acc1 += w1[k] * x[k];
    *acc2 += w2[k] * x[k];
  }
}

REDEZUR_AVX2_INLINE void Dot1x1(const float* w, const float* x, size_t n, float* acc) {
  __m256 a = _mm256_setzero_ps();
  size_t k = 0;
  for (; k + 8 <= n; k += 8) a = _mm256_fmadd_ps(_mm256_loadu_ps(w + k), _mm256_load_ps(x + k), a);
  AddSum1(a, acc);
  for (; k < n; ++k) *acc += w[k] * x[k];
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
    uint64_t o = 0;
    for (; o + 3 <= no; o += 3) {
      const float* w0 = w.Col(ob + o) + k0;
      const float* w1 = w.Col(ob + o + 1) + k0;
      const float* w2 = w.Col(ob + o + 2) + k0;
      // The next units' columns are separate streams; asking for them now
      // hides the latency that the sequential prefetchers miss.
      for (uint64_t p = o + 3; p < o + 6 && p < no; ++p) PrefetchColumn(w.Col(ob + p) + k0, len);
      uint64_t f = 0;
      for (; f < nf4; f += 4) {
        Dot3x4(w0, w1, w2, xc + f, len, &acc[o][f], &acc[o + 1][f], &acc[o + 2][f]);
      }
      for (; f < nf; ++f) {
        Dot3x1(w0, w1, w2, xc[f], len, &acc[o][f], &acc[o + 1][f], &acc[o + 2][f]);
      }
    }
    for (; o < no; ++o) {
      const float* w0 = w.Col(ob + o) + k0;
      uint64_t f = 0;
      for (; f < nf4; f += 4) Dot1x4(w0, xc + f, len, &acc[o][f]);
      for (; f < nf; ++f) Dot1x1(w0, xc[f], len, &acc[o][f]);
    }
  }
}

enum class Store { kAdd, kBeta };

template <Store kStore>
REDEZUR_AVX2 void Avx2Product(FloatMatrix& y, const FloatMatrix& w, const FloatMatrix& x,
                              float beta) {
  const uint64_t units = w.Cols();
  const uint64_t frames = x.Cols();
  if (frames == 0) return;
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
