#include "aec/common/reciprocal.h"

#include <cmath>
#include <cstring>

#if defined(__ARM_NEON)
#include <arm_neon.h>
#endif

namespace redezur {
namespace {

uint32_t Bits(float f) {
  uint32_t u;
  std::memcpy(&u, &f, sizeof(u));
  return u;
}

float FromBits(uint32_t u) {
  float f;
  std::memcpy(&f, &u, sizeof(f));
  return f;
}

// 9-bit estimate of 1/a for a in [256, 512), a scaled mantissa.
constexpr uint32_t RecipEstimate9(uint32_t a) {
  a = a * 2 + 1;
  uint32_t b = (1u << 19) / a;
  return (b + 1) / 2;
}

// The estimate's low eight bits for each of the 256 scaled mantissas: one
// lookup instead of a division per call.
struct EstimateTable {
  uint8_t bits[256];
  constexpr EstimateTable() : bits() {
    for (uint32_t i = 0; i < 256; ++i) bits[i] = static_cast<uint8_t>(RecipEstimate9(0x100u | i));
  }
};
constexpr EstimateTable kEstimates;

}  // namespace

// Software form of the estimate instruction (round to nearest, no flush to zero).
float PortableReciprocalEstimate(float d) {
  uint32_t u = Bits(d);
  uint32_t sign = u & 0x80000000u;
  uint32_t exp = (u >> 23) & 0xffu;
  uint32_t frac = u & 0x7fffffu;
  // A normal input whose reciprocal is normal too: the common case.
  if (exp - 1u < 252u) {
    return FromBits(sign | ((253u - exp) << 23) |
                    (static_cast<uint32_t>(kEstimates.bits[frac >> 15]) << 15));
  }
  if (exp == 0xff) {
    if (frac != 0) return FromBits(u | 0x00400000u);  // quiet NaN
    return FromBits(sign);                            // 1/inf = 0
  }
  if (exp == 0 && frac == 0) return FromBits(sign | 0x7f800000u);
  if (std::fabs(d) < 0x1p-128f) return FromBits(sign | 0x7f800000u);  // overflows
  int e = static_cast<int>(exp);
  if (e == 0) {
    if ((frac & 0x400000u) == 0) {
      e = -1;
      frac = (frac << 2) & 0x7fffffu;
    } else {
      frac = (frac << 1) & 0x7fffffu;
    }
  }
  uint32_t scaled = 0x100u | (frac >> 15);
  int result_exp = 253 - e;
  uint32_t estimate = RecipEstimate9(scaled);
  uint32_t out_frac = (estimate & 0xffu) << 15;
  if (result_exp == 0) {
    out_frac = 0x400000u | (out_frac >> 1);
  } else if (result_exp == -1) {
    out_frac = 0x200000u | (out_frac >> 2);
    result_exp = 0;
  }
  return FromBits(sign | (static_cast<uint32_t>(result_exp) << 23) | out_frac);
}

namespace {

// 2 - a * b with one rounding; infinity times zero gives 2.
float PortableStep(float a, float b) {
  if ((std::isinf(a) && b == 0.0f) || (a == 0.0f && std::isinf(b))) return 2.0f;
  return std::fma(-a, b, 2.0f);
}

}  // namespace

float PortableReciprocal(float d) {
  float e = PortableReciprocalEstimate(d);
  return e * PortableStep(d, e);
}

#if defined(__ARM_NEON)
float ReciprocalEstimate(float d) { return vrecpes_f32(d); }
float Reciprocal(float d) {
  float e = vrecpes_f32(d);
  return e * vrecpss_f32(d, e);
}
void Reciprocal4(const float* in, float* out) {
  float32x4_t d = vld1q_f32(in);
  float32x4_t e = vrecpeq_f32(d);
  vst1q_f32(out, vmulq_f32(e, vrecpsq_f32(d, e)));
}
#else
float ReciprocalEstimate(float d) { return PortableReciprocalEstimate(d); }
float Reciprocal(float d) { return PortableReciprocal(d); }
void Reciprocal4(const float* in, float* out) {
  for (int i = 0; i < 4; ++i) out[i] = Reciprocal(in[i]);
}
#endif

}  // namespace redezur
