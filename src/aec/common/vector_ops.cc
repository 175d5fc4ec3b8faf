/*
 * Does plain arithmetic on real and complex vectors, matrices and cubes stored in groups of four
 * elements. Element-wise loops run over whole groups, so they also compute whatever sits in the
 * padding behind the last real element. Code that reduces a row to one number must therefore keep
 * the padding out, by zeroing it first or by stopping at len. Sizes are not compared: the first
 * input, or the matrix or cube, sets the loop length, and the other operands need at least as many
 * groups.
 */
#include "aec/common/vector_ops.h"

#include "aec/common/reciprocal.h"

namespace redezur {
namespace {

int32_t Floats(const float_vector* v) { return v->groups * 4; }
// A complex element is two adjacent floats, real then imaginary, so two groups are 16 floats here
// against 8 for a real vector.
int32_t Floats(const complex_vector* v) { return v->groups * 8; }

// Four lanes, then pairwise.
float LaneSum(const float* p, int32_t floats) {
  // Rounding depends on the order of addition; fm_mul_vec and cm_row_energy add their lanes in
  // this same order. floats must be a multiple of four, or the last round reads past the end.
  float lane[4] = {0, 0, 0, 0};
  for (int32_t k = 0; k < floats; k += 4) {
    for (int l = 0; l < 4; ++l) lane[l] += p[k + l];
  }
  return (lane[0] + lane[2]) + (lane[1] + lane[3]);
}

}  // namespace

void fv_add(float_vector* out, const float_vector* a, const float_vector* b) {
  for (int32_t k = 0; k < Floats(a); ++k) out->data[k] = a->data[k] + b->data[k];
}
void fv_scale(float_vector* out, const float_vector* a, float s) {
  for (int32_t k = 0; k < Floats(a); ++k) out->data[k] = a->data[k] * s;
}
void fv_mul(float_vector* out, const float_vector* a, const float_vector* b) {
  for (int32_t k = 0; k < Floats(a); ++k) out->data[k] = a->data[k] * b->data[k];
}
void fv_muladd(float_vector* out, const float_vector* a, const float_vector* b,
               const float_vector* d) {
  for (int32_t k = 0; k < Floats(a); ++k) out->data[k] = a->data[k] + b->data[k] * d->data[k];
}
void fv_recip_offset(float_vector* out, const float_vector* a, float q) {
  float sum[4];
  for (int32_t k = 0; k < Floats(a); k += 4) {
    for (int l = 0; l < 4; ++l) sum[l] = a->data[k + l] + q;
    Reciprocal4(sum, out->data + k);
  }
}
void fv_blend(float_vector* out, const float_vector* p, const float_vector* q,
              const float_vector* r, const float_vector* s) {
  for (int32_t k = 0; k < Floats(p); ++k) {
    // With q = 0.25, p = 8 and r = 4 the first form gives 8 + 0.25 * (4 - 8) = 7. In the second, q
    // and s need not add up to one.
    out->data[k] = s == nullptr ? p->data[k] + q->data[k] * (r->data[k] - p->data[k])
                                : r->data[k] * q->data[k] + p->data[k] * s->data[k];
  }
}
void fv_add_mag2(float_vector* out, const float_vector* a, const float_vector* b,
                 const float_vector* d, const complex_vector* z) {
  for (int32_t k = 0; k < Floats(a); ++k) {
    float re = z->data[2 * k];
    float im = z->data[2 * k + 1];
    out->data[k] = a->data[k] * b->data[k] + d->data[k] * (re * re + im * im);
  }
}
float fv_sum(float_vector* v) {
  // Earlier element-wise calls can leave non-zero padding; fv_recip_offset, for instance, turns a
  // zero there into about 1 / q. Clearing it writes to v, and a negative len counts as zero.
  for (int32_t k = v->len < 0 ? 0 : v->len; k < Floats(v); ++k) v->data[k] = 0.0f;
  return LaneSum(v->data, Floats(v));
}

float pre_emphasis(float* y, const float* x, int len, float a, float prev) {
  if (len < 1) return prev;
  // Read first: when y is x, the loop overwrites this sample, which the next call needs as prev.
  float last = x[len - 1];
  for (int n = len - 1; n > 0; --n) y[n] = x[n] - a * x[n - 1];
  y[0] = x[0] - a * prev;
  return last;
}

// Undoes pre_emphasis when a and the starting state match: with a = 0.9 and prev = 0, pre_emphasis
// turns 10, 20 into 10, 11, and this turns them back into 10, 11 + 9 = 20. The state carried on is
// the output, not the input.
float de_emphasis(float* y, const float* x, int len, float a, float prev) {
  for (int n = 0; n < len; ++n) {
    prev = x[n] + a * prev;
    y[n] = prev;
  }
  return prev;
}

void cv_add(complex_vector* out, const complex_vector* a, const complex_vector* b) {
  for (int32_t k = 0; k < Floats(a); ++k) out->data[k] = a->data[k] + b->data[k];
}
void cv_sub(complex_vector* out, const complex_vector* a, const complex_vector* b) {
  for (int32_t k = 0; k < Floats(a); ++k) out->data[k] = a->data[k] - b->data[k];
}
void cv_scale(complex_vector* out, const complex_vector* a, float s) {
  for (int32_t k = 0; k < Floats(a); ++k) out->data[k] = a->data[k] * s;
}
void cm_scale(complex_matrix* m, float s) {
  for (int32_t i = 0; i < m->rows; ++i) {
    for (int32_t k = 0; k < m->groups * 8; ++k) m->row[i][k] *= s;
  }
}
void cc_scale(complex_cube* c, float s) {
  for (int32_t i = 0; i < c->d0; ++i) {
    for (int32_t j = 0; j < c->d1; ++j) {
      for (int32_t k = 0; k < c->groups * 8; ++k) c->row[i][j][k] *= s;
    }
  }
}
namespace {
void MulRealRow(float* row, const float* g, int32_t groups) {
  for (int32_t k = 0; k < groups * 4; ++k) {
    row[2 * k] *= g[k];
    row[2 * k + 1] *= g[k];
  }
}
}  // namespace
void cv_mul_real(complex_vector* out, const complex_vector* a, const float_vector* g) {
  for (int32_t k = 0; k < a->groups * 4; ++k) {
    out->data[2 * k] = a->data[2 * k] * g->data[k];
    out->data[2 * k + 1] = a->data[2 * k + 1] * g->data[k];
  }
}
void cm_mul_real(complex_matrix* m, const float_vector* g) {
  for (int32_t i = 0; i < m->rows; ++i) MulRealRow(m->row[i], g->data, m->groups);
}
void cc_mul_real(complex_cube* c, const float_vector* g) {
  for (int32_t i = 0; i < c->d0; ++i) {
    for (int32_t j = 0; j < c->d1; ++j) MulRealRow(c->row[i][j], g->data, c->groups);
  }
}
void cm_conj(complex_matrix* m) {
  for (int32_t i = 0; i < m->rows; ++i) {
    for (int32_t k = 0; k < m->groups * 4; ++k) m->row[i][2 * k + 1] = -m->row[i][2 * k + 1];
  }
}
void cm_row_mag2(float_vector* out, const complex_matrix* m, int32_t i) {
  const float* r = m->row[i];
  for (int32_t k = 0; k < m->groups * 4; ++k) {
    out->data[k] = r[2 * k] * r[2 * k] + r[2 * k + 1] * r[2 * k + 1];
  }
}
float cm_row_energy(complex_matrix* m, int32_t i) {
  float* r = m->row[i];
  // Clears the padding as fv_sum does, so the call changes m although it only reports a sum.
  for (int32_t k = m->len < 0 ? 0 : m->len; k < m->groups * 4; ++k) r[2 * k] = r[2 * k + 1] = 0.0f;
  float lane[4] = {0, 0, 0, 0};
  for (int32_t k = 0; k < m->groups * 4; k += 4) {
    for (int l = 0; l < 4; ++l) {
      float re = r[2 * (k + l)];
      float im = r[2 * (k + l) + 1];
      lane[l] += re * re + im * im;
    }
  }
  return (lane[0] + lane[2]) + (lane[1] + lane[3]);
}

void fm_add(float_matrix* out, const float_matrix* a, const float_matrix* b) {
  for (int32_t i = 0; i < a->rows; ++i) {
    for (int32_t k = 0; k < a->groups * 4; ++k) out->row[i][k] = a->row[i][k] + b->row[i][k];
  }
}
void fm_mul_vec(float_vector* out, const float_matrix* m, const float_vector* v,
                const float_vector* b) {
  for (int32_t i = 0; i < m->rows; ++i) {
    float lane[4] = {0, 0, 0, 0};
    // Stops at len, so padding in m or v never enters the dot product. out may be b but not v,
    // whose elements later rows still read.
    for (int32_t k = 0; k < m->len; ++k) lane[k & 3] += m->row[i][k] * v->data[k];
    float dot = (lane[0] + lane[2]) + (lane[1] + lane[3]);
    out->data[i] = b == nullptr ? dot : b->data[i] + dot;
  }
}
void fm_scale_cols(float_matrix* m, const float_vector* v) {
  for (int32_t i = 0; i < m->rows; ++i) {
    for (int32_t k = 0; k < m->groups * 4; ++k) m->row[i][k] *= v->data[k];
  }
}
void fm_accumulate_products(float_vector* out, const float_matrix* a, const float_matrix* b) {
  for (int32_t i = 0; i < a->rows; ++i) {
    // Adds onto what out already holds, so the caller clears it before a new sum.
    for (int32_t k = 0; k < a->groups * 4; ++k) out->data[k] += a->row[i][k] * b->row[i][k];
  }
}

}  // namespace redezur
