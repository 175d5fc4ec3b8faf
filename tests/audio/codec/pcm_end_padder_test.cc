#include "audio/codec/pcm_end_padder.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

namespace redezur {
namespace {

std::vector<unsigned char> Le16(const std::vector<double>& x) {
  std::vector<unsigned char> b(x.size() * 2);
  for (size_t i = 0; i < x.size(); ++i) {
    const int16_t v = static_cast<int16_t>(std::lround(x[i] * 32767));
    b[2 * i] = static_cast<unsigned char>(v & 0xFF);
    b[2 * i + 1] = static_cast<unsigned char>((v >> 8) & 0xFF);
  }
  return b;
}

TEST(PcmEndPadderTest, PredictionContinuesASine) {
  const int n = 400;
  std::vector<float> x(n + 100);
  for (size_t i = 0; i < x.size(); ++i) x[i] = static_cast<float>(0.5 * std::sin(0.07 * i));
  float lpc[32];
  LpcFromData(x.data(), n, 1, lpc, 32);
  std::vector<float> pred(100);
  LpcPredict(lpc, x.data() + n - 32, 32, pred.data(), 100, 1);
  // The damped predictor follows the tone closely at first and keeps its
  // shape (if not its amplitude) for a while.
  for (int i = 0; i < 8; ++i) EXPECT_NEAR(x[n + i], pred[i], 0.05) << i;
  double xy = 0, xx = 0, yy = 0;
  for (int i = 0; i < 60; ++i) {
    xy += x[n + i] * pred[i];
    xx += x[n + i] * x[n + i];
    yy += pred[i] * pred[i];
  }
  EXPECT_GT(xy / std::sqrt(xx * yy), 0.9);
}

TEST(PcmEndPadderTest, ShortReadIsPaddedWithinTheBudget) {
  std::vector<double> tone(200);
  for (size_t i = 0; i < tone.size(); ++i) tone[i] = 0.5 * std::sin(0.07 * i);
  const auto bytes = Le16(tone);
  PcmEndPadder padder;
  padder.Open(1, 50);
  padder.SetInput(bytes.data(), 360);  // 180 samples
  std::vector<float> out(320, -9.0f);
  EXPECT_EQ(100, padder.Read(out.data(), 100));
  EXPECT_EQ(0, out[0]);
  EXPECT_NEAR(tone[99], out[99], 1e-4);
  // 80 real samples left (enough history to predict), 20 of padding follow.
  EXPECT_EQ(100, padder.Read(out.data(), 100));
  EXPECT_NEAR(tone[179], out[79], 1e-4);
  for (int i = 80; i < 83; ++i) EXPECT_NEAR(0.5 * std::sin(0.07 * (100 + i)), out[i], 0.05) << i;
  EXPECT_GT(out[90], 0.05f);  // predicted, not zeros
  EXPECT_EQ(180, padder.total_samples());
  EXPECT_EQ(30, padder.budget());
  // An empty read is not padded; the rest of the budget comes only on request.
  EXPECT_EQ(0, padder.Read(out.data(), 100));
  EXPECT_EQ(30, padder.ReadPadding(out.data(), 100));
  EXPECT_EQ(0, padder.budget());
  EXPECT_EQ(0, padder.ReadPadding(out.data(), 100));
}

TEST(PcmEndPadderTest, FewSamplesArePaddedWithZeros) {
  const auto bytes = Le16(std::vector<double>(10, 0.25));
  PcmEndPadder padder;
  padder.Open(1, 30);
  padder.SetInput(bytes.data(), static_cast<int>(bytes.size()));
  std::vector<float> out(100, -9.0f);
  EXPECT_EQ(40, padder.Read(out.data(), 100));
  for (int i = 10; i < 40; ++i) EXPECT_EQ(0.0f, out[i]);
  EXPECT_EQ(-9.0f, out[40]);
}

}  // namespace
}  // namespace redezur
