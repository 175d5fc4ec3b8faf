#ifndef REDEZUR_AEC_NN_NN_KERNELS_H
#define REDEZUR_AEC_NN_NN_KERNELS_H

#include <cstdint>

namespace redezur {
namespace aec {

// Exact sum of w[k] * x[k]: Advanced SIMD where built for it, otherwise
// the portable path (always built, so the two can be compared).
int64_t nn_dot_int8(const int8_t* w, const int16_t* x, int64_t n);
int64_t nn_dot_int8_portable(const int8_t* w, const int16_t* x, int64_t n);

// Fixed-point affine (types 0, 3, 6): x in frame format (rows of in
// mantissas, one exponent per row), int8 weights with a shift per output
// unit, int32 biases (null for type 3). Writes elements.
void nn_affine_fixed(int32_t type, int64_t rows, int64_t in, int64_t out, const int16_t* x,
                     const int8_t* frame_exponents, const uint8_t* weights, const uint8_t* biases,
                     const int8_t* shifts, int16_t* y, int8_t* y_exponents);

// Fixed-point affine with sigmoid (type 9), 32-bit sums.
void nn_affine_fixed_sigmoid(int64_t rows, int64_t in, int64_t out, const int16_t* x,
                             const int8_t* frame_exponents, const uint8_t* weights,
                             const uint8_t* biases, const int8_t* shifts, int16_t* y,
                             int8_t* y_exponents);

// The activation of a float or half affine type on its sums, in place:
// ReLU (a NaN becomes 0) for 7 and 8, sigmoid for 10 and 11.
void nn_affine_float_activate(int32_t type, float* y, int64_t n);

// Float and half affine (types 1, 2, 4, 5, 7, 8, 10, 11), one scalar chain of
// fused multiply-adds per output unit. x is binary32 for float types and
// binary16 bit patterns for half types; y is binary32. The layers run the
// packed kernels of nn_float_kernels.h, which give the same bits.
void nn_affine_float(int32_t type, int64_t rows, int64_t in, int64_t out, const void* x,
                     const uint8_t* weights, const uint8_t* biases, float* y);

// One element of a skip add: aligns to the smaller exponent and drops one
// bit when the sum leaves 16 bits.
void nn_skip_add(int16_t m1, int8_t q1, int16_t m2, int8_t q2, int16_t* m, int8_t* q);

// One element of a vector subtract: (m, q) minus v at exponent s.
void nn_vector_subtract(int16_t m, int8_t q, int16_t v, int s, int16_t* out_m, int8_t* out_q);

}  // namespace aec
}  // namespace redezur

#endif  // REDEZUR_AEC_NN_NN_KERNELS_H
