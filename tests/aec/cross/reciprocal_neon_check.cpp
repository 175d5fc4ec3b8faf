// Built for aarch64 and run under qemu by run_reciprocal_check.sh: the
// software reciprocal estimate and Newton step must give the instructions'
// bits for every input tried.
#include <arm_neon.h>

#include <cstdint>
#include <cstdio>
#include <cstring>

#include "aec/common/reciprocal.h"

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

bool Same(float a, float b) {
  if (a != a && b != b) return true;  // any NaN against any NaN
  return Bits(a) == Bits(b);
}

}  // namespace

int main() {
  long checked = 0, bad = 0;
  auto check = [&](uint32_t u) {
    float d = FromBits(u);
    float hw_est = vrecpes_f32(d);
    float hw = hw_est * vrecpss_f32(d, hw_est);
    float sw_est = redezur::PortableReciprocalEstimate(d);
    float sw = redezur::PortableReciprocal(d);
    ++checked;
    if (!Same(hw_est, sw_est) || !Same(hw, sw)) {
      if (++bad <= 10) {
        std::printf("mismatch d=%08x est hw %08x sw %08x, recip hw %08x sw %08x\n", u, Bits(hw_est),
                    Bits(sw_est), Bits(hw), Bits(sw));
      }
    }
  };
  // Every mantissa top 12 bits for every exponent and both signs, plus a
  // stride over all bit patterns.
  for (uint32_t sign = 0; sign < 2; ++sign) {
    for (uint32_t exp = 0; exp < 256; ++exp) {
      for (uint32_t m = 0; m < 4096; ++m) {
        check((sign << 31) | (exp << 23) | (m << 11) | (m & 0x7ffu));
      }
    }
  }
  for (uint64_t u = 0; u <= 0xffffffffull; u += 65537) check(static_cast<uint32_t>(u));
  // Lanes of the four-wide form.
  float in[4] = {1.0f, 3.0f, 1e-20f, 12345.678f}, out[4];
  redezur::Reciprocal4(in, out);
  for (int i = 0; i < 4; ++i) {
    ++checked;
    if (!Same(out[i], redezur::PortableReciprocal(in[i]))) ++bad;
  }
  std::printf("reciprocal check: %ld inputs, %ld mismatches\n", checked, bad);
  return bad == 0 && checked > 0 ? 0 : 1;
}
