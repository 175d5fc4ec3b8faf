#ifndef REDEZUR_AEC_COMMON_VECTOR_OPS_H
#define REDEZUR_AEC_COMMON_VECTOR_OPS_H

#include "aec/common/spectral_arrays.h"

namespace redezur {

// Element-wise arithmetic over whole groups of four. out may alias an input.

// Real.
void fv_add(float_vector* out, const float_vector* a, const float_vector* b);
void fv_scale(float_vector* out, const float_vector* a, float s);
void fv_mul(float_vector* out, const float_vector* a, const float_vector* b);
void fv_muladd(float_vector* out, const float_vector* a, const float_vector* b,
               const float_vector* d);                                    // a + b * d
void fv_recip_offset(float_vector* out, const float_vector* a, float q);  // 1 / (a + q)
// p + q * (r - p); with s given: r * q + p * s.
void fv_blend(float_vector* out, const float_vector* p, const float_vector* q,
              const float_vector* r, const float_vector* s);
void fv_add_mag2(float_vector* out, const float_vector* a, const float_vector* b,
                 const float_vector* d, const complex_vector* z);  // a * b + d * |z|^2
// Zeroes the padding of the last group, then adds in four lanes.
float fv_sum(float_vector* v);
// y[n] = x[n] - a x[n-1], x[-1] = prev; from the end, so y may be x. Returns x[len-1].
float pre_emphasis(float* y, const float* x, int len, float a, float prev);
// y[n] = x[n] + a y[n-1], y[-1] = prev. Returns y[len-1].
float de_emphasis(float* y, const float* x, int len, float a, float prev);

// Complex.
void cv_add(complex_vector* out, const complex_vector* a, const complex_vector* b);
void cv_sub(complex_vector* out, const complex_vector* a, const complex_vector* b);
void cv_scale(complex_vector* out, const complex_vector* a, float s);
void cm_scale(complex_matrix* m, float s);
void cc_scale(complex_cube* c, float s);
void cv_mul_real(complex_vector* out, const complex_vector* a, const float_vector* g);
void cm_mul_real(complex_matrix* m, const float_vector* g);  // every row
void cc_mul_real(complex_cube* c, const float_vector* g);    // every row
void cm_conj(complex_matrix* m);
void cm_row_mag2(float_vector* out, const complex_matrix* m, int32_t i);
float cm_row_energy(complex_matrix* m, int32_t i);

// Float matrices.
void fm_add(float_matrix* out, const float_matrix* a, const float_matrix* b);
// out[i] = dot(row i, v); with b: b[i] + dot(row i, v).
void fm_mul_vec(float_vector* out, const float_matrix* m, const float_vector* v,
                const float_vector* b);
void fm_scale_cols(float_matrix* m, const float_vector* v);  // m[i][k] *= v[k]
void fm_accumulate_products(float_vector* out, const float_matrix* a, const float_matrix* b);

}  // namespace redezur

#endif  // REDEZUR_AEC_COMMON_VECTOR_OPS_H
