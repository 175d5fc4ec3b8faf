/*
 * Builds random matrices for tests in float, 16-bit and 8-bit form from a TestRandom the caller
 * owns. The generator is passed by reference and moves on with each cell, so contents depend on
 * the seed and on the order in which matrices are built. Cells are filled column by column;
 * swapping the loops would give the same seed a different matrix.
 */
#ifndef REDEZUR_TESTS_COMMON_ENGINE_CORE_AM_XNN_NET_XNN_TEST_MATRICES_H
#define REDEZUR_TESTS_COMMON_ENGINE_CORE_AM_XNN_NET_XNN_TEST_MATRICES_H

#include <cstdint>

#include "common/engine_core/am/xnn_net/float16_runtime_matrix.h"
#include "common/engine_core/am/xnn_net/float8_runtime_matrix.h"
#include "common/engine_core/am/xnn_net/float_runtime_matrix.h"

namespace deradudo {
namespace testing {

// A small generator with the same sequence on every target and library.
class TestRandom {
 public:
  // The + 1 gives seed 0 a nonzero start, state 1.
  explicit TestRandom(uint64_t seed) : state_(seed * 0x9E3779B97F4A7C15ull + 1) {}
  uint32_t Next() {
    state_ = state_ * 6364136223846793005ull + 1442695040888963407ull;
    // Keeps the top 31 bits, since the low bits of a generator modulo 2^64 repeat with short
    // periods.
    return static_cast<uint32_t>(state_ >> 33);
  }
  // Uniform in [-1, 1).
  float Symmetric() { return static_cast<float>(Next() % 65536) / 32768.0f - 1.0f; }
  // Both ends are included: 0 and 255 give a modulus of 256. lo must not exceed hi, and hi - lo +
  // 1 must fit in int32_t.
  int32_t Between(int32_t lo, int32_t hi) {
    return lo + static_cast<int32_t>(Next() % static_cast<uint32_t>(hi - lo + 1));
  }

 private:
  uint64_t state_;
};

inline xnnFloatRuntimeMatrix RandomFloat(uint64_t rows, uint64_t cols, TestRandom& rng) {
  xnnFloatRuntimeMatrix m(rows, cols);
  for (uint64_t k = 0; k < cols; ++k) {
    for (uint64_t r = 0; r < rows; ++r) m.At(r, k) = rng.Symmetric();
  }
  return m;
}

inline xnnFloat16RuntimeMatrix RandomInt16(uint64_t rows, uint64_t cols, int32_t lo, int32_t hi,
                                           float scale, TestRandom& rng) {
  xnnFloat16RuntimeMatrix m(rows, cols);
  for (uint64_t k = 0; k < cols; ++k) {
    for (uint64_t r = 0; r < rows; ++r) m.At(r, k) = static_cast<int16_t>(rng.Between(lo, hi));
  }
  m.SetScale(scale);
  return m;
}

inline xnnFloat8RuntimeMatrix RandomUint8(uint64_t rows, uint64_t cols, float min, float scale,
                                          TestRandom& rng) {
  xnnFloat8RuntimeMatrix m(rows, cols);
  for (uint64_t k = 0; k < cols; ++k) {
    for (uint64_t r = 0; r < rows; ++r) m.At(r, k) = static_cast<uint8_t>(rng.Between(0, 255));
  }
  m.SetMin(min);
  m.SetScale(scale);
  // Has to follow the fill, because the sums are taken from the cells.
  m.ComputeColSums();
  return m;
}

}  // namespace testing
}  // namespace deradudo

#endif  // REDEZUR_TESTS_COMMON_ENGINE_CORE_AM_XNN_NET_XNN_TEST_MATRICES_H
