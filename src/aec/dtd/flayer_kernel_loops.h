#ifndef REDEZUR_AEC_DTD_FLAYER_KERNEL_LOOPS_H
#define REDEZUR_AEC_DTD_FLAYER_KERNEL_LOOPS_H

// The loops behind FlKernels, written once and compiled by each kernel
// file for its instruction set (they are inlined into functions that carry
// the target). Only __builtin_fmaf forms a multiply-add here, and no
// expression holds a product and a sum, so no compiler fuses one
// differently in another build.

#include <cstdint>

namespace redezur {
namespace aec {
namespace fl_loops {

#define REDEZUR_FL_INLINE __attribute__((always_inline)) inline

// U units at once: U independent chains hide the multiply-add latency.
template <int U>
REDEZUR_FL_INLINE void RowsFmaUnits(const float* const* w, const float* x, int32_t n, float* acc) {
  float a[U];
  const float* r[U];
  for (int u = 0; u < U; ++u) {
    a[u] = acc[u];
    r[u] = w[u];
  }
  for (int32_t k = 0; k < n; ++k) {
    const float xk = x[k];
    for (int u = 0; u < U; ++u) a[u] = __builtin_fmaf(r[u][k], xk, a[u]);
  }
  for (int u = 0; u < U; ++u) acc[u] = a[u];
}

REDEZUR_FL_INLINE void RowsFma(const float* const* w, int32_t units, const float* x, int32_t n,
                               float* acc) {
  int32_t j = 0;
  for (; j + 8 <= units; j += 8) RowsFmaUnits<8>(w + j, x, n, acc + j);
  if (j + 4 <= units) {
    RowsFmaUnits<4>(w + j, x, n, acc + j);
    j += 4;
  }
  if (j + 2 <= units) {
    RowsFmaUnits<2>(w + j, x, n, acc + j);
    j += 2;
  }
  if (j < units) RowsFmaUnits<1>(w + j, x, n, acc + j);
}

REDEZUR_FL_INLINE void ElementwiseFma(const float* a, const float* b, int32_t n, float* y) {
  for (int32_t d = 0; d < n; ++d) y[d] = __builtin_fmaf(a[d], b[d], y[d]);
}

REDEZUR_FL_INLINE void ScaledFma(float a, const float* b, int32_t n, float* y) {
  for (int32_t d = 0; d < n; ++d) y[d] = __builtin_fmaf(a, b[d], y[d]);
}

// v = b0 x[n] + b1 x[n-1] + b2 x[n-2] + b3 x[n-3] and w = a1 y[n-1] +
// a2 y[n-2] + a3 y[n-3], each as one product and then multiply-adds in that
// order; y[n] = v - w. The rows are independent recursions that share the
// ring positions, so they run side by side, four at most.
template <int R>
REDEZUR_FL_INLINE void Hpf3Rows(const float* b, const float* a, float* const* xh, float* const* yh,
                                const float* const* in, float* const* out, int32_t n, int32_t* qp,
                                int32_t* pp) {
  int32_t q = *qp;
  int32_t p = *pp;
  for (int32_t i = 0; i < n; ++i) {
    const int32_t q1 = (q + 3) & 3, q2 = (q + 2) & 3, q3 = (q + 1) & 3;
    const int32_t p1 = (p + 2) % 3, p2 = (p + 1) % 3;
    for (int c = 0; c < R; ++c) {
      float* x = xh[c];
      float* y = yh[c];
      x[q] = in[c][i];
      float v = b[0] * x[q];
      v = __builtin_fmaf(b[1], x[q1], v);
      v = __builtin_fmaf(b[2], x[q2], v);
      v = __builtin_fmaf(b[3], x[q3], v);
      float u = a[0] * y[p1];
      u = __builtin_fmaf(a[1], y[p2], u);
      u = __builtin_fmaf(a[2], y[p], u);
      const float r = v - u;
      out[c][i] = r;
      y[p] = r;
    }
    q = (q + 1) & 3;
    p = (p + 1) % 3;
  }
  *qp = q;
  *pp = p;
}

REDEZUR_FL_INLINE void Hpf3(const float* b, const float* a, float* const* xh, float* const* yh,
                            const float* const* in, float* const* out, int32_t rows, int32_t n,
                            int32_t* in_pos, int32_t* out_pos) {
  // Each group of rows starts from the saved positions; all end at the same.
  int32_t q = *in_pos, p = *out_pos;
  for (int32_t c = 0; c < rows;) {
    q = *in_pos;
    p = *out_pos;
    const int32_t left = rows - c;
    if (left >= 4) {
      Hpf3Rows<4>(b, a, xh + c, yh + c, in + c, out + c, n, &q, &p);
      c += 4;
    } else if (left >= 2) {
      Hpf3Rows<2>(b, a, xh + c, yh + c, in + c, out + c, n, &q, &p);
      c += 2;
    } else {
      Hpf3Rows<1>(b, a, xh + c, yh + c, in + c, out + c, n, &q, &p);
      c += 1;
    }
  }
  *in_pos = q;
  *out_pos = p;
}

#undef REDEZUR_FL_INLINE

}  // namespace fl_loops
}  // namespace aec
}  // namespace redezur

#endif  // REDEZUR_AEC_DTD_FLAYER_KERNEL_LOOPS_H
