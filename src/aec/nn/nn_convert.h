#ifndef REDEZUR_AEC_NN_NN_CONVERT_H
#define REDEZUR_AEC_NN_NN_CONVERT_H

#include <cstdint>

namespace redezur {
namespace aec {

// Number formats of the compact network. An element is an int16 mantissa m
// with an int8 exponent q, value m * 2^-q; a frame shares one exponent over
// a row of mantissas.

// Shifts that stay defined for any count: right shifts past the width give
// the sign, left shifts wrap modulo 2^32 (or saturate where named so).
inline int32_t nn_shr32(int32_t v, int s) {
  if (s <= 0) return v;
  return v >> (s > 31 ? 31 : s);
}
inline int64_t nn_shr64(int64_t v, int s) {
  if (s <= 0) return v;
  return v >> (s > 63 ? 63 : s);
}
inline int32_t nn_shl32_wrap(int32_t v, int s) {
  if (s <= 0) return v;
  if (s > 31) return 0;
  return static_cast<int32_t>(static_cast<uint32_t>(v) << s);
}
// v * 2^s, for either sign of s, saturated to the int32 range.
int32_t nn_shl32_sat(int32_t v, int s);
// v * 2^s for s >= 0, saturated to the int64 range.
int64_t nn_shl64_sat(int64_t v, int s);
// Number of redundant sign bits (0 for the most negative value).
int nn_clrsb32(int32_t v);
int nn_clrsb64(int64_t v);

// 2^e, exact, for e from -126 to 127 (the normal binary32 powers of two).
// v * nn_pow2f(e) is then v * 2^e rounded once: the bits of ldexpf(v, e).
inline float nn_pow2f(int e) {
  const uint32_t bits = static_cast<uint32_t>(e + 127) << 23;
  float p;
  __builtin_memcpy(&p, &bits, 4);
  return p;
}

// Truncates to 15 significant bits; exponent at most 30 (0 gives (0, 30)).
void nn_float_to_element(float x, int16_t* m, int8_t* q);
// v with a fractional bits to the top 16 bits after the redundant sign bits.
void nn_int32_to_element(int32_t v, int a, int16_t* m, int8_t* q);
float nn_element_to_float(int16_t m, int8_t q);
// Rounds to 11 significant bits (ties away from zero); no range checks.
uint16_t nn_element_to_half(int16_t m, int8_t q);
float nn_half_to_float(uint16_t h);

// Smallest exponent of a run; runs shorter than 16 also count 31.
int nn_min_exponent(const int8_t* q, int64_t n);
// Aligns every row to its smallest exponent, in place; exponents of the rows
// go to frame_exponents.
void nn_element_to_frame(int16_t* m, const int8_t* q, int64_t rows, int64_t cols,
                         int8_t* frame_exponents);
// Aligns a run to exponent e (e no larger than any q): m >>= q - e.
void nn_align(int16_t* m, const int8_t* q, int64_t n, int e);

}  // namespace aec
}  // namespace redezur

#endif  // REDEZUR_AEC_NN_NN_CONVERT_H
