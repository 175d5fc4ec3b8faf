/*
 * Holds the kernel tables, generic and AVX2, to bit-exact agreement with scalar references built
 * on std::fma. Each test draws inputs whose magnitudes vary widely, computes the expected floats
 * one operation at a time, and runs every table the machine can execute on the same data.
 * Agreement must be exact, so a kernel may not reorder a sum or split a fused step into two
 * roundings. The last test checks which table is picked for the running CPU.
 */
#include "aec/dtd/flayer_kernels.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "platform/cpu_features.h"

namespace redezur {
namespace aec {
namespace {

// The AVX2 table may be absent from the build, which gives null, or present on a CPU that cannot
// run it, where calling it would fault. Both conditions are tested before it joins the list.
std::vector<const FlKernels*> Tables() {
  std::vector<const FlKernels*> t = {&fl_generic_kernels()};
  if (fl_avx2_kernels() != nullptr && platform::CpuHasAvx2Fma()) t.push_back(fl_avx2_kernels());
  return t;
}

class Random {
 public:
  // Both signs, magnitudes 2^-10 .. 2^10: the order of the sums shows.
  float Wide() {
    // Unsigned arithmetic wraps, so the sequence is the same on every platform. The sign, the
    // exponent and the 23 mantissa bits come from separate steps. The exponent field stays within
    // 117 to 137, so zeros, infinities and NaNs never occur.
    s_ = s_ * 1664525u + 1013904223u;
    const uint32_t sign = (s_ >> 31) << 31;
    s_ = s_ * 1664525u + 1013904223u;
    const uint32_t exponent = 127 - 10 + (s_ >> 8) % 21;
    s_ = s_ * 1664525u + 1013904223u;
    const uint32_t bits = sign | (exponent << 23) | (s_ >> 9);
    float f;
    std::memcpy(&f, &bits, 4);
    return f;
  }
  std::vector<float> Wide(size_t n) {
    std::vector<float> v(n);
    for (float& f : v) f = Wide();
    return v;
  }

 private:
  uint32_t s_ = 77;
};

// Comparing bytes separates +0 from -0, which == would not. An ASSERT here leaves only this
// helper, so the calling test goes on.
void ExpectSameBits(const std::vector<float>& want, const std::vector<float>& got) {
  ASSERT_EQ(want.size(), got.size());
  for (size_t i = 0; i < want.size(); ++i) {
    ASSERT_EQ(0, std::memcmp(&want[i], &got[i], 4)) << i << ": " << want[i] << " vs " << got[i];
  }
}

// Each unit's sum continues from its start value and takes the inputs in
// order, one fused multiply-add each, whatever number of units shares the
// call.
TEST(FlKernelsTest, RowSumsAreOneChainPerUnitInInputOrder) {
  Random rng;
  for (const FlKernels* k : Tables()) {
    // The unit counts include ones that are not multiples of a likely block size, so leftover
    // units are exercised too. With n = 0 the result must equal the start values.
    for (int32_t units : {1, 2, 3, 5, 7, 8, 13, 20}) {
      for (int32_t n : {0, 1, 7, 80}) {
        SCOPED_TRACE(std::string(k->name) + " " + std::to_string(units) + "x" + std::to_string(n));
        std::vector<std::vector<float>> rows;
        std::vector<const float*> w;
        for (int32_t j = 0; j < units; ++j) rows.push_back(rng.Wide(static_cast<size_t>(n)));
        for (const auto& r : rows) w.push_back(r.data());
        const std::vector<float> x = rng.Wide(static_cast<size_t>(n));
        const std::vector<float> start = rng.Wide(static_cast<size_t>(units));
        std::vector<float> want = start;
        for (int32_t j = 0; j < units; ++j) {
          for (int32_t i = 0; i < n; ++i) want[j] = std::fma(rows[j][i], x[i], want[j]);
        }
        std::vector<float> got = start;
        k->rows_fma(w.data(), units, x.data(), n, got.data());
        ExpectSameBits(want, got);
      }
    }
  }
}

TEST(FlKernelsTest, ElementwiseSumsAreFusedPerElement) {
  Random rng;
  for (const FlKernels* k : Tables()) {
    // The lengths lie on both sides of 8, the number of floats in an AVX2 register, so full
    // vectors and remainders are both covered.
    for (int32_t n : {0, 1, 7, 8, 9, 33}) {
      SCOPED_TRACE(std::string(k->name) + " " + std::to_string(n));
      const std::vector<float> a = rng.Wide(static_cast<size_t>(n));
      const std::vector<float> b = rng.Wide(static_cast<size_t>(n));
      const std::vector<float> y0 = rng.Wide(static_cast<size_t>(n) + 1);
      const float s = rng.Wide();
      std::vector<float> want = y0, got = y0;
      for (int32_t d = 0; d < n; ++d) want[d] = std::fma(a[d], b[d], want[d]);
      k->elementwise_fma(a.data(), b.data(), n, got.data());
      ExpectSameBits(want, got);  // the element past n stays as it was
      want = y0;
      got = y0;
      for (int32_t d = 0; d < n; ++d) want[d] = std::fma(s, b[d], want[d]);
      k->scaled_fma(s, b.data(), n, got.data());
      ExpectSameBits(want, got);
    }
  }
}

// The high-pass recursion row by row as the filter defines it, each row
// starting from the shared saved positions.
struct ScalarHpf3 {
  std::vector<std::vector<float>> xh, yh;
  int32_t q = 0, p = 0;
  void Run(const float* b, const float* a, std::vector<std::vector<float>>* rows) {
    // q and p are stored back after the last row only. Updating them inside the loop would start
    // row 1 at a different ring position from row 0.
    int32_t q_end = q, p_end = p;
    for (size_t c = 0; c < rows->size(); ++c) {
      int32_t qq = q, pp = p;
      std::vector<float>& x = (*rows)[c];
      for (float& s : x) {
        xh[c][qq] = s;
        // xh is a ring of four inputs, where qq is the newest and (qq + 3) & 3 the one before it.
        // The first product is a plain multiplication and the rest are fused, which fixes the
        // rounding.
        float v = b[0] * xh[c][qq];
        v = std::fma(b[1], xh[c][(qq + 3) & 3], v);
        v = std::fma(b[2], xh[c][(qq + 2) & 3], v);
        v = std::fma(b[3], xh[c][(qq + 1) & 3], v);
        // yh is a ring of three outputs. (pp + 2) % 3 is the latest, and pp holds the oldest,
        // which is read here before the new output replaces it.
        float w = a[0] * yh[c][(pp + 2) % 3];
        w = std::fma(a[1], yh[c][(pp + 1) % 3], w);
        w = std::fma(a[2], yh[c][pp], w);
        s = v - w;
        yh[c][pp] = s;
        qq = (qq + 1) & 3;
        pp = (pp + 1) % 3;
      }
      q_end = qq;
      p_end = pp;
    }
    q = q_end;
    p = p_end;
  }
};

TEST(FlKernelsTest, HighPassRowsRunSideBySideAsTheyRunOneByOne) {
  const float b[4] = {0.95209324f, -2.8562797f, 2.8562797f, -0.95209324f};
  const float a[3] = {-2.901835f, 2.8084292f, -0.9064815f};
  Random rng;
  for (const FlKernels* k : Tables()) {
    for (int32_t rows : {1, 2, 3, 5}) {
      SCOPED_TRACE(std::string(k->name) + " " + std::to_string(rows));
      ScalarHpf3 want;
      want.xh.assign(rows, std::vector<float>(4, 0.0f));
      want.yh.assign(rows, std::vector<float>(3, 0.0f));
      std::vector<std::vector<float>> xh = want.xh, yh = want.yh;
      int32_t q = 0, p = 0;
      // Calls of several lengths, so the positions carry over in every phase.
      for (int32_t n : {7, 320, 5, 1, 160}) {
        std::vector<std::vector<float>> in;
        for (int32_t c = 0; c < rows; ++c) in.push_back(rng.Wide(static_cast<size_t>(n)));
        std::vector<std::vector<float>> expected = in;
        want.Run(b, a, &expected);
        std::vector<float*> xp, yp, outp;
        std::vector<const float*> inp;
        std::vector<std::vector<float>> got = in;
        for (int32_t c = 0; c < rows; ++c) {
          xp.push_back(xh[c].data());
          yp.push_back(yh[c].data());
          // Input and output share one buffer, so a kernel must read a sample before it stores the
          // result there.
          inp.push_back(got[c].data());  // in place, as the detector runs it
          outp.push_back(got[c].data());
        }
        k->hpf3(b, a, xp.data(), yp.data(), inp.data(), outp.data(), rows, n, &q, &p);
        for (int32_t c = 0; c < rows; ++c) ExpectSameBits(expected[c], got[c]);
        EXPECT_EQ(want.q, q);
        EXPECT_EQ(want.p, p);
      }
    }
  }
}

TEST(FlKernelsTest, NativeSetFollowsTheCpu) {
#if defined(__x86_64__)
  EXPECT_STREQ(platform::CpuHasAvx2Fma() ? "avx2" : "generic", fl_native_kernels().name);
#else
  EXPECT_STREQ("generic", fl_native_kernels().name);
#endif
}

}  // namespace
}  // namespace aec
}  // namespace redezur
