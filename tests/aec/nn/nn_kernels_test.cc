#include "aec/nn/nn_kernels.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <vector>

#include "aec/nn/nn_convert.h"
#include "aec/nn/nn_model.h"

namespace redezur {
namespace aec {
namespace {

std::vector<uint8_t> Ints(std::initializer_list<int32_t> v) {
  std::vector<uint8_t> b(v.size() * 4);
  std::memcpy(b.data(), v.begin(), b.size());
  return b;
}

struct AffineCase {
  const char* what;
  int32_t type;
  std::vector<int8_t> w;  // one output unit
  int32_t bias;
  int8_t shift;
  std::vector<int16_t> x;
  int8_t frame_exponent;
  int16_t m;
  int8_t q;
};

TEST(NnKernelsTest, FixedAffineEdges) {
  const AffineCase cases[] = {
      // Zero sum: mantissa 0, exponent s + e + 15.
      {"zero sum", kNnFixedAffine, {0, 0}, 0, 7, {100, 200}, 14, 0, 7 + 14 + 15},
      {"relu cuts negative", kNnFixedRelu, {-1, -1}, 0, 7, {100, 200}, 14, 0, 7 + 14 + 15},
      // 3 x 16384 (0.75 at 14 with weight 3 at shift 2 = 2.25) normalised.
      {"positive sum", kNnFixedLinear, {3}, 0, 2, {12288}, 14, 18432, 15},
      // Bias 2^15 at 15 + shift 0 = 1.0, plus 0.5 from the input.
      {"bias aligned to frame", kNnFixedAffine, {1}, 32768, 0, {8192}, 14, 24576, 14},
      // A frame exponent far above 15 makes the bias shift left; it must not
      // wrap (saturated in 64 bits).
      {"huge bias shift", kNnFixedAffine, {0}, INT32_MAX, 0, {0}, 100, 32767, 52},
  };
  for (const AffineCase& c : cases) {
    const int64_t in = static_cast<int64_t>(c.x.size());
    std::vector<uint8_t> w(c.w.begin(), c.w.end());
    std::vector<uint8_t> b = Ints({c.bias});
    int16_t y;
    int8_t q;
    nn_affine_fixed(c.type, 1, in, 1, c.x.data(), &c.frame_exponent, w.data(),
                    c.type == kNnFixedLinear ? nullptr : b.data(), &c.shift, &y, &q);
    EXPECT_EQ(c.m, y) << c.what;
    if (c.m != 0 || c.q != 0) {
      EXPECT_EQ(c.q, q) << c.what;
    }
  }
}

TEST(NnKernelsTest, FixedSumsStayExactForWideLayers) {
  // Extreme weights and inputs over widths that cross the 16-lane and the
  // 32-bit partial-sum boundaries: the result is the exact sum.
  for (int64_t in : {int64_t{1}, int64_t{37}, int64_t{256}, int64_t{1000}, int64_t{2047}}) {
    std::vector<int16_t> x(static_cast<size_t>(in));
    std::vector<uint8_t> w(static_cast<size_t>(in));
    double exact = 0;
    for (int64_t k = 0; k < in; ++k) {
      const int8_t wk = k % 5 == 0 ? 127 : -128;
      x[k] = k % 7 == 0 ? 32767 : -32768;
      std::memcpy(&w[k], &wk, 1);
      exact += double(wk) * x[k];
    }
    const int8_t e = 0, shift = 0;
    int16_t y;
    int8_t q;
    nn_affine_fixed(kNnFixedLinear, 1, in, 1, x.data(), &e, w.data(), nullptr, &shift, &y, &q);
    EXPECT_NEAR(exact, std::ldexp(double(y), -q), std::fabs(exact) / 16384) << in;
  }
}

TEST(NnKernelsTest, FixedSigmoidSaturates) {
  struct Case {
    int32_t bias;
    bool high;
  };
  for (const Case& c : {Case{INT32_MAX, true}, Case{INT32_MIN, false}}) {
    std::vector<uint8_t> w = {0};
    std::vector<uint8_t> b = Ints({c.bias});
    const int16_t x = 0;
    const int8_t e = 15;
    const int8_t s = 0;
    int16_t y;
    int8_t q;
    nn_affine_fixed_sigmoid(1, 1, 1, &x, &e, w.data(), b.data(), &s, &y, &q);
    if (c.high) {
      const bool just_below = y == 0x7FFF && q == 15;
      const bool at_one = y == 0x4000 && q == 14;
      EXPECT_TRUE(just_below || at_one) << y << " " << int(q);
    } else {
      EXPECT_EQ(0, y);
    }
  }
}

TEST(NnKernelsTest, FloatAndHalfAffineUseFusedSumsInOrder) {
  // Weights (1, 2^-24) on inputs (1, 1) with bias -1: a fused multiply-add
  // keeps the tiny term; the float result is exactly 2^-24.
  const float w[2] = {1.0f, std::ldexp(1.0f, -24)};
  const float x[2] = {1.0f, 1.0f};
  std::vector<uint8_t> wb(8), bb(4);
  std::memcpy(wb.data(), w, 8);
  const float bias = -1.0f;
  std::memcpy(bb.data(), &bias, 4);
  float y;
  nn_affine_float(kNnFloatAffine, 1, 2, 1, x, wb.data(), bb.data(), &y);
  EXPECT_EQ(std::ldexp(1.0f, -24), y);
  const float minus_three = -3.0f;
  std::memcpy(bb.data(), &minus_three, 4);
  nn_affine_float(kNnFloatRelu, 1, 2, 1, x, wb.data(), bb.data(), &y);
  EXPECT_EQ(0.0f, y);  // -3 + 1 + tiny, cut by ReLU
  nn_affine_float(kNnFloatSigmoid, 1, 2, 1, x, wb.data(), nullptr, &y);
  EXPECT_NEAR(1.0 / (1.0 + std::exp(-1.0)), y, 1e-6);
  // Half: 1.5 x 0.5 + 0.25 bias.
  const uint16_t hw[1] = {0x3E00};
  const uint16_t hx[1] = {0x3800};
  std::vector<uint8_t> hwb(2);
  std::memcpy(hwb.data(), hw, 2);
  const float hb = 0.25f;
  std::vector<uint8_t> hbb(4);
  std::memcpy(hbb.data(), &hb, 4);
  nn_affine_float(kNnHalfAffine, 1, 1, 1, hx, hwb.data(), hbb.data(), &y);
  EXPECT_EQ(1.0f, y);
}

TEST(NnKernelsTest, SkipAdd) {
  struct Case {
    int16_t m1;
    int8_t q1;
    int16_t m2;
    int8_t q2;
    int16_t m;
    int8_t q;
  };
  const Case cases[] = {
      {0x7FFF, 10, 0x7FFF, 10, 0x7FFF, 9},
      {-32768, 10, -32768, 10, -32768, 9},
      {1000, 12, 1000, 10, 250 + 1000, 10},
      {1000, 10, 1000, 12, 1000 + 250, 10},
      {-1, 40, 5, 10, 4, 10},  // a 30-bit gap keeps only the sign
  };
  for (const Case& c : cases) {
    int16_t m;
    int8_t q;
    nn_skip_add(c.m1, c.q1, c.m2, c.q2, &m, &q);
    EXPECT_EQ(c.m, m) << c.m1 << "," << int(c.q1) << " + " << c.m2 << "," << int(c.q2);
    EXPECT_EQ(c.q, q);
  }
}

TEST(NnKernelsTest, VectorSubtract) {
  struct Case {
    int16_t m;
    int8_t q;
    int16_t v;
    int s;
    int16_t out_m;
    int8_t out_q;
  };
  const Case cases[] = {
      {100, 10, 100, 10, 0, 10},          // equal exponents
      {1000, 12, 10, 10, 1000 - 40, 12},  // q > s, d < 16: v shifted up
      {10, 10, 1000, 12, 40 - 1000, 12},  // q < s, d < 16: m shifted up
      // q > s by 20: v up by 15, m down by 5, exponent s + 15.
      {3200, 30, 1, 10, 100 - 32768, 25},
      // result beyond 16 bits is renormalised
      {32767, 14, -32768, 14, static_cast<int16_t>((32767 + 32768) >> 1), 13},
  };
  for (const Case& c : cases) {
    int16_t m;
    int8_t q;
    nn_vector_subtract(c.m, c.q, c.v, c.s, &m, &q);
    EXPECT_EQ(c.out_m, m) << c.m << "," << int(c.q) << " - " << c.v << "," << c.s;
    EXPECT_EQ(c.out_q, q);
    // Whatever the route, the value is the difference (to the bits kept).
    double want = std::ldexp(double(c.m), -c.q) - std::ldexp(double(c.v), -c.s);
    EXPECT_NEAR(want, nn_element_to_float(m, q), std::fabs(want) / 8192 + std::ldexp(1.0, -c.q));
  }
}

}  // namespace
}  // namespace aec
}  // namespace redezur
