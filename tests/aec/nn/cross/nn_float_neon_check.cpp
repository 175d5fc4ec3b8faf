// Checks the Advanced SIMD float-layer sums of the compact network against
// the generic ones (one std::fma chain per unit in input order) bit for bit
// on an aarch64 build: run_nn_float_check.sh builds it with the cross
// compiler and runs it under qemu-user. Exit status 0 when every case
// agrees.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "aec/nn/nn_float_kernels.h"

namespace {

uint32_t state = 2024;
uint32_t Next() { return state = state * 1664525u + 1013904223u; }

// Binary32 values of both signs with magnitudes 2^-12 .. 2^13: sums of
// their products lose different bits in a different order.
float Wide() {
  const uint32_t sign = (Next() >> 31) << 31;
  const uint32_t exponent = 115u + (Next() >> 8) % 25u;
  const uint32_t bits = sign | (exponent << 23) | (Next() >> 9);
  float f;
  std::memcpy(&f, &bits, 4);
  return f;
}

}  // namespace

int main() {
  using redezur::aec::kNnPackLanes;
  using redezur::aec::nn_packed_layer;
  using redezur::aec::NnFloatKernels;
  const NnFloatKernels* neon = redezur::aec::nn_neon_float_kernels();
  if (neon == nullptr) {
    std::printf("nn_float_check: built without Advanced SIMD; nothing to compare\n");
    return 1;
  }
  if (&redezur::aec::nn_native_float_kernels() != neon) {
    std::printf("nn_float_check: the native choice is %s, not the Advanced SIMD set\n",
                redezur::aec::nn_native_float_kernels().name);
    return 1;
  }
  const NnFloatKernels& generic = redezur::aec::nn_generic_float_kernels();
  struct Shape {
    int64_t rows, in, out;
  };
  // Partial groups of eight units, one and several rows, short and long sums.
  const Shape shapes[] = {{1, 1, 1},    {1, 7, 9},   {1, 80, 321}, {1, 240, 321},
                          {3, 33, 64},  {2, 5, 65},  {1, 16, 8},   {4, 100, 130},
                          {2, 19, 100}, {1, 300, 7}, {1, 257, 17}};
  int failures = 0, cases = 0;
  for (const Shape& s : shapes) {
    const int64_t groups = (s.out + kNnPackLanes - 1) / kNnPackLanes;
    const size_t weights = static_cast<size_t>(groups * s.in * kNnPackLanes);
    const size_t biases = static_cast<size_t>(groups * kNnPackLanes);
    nn_packed_layer layer{};
    layer.weights = static_cast<float*>(std::aligned_alloc(64, (weights * 4 + 63) / 64 * 64));
    layer.biases = static_cast<float*>(std::aligned_alloc(64, (biases * 4 + 63) / 64 * 64));
    layer.groups = groups;
    for (int64_t g = 0; g < groups; ++g) {
      for (int64_t k = 0; k < s.in; ++k) {
        for (int64_t l = 0; l < kNnPackLanes; ++l) {
          // Units past the layer's width weigh 0, as packing leaves them.
          const bool unit = g * kNnPackLanes + l < s.out;
          layer.weights[(g * s.in + k) * kNnPackLanes + l] = unit ? Wide() : 0.0f;
        }
      }
      for (int64_t l = 0; l < kNnPackLanes; ++l) {
        layer.biases[g * kNnPackLanes + l] = g * kNnPackLanes + l < s.out ? Wide() : 0.0f;
      }
    }
    std::vector<float> x(static_cast<size_t>(s.rows * s.in));
    for (float& v : x) v = Wide();
    const size_t n = static_cast<size_t>(s.rows * s.out);
    // Guard values after the output: a set must write exactly out per row.
    std::vector<float> want(n + 8, -7.0f), got(n + 8, -7.0f);
    generic.affine(s.rows, s.in, s.out, x.data(), layer, want.data());
    neon->affine(s.rows, s.in, s.out, x.data(), layer, got.data());
    ++cases;
    if (std::memcmp(want.data(), got.data(), got.size() * 4) != 0) {
      ++failures;
      for (size_t i = 0; i < got.size(); ++i) {
        if (std::memcmp(&want[i], &got[i], 4) != 0) {
          std::printf("%lldx%lld->%lld: element %zu generic %a neon %a\n",
                      static_cast<long long>(s.rows), static_cast<long long>(s.in),
                      static_cast<long long>(s.out), i, want[i], got[i]);
          break;
        }
      }
    }
    std::free(layer.weights);
    std::free(layer.biases);
  }
  std::printf("nn_float_check: %d of %d shapes agree\n", cases - failures, cases);
  return failures == 0 ? 0 : 1;
}
