#ifndef REDEZUR_AEC_COMMON_BIN_MATRIX_OPS_H
#define REDEZUR_AEC_COMMON_BIN_MATRIX_OPS_H

#include "aec/common/spectral_arrays.h"

namespace redezur {

// Per-bin matrix algebra: a cube [row][col] holds one small matrix per bin
// (element k of every row), a complex matrix one small vector per bin (row i
// = entry i). Hermitian results are written on both sides of the diagonal
// with real diagonals.

// y_i = sum_j W[i][j] x_j.
void bin_mat_vec(complex_matrix* y, const complex_cube* w, const complex_matrix* x);
// Q = A B.
void bin_mat_mul(complex_cube* q, const complex_cube* a, const complex_cube* b);
// y += sum_j a_j b_j.
void bin_accumulate_dot(complex_vector* y, const complex_matrix* a, const complex_matrix* b);
// y_i += sum_k A[k][i] B[k][i].
void bin_accumulate_columns(complex_matrix* y, const complex_cube* a, const complex_cube* b);
// P := alpha P + beta x x^H.
void bin_smooth_outer(complex_cube* p, float alpha, float beta, const complex_matrix* x);
// P := s P + w x x^H with per-bin weights.
void bin_smooth_outer_weighted(complex_cube* p, const float_vector* s, const float_vector* w,
                               const complex_matrix* x);
// P[i][j] := s P[i][j] + w x_i conj(y_j).
void bin_smooth_cross(complex_cube* p, const float_vector* s, const float_vector* w,
                      const complex_matrix* x, const complex_matrix* y);
// A := inverse of (alpha R + beta x x^H) given A = R^-1; k is scratch of A's
// order in rows.
void bin_rank_one_inverse_update(complex_cube* a, const complex_matrix* x, float alpha, float beta,
                                 complex_matrix* k);
// out := (P + eps I)^-1 by the closed form, divided through the reciprocal
// estimate. out may be P.
void bin_inverse_2x2(complex_cube* out, const complex_cube* p, float eps);
// The same with an exact division; where the result is not finite it becomes
// diag(1 / (p00 + eps), 0).
void bin_inverse_2x2_two_ref(complex_cube* out, const complex_cube* p, float eps);
void bin_add_diagonal(complex_cube* p, float value);
// Bins whose trace exceeds limit: the whole matrix times factor, lower
// triangle rewritten from the upper.
void bin_trace_limit(complex_cube* p, float limit, float factor);
void bin_trace(float_vector* out, const complex_cube* p);  // real part of the trace
float bin_trace_at(const complex_cube* p, int32_t k);

}  // namespace redezur

#endif  // REDEZUR_AEC_COMMON_BIN_MATRIX_OPS_H
