/*
 * Does small complex matrix algebra independently for each frequency bin, on rows that hold
 * interleaved real and imaginary floats. Loop bounds come from the cube or matrix arguments and
 * are not checked, so the other operands must be at least as large. Products go through one
 * multiply-accumulate helper, and both outer-product smoothers share one Hermitian update. The
 * rank-one update first calls the matrix-vector product and then corrects the stored inverse. No
 * state is kept between calls; scratch space comes from the caller.
 */
#include "aec/common/bin_matrix_ops.h"

#include <cmath>

#include "aec/common/reciprocal.h"

namespace redezur {
namespace {

// A group is four bins, so a row spans groups * 8 floats.
int32_t Bins(int32_t groups) { return groups * 4; }

// acc += a * b
inline void Mac(float* acc, const float* a, const float* b) {
  // Plain complex product with no conjugate; a caller that needs one must pass data already
  // conjugated.
  acc[0] += a[0] * b[0] - a[1] * b[1];
  acc[1] += a[0] * b[1] + a[1] * b[0];
}

}  // namespace

// y must not share rows with x: row 0 of y is finished before x is read again for row 1.
void bin_mat_vec(complex_matrix* y, const complex_cube* w, const complex_matrix* x) {
  for (int32_t i = 0; i < w->d0; ++i) {
    float* out = y->row[i];
    for (int32_t k = 0; k < Bins(w->groups); ++k) {
      float acc[2] = {0, 0};
      for (int32_t j = 0; j < w->d1; ++j) Mac(acc, w->row[i][j] + 2 * k, x->row[j] + 2 * k);
      out[2 * k] = acc[0];
      out[2 * k + 1] = acc[1];
    }
  }
}

// q must be distinct from a and b, because finished elements of q would otherwise be read as
// inputs for later ones.
void bin_mat_mul(complex_cube* q, const complex_cube* a, const complex_cube* b) {
  for (int32_t i = 0; i < a->d0; ++i) {
    for (int32_t j = 0; j < b->d1; ++j) {
      float* out = q->row[i][j];
      for (int32_t k = 0; k < Bins(a->groups); ++k) {
        float acc[2] = {0, 0};
        for (int32_t l = 0; l < a->d1; ++l) Mac(acc, a->row[i][l] + 2 * k, b->row[l][j] + 2 * k);
        out[2 * k] = acc[0];
        out[2 * k + 1] = acc[1];
      }
    }
  }
}

// Adds to what y already holds, so the caller clears y to start a new sum.
void bin_accumulate_dot(complex_vector* y, const complex_matrix* a, const complex_matrix* b) {
  for (int32_t j = 0; j < a->rows; ++j) {
    for (int32_t k = 0; k < Bins(a->groups); ++k)
      Mac(y->data + 2 * k, a->row[j] + 2 * k, b->row[j] + 2 * k);
  }
}

void bin_accumulate_columns(complex_matrix* y, const complex_cube* a, const complex_cube* b) {
  for (int32_t i = 0; i < a->d1; ++i) {
    for (int32_t kk = 0; kk < a->d0; ++kk) {
      for (int32_t k = 0; k < Bins(a->groups); ++k) {
        Mac(y->row[i] + 2 * k, a->row[kk][i] + 2 * k, b->row[kk][i] + 2 * k);
      }
    }
  }
}

namespace {
// P := s P + w x x^H for one bin k of an n x n cube.
inline void OuterUpdate(complex_cube* p, int32_t k, float s, float w, const complex_matrix* x) {
  int32_t n = p->d0;
  for (int32_t i = 0; i < n; ++i) {
    const float* xi = x->row[i] + 2 * k;
    float* pii = p->row[i][i] + 2 * k;
    pii[0] = s * pii[0] + w * (xi[0] * xi[0] + xi[1] * xi[1]);
    // The diagonal of a Hermitian matrix is real; forcing zero keeps rounding or stale data from
    // building up there.
    pii[1] = 0.0f;
    for (int32_t j = i + 1; j < n; ++j) {
      const float* xj = x->row[j] + 2 * k;
      float* pij = p->row[i][j] + 2 * k;
      float* pji = p->row[j][i] + 2 * k;
      // x_i conj(x_j)
      float re = xi[0] * xj[0] + xi[1] * xj[1];
      // Example: x_i = 1+2i and x_j = 3+1i give re = 3+2 = 5 and im = 6-1 = 5, which is
      // (1+2i)(3-1i).
      float im = xi[1] * xj[0] - xi[0] * xj[1];
      pij[0] = s * pij[0] + w * re;
      pij[1] = s * pij[1] + w * im;
      // The lower element is copied from the upper one, so its old value is ignored and the two
      // sides cannot drift apart.
      pji[0] = pij[0];
      pji[1] = -pij[1];
    }
  }
}
}  // namespace

void bin_smooth_outer(complex_cube* p, float alpha, float beta, const complex_matrix* x) {
  for (int32_t k = 0; k < Bins(p->groups); ++k) OuterUpdate(p, k, alpha, beta, x);
}

void bin_smooth_outer_weighted(complex_cube* p, const float_vector* s, const float_vector* w,
                               const complex_matrix* x) {
  for (int32_t k = 0; k < Bins(p->groups); ++k) OuterUpdate(p, k, s->data[k], w->data[k], x);
}

// x and y may differ and p need not be square, so every element is computed and nothing is
// mirrored.
void bin_smooth_cross(complex_cube* p, const float_vector* s, const float_vector* w,
                      const complex_matrix* x, const complex_matrix* y) {
  for (int32_t i = 0; i < p->d0; ++i) {
    for (int32_t j = 0; j < p->d1; ++j) {
      float* pij = p->row[i][j];
      const float* xi = x->row[i];
      const float* yj = y->row[j];
      for (int32_t k = 0; k < Bins(p->groups); ++k) {
        float re = xi[2 * k] * yj[2 * k] + xi[2 * k + 1] * yj[2 * k + 1];
        float im = xi[2 * k + 1] * yj[2 * k] - xi[2 * k] * yj[2 * k + 1];
        pij[2 * k] = s->data[k] * pij[2 * k] + w->data[k] * re;
        pij[2 * k + 1] = s->data[k] * pij[2 * k + 1] + w->data[k] * im;
      }
    }
  }
}

// Sherman-Morrison update: with k = A x and q = x^H A x, the new inverse is (A - c k k^H) / alpha,
// where c = beta / (alpha + beta q). It relies on A being Hermitian, since k^H stands in for x^H
// A. Order 1, with exact reciprocals: A = 0.5, x = 2, alpha = beta = 0.5 give k = 1, q = 2, c =
// 1/3 and a result of 1/3, the inverse of 0.5 * 2 + 0.5 * 4 = 3.
void bin_rank_one_inverse_update(complex_cube* a, const complex_matrix* x, float alpha, float beta,
                                 complex_matrix* kv) {
  int32_t n = a->d0;
  // Must run before the loop below, which overwrites A; kv needs storage separate from x.
  bin_mat_vec(kv, a, x);
  float inv_alpha = Reciprocal(alpha);
  for (int32_t k = 0; k < Bins(a->groups); ++k) {
    // Re(x^H A x) = Re(sum_i conj(x_i) k_i)
    float q = 0.0f;
    for (int32_t i = 0; i < n; ++i) {
      const float* xi = x->row[i] + 2 * k;
      const float* ki = kv->row[i] + 2 * k;
      q += xi[0] * ki[0] + xi[1] * ki[1];
    }
    float c = beta * Reciprocal(alpha + beta * q);
    for (int32_t i = 0; i < n; ++i) {
      const float* ki = kv->row[i] + 2 * k;
      float* aii = a->row[i][i] + 2 * k;
      aii[0] = (aii[0] - c * (ki[0] * ki[0] + ki[1] * ki[1])) * inv_alpha;
      aii[1] = 0.0f;
      for (int32_t j = i + 1; j < n; ++j) {
        const float* kj = kv->row[j] + 2 * k;
        float* aij = a->row[i][j] + 2 * k;
        float* aji = a->row[j][i] + 2 * k;
        float re = ki[0] * kj[0] + ki[1] * kj[1];
        float im = ki[1] * kj[0] - ki[0] * kj[1];
        aij[0] = (aij[0] - c * re) * inv_alpha;
        aij[1] = (aij[1] - c * im) * inv_alpha;
        aji[0] = aij[0];
        aji[1] = -aij[1];
      }
    }
  }
}

namespace {
// kExact selects true division plus the finite check; otherwise the reciprocal estimate is used
// with no check.
template <bool kExact>
void Inverse2x2(complex_cube* out, const complex_cube* p, float eps) {
  for (int32_t k = 0; k < Bins(p->groups); ++k) {
    // Only the real diagonal and the upper element are read, all before the first write, which is
    // what allows out and p to be the same cube.
    float a = p->row[0][0][2 * k] + eps;
    float d = p->row[1][1][2 * k] + eps;
    float br = p->row[0][1][2 * k];
    float bi = p->row[0][1][2 * k + 1];
    float det = a * d - (br * br + bi * bi);
    float r = kExact ? 1.0f / det : Reciprocal(det);
    float o00 = d * r, o11 = a * r, o01r = -br * r, o01i = -bi * r;
    // With a = d = 1 and b = 1 the determinant is 0 and the quotients are not finite; the bin then
    // becomes diag(1, 0), which leaves the second channel out.
    if (kExact &&
        !(std::isfinite(o00) && std::isfinite(o11) && std::isfinite(o01r) && std::isfinite(o01i))) {
      o00 = 1.0f / a;
      o11 = o01r = o01i = 0.0f;
    }
    out->row[0][0][2 * k] = o00;
    out->row[0][0][2 * k + 1] = 0.0f;
    out->row[1][1][2 * k] = o11;
    out->row[1][1][2 * k + 1] = 0.0f;
    out->row[0][1][2 * k] = o01r;
    out->row[0][1][2 * k + 1] = o01i;
    out->row[1][0][2 * k] = o01r;
    out->row[1][0][2 * k + 1] = -o01i;
  }
}
}  // namespace

void bin_inverse_2x2(complex_cube* out, const complex_cube* p, float eps) {
  Inverse2x2<false>(out, p, eps);
}
void bin_inverse_2x2_two_ref(complex_cube* out, const complex_cube* p, float eps) {
  Inverse2x2<true>(out, p, eps);
}

// Touches real parts only, so a Hermitian matrix stays Hermitian.
void bin_add_diagonal(complex_cube* p, float value) {
  for (int32_t i = 0; i < p->d0; ++i) {
    for (int32_t k = 0; k < Bins(p->groups); ++k) p->row[i][i][2 * k] += value;
  }
}

// Scales once rather than clamping: with limit 10 and factor 0.5, a trace of 30 becomes 15, still
// above the limit.
void bin_trace_limit(complex_cube* p, float limit, float factor) {
  int32_t n = p->d0;
  for (int32_t k = 0; k < Bins(p->groups); ++k) {
    if (bin_trace_at(p, k) <= limit) continue;
    for (int32_t i = 0; i < n; ++i) {
      for (int32_t j = i; j < n; ++j) {
        float* pij = p->row[i][j] + 2 * k;
        pij[0] *= factor;
        pij[1] *= factor;
        // The diagonal is skipped here because mirroring it onto itself would flip the sign of its
        // imaginary part.
        if (j != i) {
          p->row[j][i][2 * k] = pij[0];
          p->row[j][i][2 * k + 1] = -pij[1];
        }
      }
    }
  }
}

void bin_trace(float_vector* out, const complex_cube* p) {
  for (int32_t k = 0; k < Bins(p->groups); ++k) out->data[k] = bin_trace_at(p, k);
}

// k counts bins, not floats, hence the 2 * k offset to the real part.
float bin_trace_at(const complex_cube* p, int32_t k) {
  float t = 0.0f;
  for (int32_t i = 0; i < p->d0; ++i) t += p->row[i][i][2 * k];
  return t;
}

}  // namespace redezur
