#include "aec/common/reciprocal.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>

namespace redezur {
namespace {

float FromBits(uint32_t u) {
  float f;
  std::memcpy(&f, &u, sizeof(f));
  return f;
}

TEST(ReciprocalTest, EstimateHasEightBitsAndTheNewtonStepSixteen) {
  double worst_est = 0, worst = 0;
  // Normal inputs across the exponent range, every 12-bit mantissa prefix.
  for (uint32_t exp = 1; exp < 253; exp += 3) {
    for (uint32_t m = 0; m < 4096; ++m) {
      float d = FromBits((exp << 23) | (m << 11) | 0x155u);
      double exact = 1.0 / static_cast<double>(d);
      worst_est = std::max(worst_est, std::fabs(ReciprocalEstimate(d) / exact - 1.0));
      worst = std::max(worst, std::fabs(Reciprocal(d) / exact - 1.0));
      ASSERT_EQ(std::signbit(Reciprocal(-d)), true);
    }
  }
  EXPECT_LT(worst_est, 1.0 / 256);
  EXPECT_LT(worst, 1.0 / 65536);
}

TEST(ReciprocalTest, SpecialValues) {
  const float inf = std::numeric_limits<float>::infinity();
  struct Case {
    float d;
    float estimate;
    float refined;
  } cases[] = {
      {0.0f, inf, inf},
      {-0.0f, -inf, -inf},
      {inf, 0.0f, 0.0f},
      {-inf, -0.0f, -0.0f},
      // Too small: the estimate overflows, and the step 2 - d * inf turns the
      // sign, as the instruction pair does.
      {0x1p-130f, inf, -inf},
      {-0x1p-129f, -inf, inf},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.estimate, ReciprocalEstimate(c.d)) << c.d;
    EXPECT_EQ(c.refined, Reciprocal(c.d)) << c.d;
    EXPECT_EQ(std::signbit(c.refined), std::signbit(Reciprocal(c.d))) << c.d;
  }
  EXPECT_TRUE(std::isnan(Reciprocal(std::numeric_limits<float>::quiet_NaN())));
  // Inputs near the top of the range give subnormal results, not zero.
  float big = 0x1.8p126f;
  EXPECT_GT(Reciprocal(big), 0.0f);
  EXPECT_NEAR(1.0 / big, Reciprocal(big), 1e-3 / big);
  // Subnormal inputs above the overflow limit stay finite.
  float small = 0x1p-127f;
  EXPECT_TRUE(std::isfinite(Reciprocal(small)));
  EXPECT_NEAR(0x1p127, Reciprocal(small), 0x1p127 * 1e-4);
}

TEST(ReciprocalTest, FourLanesMatchOneByOne) {
  float in[4] = {0.001f, 1.0f, 7.5f, 1e10f}, out[4];
  Reciprocal4(in, out);
  for (int i = 0; i < 4; ++i) EXPECT_EQ(Reciprocal(in[i]), out[i]);
}

}  // namespace
}  // namespace redezur
