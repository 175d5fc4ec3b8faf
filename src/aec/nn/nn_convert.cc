/*
 * Converts between the compact network's mantissa and exponent pairs, int32, binary32 and
 * binary16, and brings runs of such pairs to a shared exponent. Conversions into elements normally
 * push the mantissa up to the top of its 16 bits and let the exponent absorb the shift. Going to a
 * frame works the other way: the row's smallest exponent wins and the other mantissas move down to
 * it, losing low bits but never overflowing.
 */
#include "aec/nn/nn_convert.h"

#include <cstring>

namespace redezur {
namespace aec {

int32_t nn_shl32_sat(int32_t v, int s) {
  if (s <= 0) return nn_shr32(v, -s);
  // Zero has to leave before the sign test below, which would turn it into INT32_MIN.
  if (v == 0) return 0;
  if (s > 31) return v > 0 ? INT32_MAX : INT32_MIN;
  int64_t r = static_cast<int64_t>(v) * (int64_t{1} << s);
  if (r > INT32_MAX) return INT32_MAX;
  if (r < INT32_MIN) return INT32_MIN;
  return static_cast<int32_t>(r);
}

int64_t nn_shl64_sat(int64_t v, int s) {
  if (s <= 0 || v == 0) return v;
  // Comparing v with the limit shifted right detects overflow without performing the overflowing
  // shift.
  if (s > 62 || (v > 0 ? v > (INT64_MAX >> s) : v < (INT64_MIN >> s))) {
    return v > 0 ? INT64_MAX : INT64_MIN;
  }
  return static_cast<int64_t>(static_cast<uint64_t>(v) << s);
}

int nn_clrsb32(int32_t v) { return __builtin_clrsb(v); }
int nn_clrsb64(int64_t v) { return __builtin_clrsbll(static_cast<long long>(v)); }

void nn_float_to_element(float x, int16_t* m, int8_t* q) {
  uint32_t bits;
  std::memcpy(&bits, &x, 4);
  if ((bits & 0x7FFFFFFFu) == 0) {
    *m = 0;
    *q = 30;
    return;
  }
  int e = static_cast<int>((bits >> 23) & 0xFF);
  // The implicit one sits at bit 14 of the mantissa, hence 127 + 14 - e. For 1.0, e is 127, which
  // gives mantissa 16384 and exponent 14.
  int exponent = 141 - e;
  int32_t mant = static_cast<int32_t>(0x4000u | ((bits & 0x7FFFFFu) >> 9));
  if (bits & 0x80000000u) mant = -mant;
  if (exponent >= 31) {
    // From 45 up the shift is 15 or more, which takes a positive mantissa to 0 but leaves a
    // negative one at -1, so zero is written outright.
    mant = exponent >= 45 ? 0 : nn_shr32(mant, exponent - 30);
    exponent = 30;
  }
  *m = static_cast<int16_t>(mant);
  *q = static_cast<int8_t>(exponent);
}

void nn_int32_to_element(int32_t v, int a, int16_t* m, int8_t* q) {
  if (v == 0) {
    *m = 0;
    *q = static_cast<int8_t>(a + 15);
    return;
  }
  // With v = 3 and a = 0, b is 29, the top half is 24576 and the exponent 13; 24576 / 8192 is 3
  // again.
  int b = nn_clrsb32(v);
  uint32_t shifted = static_cast<uint32_t>(v) << b;
  *m = static_cast<int16_t>(static_cast<int32_t>(shifted) >> 16);
  *q = static_cast<int8_t>(a + b - 16);
}

float nn_element_to_float(int16_t m, int8_t q) {
  // m has 16 bits, so the scaled value is exact in binary32 while the
  // exponent stays in the normal range; ldexp keeps it exact elsewhere too.
  // A multiply by the power of two gives the same bits without the call.
  const int e = -static_cast<int>(q);
  if (e >= -126 && e <= 127) return static_cast<float>(m) * nn_pow2f(e);
  return __builtin_ldexpf(static_cast<float>(m), e);
}

uint16_t nn_element_to_half(int16_t m, int8_t q) {
  if (m == 0) return 0;
  uint32_t a = m < 0 ? static_cast<uint32_t>(-static_cast<int32_t>(m)) : static_cast<uint32_t>(m);
  int n = 31 - __builtin_clz(a);
  if (n > 10) {
    // Adding half of the last kept bit can carry into a new top bit, so n is found again: 4095
    // becomes 4096 and n goes from 11 to 12.
    a += 1u << (n - 11);
    n = 31 - __builtin_clz(a);
  }
  uint32_t frac = n >= 10 ? (a >> (n - 10)) : (a << (10 - n));
  frac &= 0x3FFu;
  uint32_t exponent = static_cast<uint32_t>(n - static_cast<int>(q) + 15) & 0x1Fu;
  uint32_t sign = m < 0 ? 0x8000u : 0u;
  return static_cast<uint16_t>(sign | (exponent << 10) | frac);
}

float nn_half_to_float(uint16_t h) {
  uint32_t sign = static_cast<uint32_t>(h & 0x8000u) << 16;
  uint32_t e = (h >> 10) & 0x1Fu;
  uint32_t frac = h & 0x3FFu;
  uint32_t bits;
  if (e == 0x1F) {
    bits = sign | 0x7F800000u | (frac << 13);
  } else if (e != 0) {
    bits = sign | ((e + 112) << 23) | (frac << 13);
  } else if (frac == 0) {
    bits = sign;
  } else {
    // Subnormal: normalise the fraction.
    int shift = __builtin_clz(frac) - 21;  // leading zeros within 10 bits
    frac = (frac << shift) & 0x3FFu;
    // A fraction of 1 has shift 10 and exponent field 103, which is 2^-24.
    bits = sign | (static_cast<uint32_t>(113 - shift) << 23) | (frac << 13);
  }
  float f;
  std::memcpy(&f, &bits, 4);
  return f;
}

int nn_min_exponent(const int8_t* q, int64_t n) {
  int e = n < 16 ? 31 : 127;
  for (int64_t i = 0; i < n; ++i) {
    if (q[i] < e) e = q[i];
  }
  return e;
}

void nn_align(int16_t* m, const int8_t* q, int64_t n, int e) {
  for (int64_t i = 0; i < n; ++i) {
    int d = q[i] - e;
    if (d > 0) m[i] = static_cast<int16_t>(nn_shr32(m[i], d));
  }
}

void nn_element_to_frame(int16_t* m, const int8_t* q, int64_t rows, int64_t cols,
                         int8_t* frame_exponents) {
  for (int64_t r = 0; r < rows; ++r) {
    int e = nn_min_exponent(q + r * cols, cols);
    nn_align(m + r * cols, q + r * cols, cols, e);
    frame_exponents[r] = static_cast<int8_t>(e);
  }
}

}  // namespace aec
}  // namespace redezur
