/*
 * Tests the conversions between half floats, floats, integers and the element format, a 16-bit
 * mantissa m with an exponent q that stands for m * 2^-q. Large tables from the fixture directory
 * cover the half-float directions, and short hand-made cases pin the limits, truncation and
 * saturation. The frame and shift tests at the end cover bringing a row to one exponent and shifts
 * as wide as the type or wider.
 */
#include "aec/nn/nn_convert.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <vector>

#include "aec/nn/nn_fixtures.h"

namespace redezur {
namespace aec {
namespace {

TEST(NnConvertTest, ElementToHalfMatchesNumpyAndRoundsTiesAway) {
  ASSERT_FALSE(testing::NnFixtureDir().empty());
  const std::vector<int32_t> rows =
      testing::ReadRaw<int32_t>(testing::NnFixtureDir() + "/element_to_half.bin");
  // Each row has four int32 values: mantissa, exponent, expected half and a flag for ties.
  ASSERT_EQ(3u * 65536 * 4, rows.size());
  int ties = 0;
  for (size_t i = 0; i < rows.size(); i += 4) {
    const int16_t m = static_cast<int16_t>(rows[i]);
    const int8_t q = static_cast<int8_t>(rows[i + 1]);
    const uint16_t want = static_cast<uint16_t>(rows[i + 2]);
    ties += rows[i + 3];
    ASSERT_EQ(want, nn_element_to_half(m, q))
        << "m=" << m << " q=" << int(q) << (rows[i + 3] ? " (tie)" : "");
  }
  // Ties are where numpy (to even) and this conversion (away) differ; the
  // table must hold them or the rule above went untested.
  EXPECT_GT(ties, 1000);
}

TEST(NnConvertTest, HalfToFloatMatchesNumpyForEveryPattern) {
  ASSERT_FALSE(testing::NnFixtureDir().empty());
  const std::vector<uint32_t> want =
      testing::ReadRaw<uint32_t>(testing::NnFixtureDir() + "/half_to_float.bin");
  ASSERT_EQ(65536u, want.size());
  // The counter is wider than the 16-bit pattern; a uint16_t would wrap to 0 and never reach
  // 65536.
  for (uint32_t h = 0; h < 65536; ++h) {
    float f = nn_half_to_float(static_cast<uint16_t>(h));
    uint32_t bits;
    std::memcpy(&bits, &f, 4);
    // Comparing bits instead of floats tells -0 from +0 and lets NaN patterns match, which ==
    // would not.
    ASSERT_EQ(want[h], bits) << std::hex << h;
  }
}

TEST(NnConvertTest, HalfEdgeValues) {
  struct Case {
    int16_t m;
    int8_t q;
    uint16_t half;
  };
  // For example 3 * 2^-1 = 1.5 is 0x3E00. 4095 / 2048 needs twelve significant bits where a half
  // has eleven, so it rounds up and carries into the exponent, giving 2.0.
  for (const Case& c : {Case{1, 0, 0x3C00}, Case{3, 1, 0x3E00}, Case{-32768, 15, 0xBC00},
                        Case{0, 7, 0x0000}, Case{2047, 10, 0x3FFF}, Case{4095, 11, 0x4000}}) {
    EXPECT_EQ(c.half, nn_element_to_half(c.m, c.q)) << c.m << " " << int(c.q);
  }
}

TEST(NnConvertTest, FloatToElement) {
  struct Case {
    float x;
    int16_t m;
    int8_t q;
  };
  // Mantissas are scaled to at least 16384 until q reaches its cap of 30. So 65536 is 16384 * 2^2
  // with q = -2, 2^-20 stays at 1024 with q = 30, and 2^-40 falls below one unit and becomes 0.
  const Case cases[] = {
      {0.0f, 0, 30},
      {-0.0f, 0, 30},
      {1.0f, 16384, 14},
      {-1.5f, -24576, 14},
      {1.0f + 1.0f / 65536, 16384, 14},  // below the 15th bit: truncated
      {std::ldexp(1.0f, -20), 1024, 30},
      {-std::ldexp(1.0f, -20), -1024, 30},
      {std::ldexp(1.0f, -40), 0, 30},
      {65536.0f, 16384, -2},
      {1e-40f, 0, 30},  // subnormal
  };
  for (const Case& c : cases) {
    int16_t m;
    int8_t q;
    nn_float_to_element(c.x, &m, &q);
    EXPECT_EQ(c.m, m) << c.x;
    EXPECT_EQ(c.q, q) << c.x;
  }
}

TEST(NnConvertTest, Int32ToElement) {
  struct Case {
    int32_t v;
    int a;
    int16_t m;
    int8_t q;
  };
  // The value is shifted left until no spare sign bit is left and its top 16 bits are kept, so q =
  // a + shift - 16. 0x12345 shifts by 14 to 0x48D14000, giving 0x48D1 and 8 + 14 - 16 = 6.
  const Case cases[] = {
      {0, 3, 0, 18},
      {1, 0, 16384, 14},
      {-1, 0, -32768, 15},
      {INT32_MIN, 0, -32768, -16},
      {INT32_MAX, 4, 32767, -12},
      {0x12345, 8, 0x48D1, 6},
  };
  for (const Case& c : cases) {
    int16_t m;
    int8_t q;
    nn_int32_to_element(c.v, c.a, &m, &q);
    EXPECT_EQ(c.m, m) << c.v;
    EXPECT_EQ(c.q, q) << c.v;
    // A normalised mantissa is at least 16384 in size, so the dropped low bits are worth less than
    // 1/16384 of the value. The small constant keeps the tolerance above zero for v = 0.
    EXPECT_NEAR(std::ldexp(static_cast<double>(c.v), -c.a), nn_element_to_float(m, q),
                std::fabs(std::ldexp(static_cast<double>(c.v), -c.a)) / 16384 + 1e-30);
  }
}

TEST(NnConvertTest, ElementToFrameAlignsToSmallestExponent) {
  // Short rows count 31 in the minimum; shifts of 16 and more keep the sign.
  int16_t m[4] = {100, -100, 0x4000, -0x4000};
  // Each mantissa shifts right by its q less the smallest, here 20. The shift is arithmetic, so
  // 100 becomes 0 but -100 becomes -1.
  const int8_t q[4] = {40, 40, 20, 60};
  int8_t e[1];
  nn_element_to_frame(m, q, 1, 4, e);
  EXPECT_EQ(20, e[0]);
  EXPECT_EQ(0, m[0]);
  EXPECT_EQ(-1, m[1]);
  EXPECT_EQ(0x4000, m[2]);
  EXPECT_EQ(-1, m[3]);

  // Both exponents lie above 31, so 31 becomes the common one and the shifts are 4 and 2.
  int16_t high[2] = {0x4000, 0x2000};
  const int8_t hq[2] = {35, 33};
  nn_element_to_frame(high, hq, 1, 2, e);
  EXPECT_EQ(31, e[0]);
  EXPECT_EQ(0x4000 >> 4, high[0]);
  EXPECT_EQ(0x2000 >> 2, high[1]);

  std::vector<int16_t> wide(16, 0x4000);
  std::vector<int8_t> wq(16, 40);
  wq[3] = 36;
  nn_element_to_frame(wide.data(), wq.data(), 1, 16, e);
  EXPECT_EQ(36, e[0]);  // 16 elements: 31 does not take part
  EXPECT_EQ(0x4000 >> 4, wide[0]);
  EXPECT_EQ(0x4000, wide[3]);
}

TEST(NnConvertTest, ShiftHelpersStayDefinedPastTheWidth) {
  EXPECT_EQ(-1, nn_shr32(-5, 40));
  EXPECT_EQ(0, nn_shr32(5, 32));
  EXPECT_EQ(-1, nn_shr64(-5, 100));
  // The wrapping shift loses the bits pushed out, while the saturating ones stop at the limit of
  // the value's sign. A plain C++ shift by the full width or more is undefined.
  EXPECT_EQ(0, nn_shl32_wrap(3, 32));
  EXPECT_EQ(INT32_MAX, nn_shl32_sat(3, 31));
  EXPECT_EQ(INT32_MIN, nn_shl32_sat(-3, 40));
  EXPECT_EQ(INT64_MAX, nn_shl64_sat(1, 63));
  EXPECT_EQ(int64_t{3} << 40, nn_shl64_sat(3, 40));
  // Counts the bits after the sign bit that merely repeat it: 31 for 0, none for INT32_MIN.
  EXPECT_EQ(31, nn_clrsb32(0));
  EXPECT_EQ(0, nn_clrsb32(INT32_MIN));
  EXPECT_EQ(63, nn_clrsb64(-1));
}

}  // namespace
}  // namespace aec
}  // namespace redezur
