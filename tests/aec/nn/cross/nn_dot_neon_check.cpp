// Checks the Advanced SIMD dot product of the compact network kernels
// against the portable one on an aarch64 build (run_nn_dot_check.sh builds it
// with the cross compiler and runs it under qemu-user). Exit status 0 when every
// case agrees.
#include <cstdint>
#include <cstdio>
#include <vector>

#include "aec/nn/nn_kernels.h"

int main() {
  using redezur::aec::nn_dot_int8;
  using redezur::aec::nn_dot_int8_portable;
#if !defined(__ARM_NEON)
  std::printf("nn_dot_check: built without Advanced SIMD; nothing to compare\n");
#endif
  uint32_t r = 12345;
  auto next = [&r] {
    r = r * 1664525u + 1013904223u;
    return r >> 8;
  };
  int failures = 0, cases = 0;
  for (int64_t n : {0, 1, 15, 16, 17, 31, 255, 256, 257, 1000, 2047, 4096}) {
    for (int pattern = 0; pattern < 3; ++pattern) {
      std::vector<int8_t> w(static_cast<size_t>(n));
      std::vector<int16_t> x(static_cast<size_t>(n));
      for (int64_t k = 0; k < n; ++k) {
        if (pattern == 0) {  // extremes of one sign
          w[k] = -128;
          x[k] = -32768;
        } else if (pattern == 1) {  // extremes of mixed signs
          w[k] = (k & 1) ? 127 : -128;
          x[k] = (k % 3) ? 32767 : -32768;
        } else {
          w[k] = static_cast<int8_t>(next());
          x[k] = static_cast<int16_t>(next());
        }
      }
      const int64_t a = nn_dot_int8(w.data(), x.data(), n);
      const int64_t b = nn_dot_int8_portable(w.data(), x.data(), n);
      ++cases;
      if (a != b) {
        ++failures;
        std::printf("n=%lld pattern=%d: simd %lld portable %lld\n", static_cast<long long>(n),
                    pattern, static_cast<long long>(a), static_cast<long long>(b));
      }
    }
  }
  std::printf("nn_dot_check: %d of %d cases agree\n", cases - failures, cases);
  return failures == 0 ? 0 : 1;
}
