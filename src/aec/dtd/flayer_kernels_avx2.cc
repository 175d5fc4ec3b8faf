#include "aec/dtd/flayer_kernels.h"

#if defined(__x86_64__)

#include <immintrin.h>

#include "aec/dtd/flayer_kernel_loops.h"

// Built with the baseline flags: only the functions marked here use AVX2 and
// FMA (the shared loops are inlined into them), and the table is handed out
// only after the CPU check.
#define REDEZUR_FL_AVX2 __attribute__((target("avx2,fma")))

namespace redezur {
namespace aec {
namespace {

REDEZUR_FL_AVX2 void Avx2RowsFma(const float* const* w, int32_t units, const float* x, int32_t n,
                                 float* acc) {
  fl_loops::RowsFma(w, units, x, n, acc);
}

// Eight independent elements per vector step; the tail one by one.
REDEZUR_FL_AVX2 void Avx2ElementwiseFma(const float* a, const float* b, int32_t n, float* y) {
  int32_t d = 0;
  for (; d + 8 <= n; d += 8) {
    const __m256 r =
        _mm256_fmadd_ps(_mm256_loadu_ps(a + d), _mm256_loadu_ps(b + d), _mm256_loadu_ps(y + d));
    _mm256_storeu_ps(y + d, r);
  }
  fl_loops::ElementwiseFma(a + d, b + d, n - d, y + d);
}

REDEZUR_FL_AVX2 void Avx2ScaledFma(float a, const float* b, int32_t n, float* y) {
  const __m256 av = _mm256_set1_ps(a);
  int32_t d = 0;
  for (; d + 8 <= n; d += 8) {
    _mm256_storeu_ps(y + d, _mm256_fmadd_ps(av, _mm256_loadu_ps(b + d), _mm256_loadu_ps(y + d)));
  }
  fl_loops::ScaledFma(a, b + d, n - d, y + d);
}

REDEZUR_FL_AVX2 void Avx2Hpf3(const float* b, const float* a, float* const* in_history,
                              float* const* out_history, const float* const* in, float* const* out,
                              int32_t rows, int32_t n, int32_t* in_pos, int32_t* out_pos) {
  fl_loops::Hpf3(b, a, in_history, out_history, in, out, rows, n, in_pos, out_pos);
}

}  // namespace

const FlKernels* fl_avx2_kernels() {
  static const FlKernels table = {"avx2", &Avx2RowsFma, &Avx2ElementwiseFma, &Avx2ScaledFma,
                                  &Avx2Hpf3};
  return &table;
}

}  // namespace aec
}  // namespace redezur

#else  // !defined(__x86_64__)

namespace redezur {
namespace aec {

const FlKernels* fl_avx2_kernels() { return nullptr; }

}  // namespace aec
}  // namespace redezur

#endif  // defined(__x86_64__)
