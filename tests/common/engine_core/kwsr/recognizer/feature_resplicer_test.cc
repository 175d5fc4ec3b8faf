#include "common/engine_core/kwsr/recognizer/feature_resplicer.h"

#include <gtest/gtest.h>

#include <vector>

namespace deradudo {
namespace {

// Rows of three one-float blocks: frame r is {10r, 10r + 1, 10r + 2}.
std::vector<float> Rows(int32_t first, int32_t n) {
  std::vector<float> out;
  for (int32_t r = first; r < first + n; ++r) {
    for (int32_t j = 0; j < 3; ++j) out.push_back(static_cast<float>(10 * r + j));
  }
  return out;
}

// The five-block row centred on frame k: block 1 of k - 1, all of k, block
// 1 of k + 1.
std::vector<float> Centred(int32_t k) {
  return {10.0f * (k - 1) + 1, 10.0f * k, 10.0f * k + 1, 10.0f * k + 2, 10.0f * (k + 1) + 1};
}

std::vector<float> Join(std::initializer_list<std::vector<float>> parts) {
  std::vector<float> out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

TEST(FeatureResplicerTest, RowsGetTheirNeighboursAcrossCalls) {
  std::vector<float> previous, last, out;
  // The utterance's first frames: frame 0 borrows its own first block.
  std::vector<float> rows = Rows(0, 4);
  ASSERT_TRUE(FeatureResplicer::Resplice(rows.data(), 4, 0, 3, 5, 1, &previous, &last, &out));
  EXPECT_EQ(Join({{0, 0, 1, 2, 11}, Centred(1), Centred(2)}), out);
  EXPECT_EQ(Rows(2, 1), previous);
  EXPECT_EQ(Rows(3, 1), last);
  // The next call first centres the frame held back.
  out.clear();
  rows = Rows(4, 2);
  ASSERT_TRUE(FeatureResplicer::Resplice(rows.data(), 2, 4, 3, 5, 1, &previous, &last, &out));
  EXPECT_EQ(Join({Centred(3), Centred(4)}), out);
  EXPECT_EQ(Rows(4, 1), previous);
  EXPECT_EQ(Rows(5, 1), last);
  out.clear();
  rows = Rows(6, 1);
  ASSERT_TRUE(FeatureResplicer::Resplice(rows.data(), 1, 6, 3, 5, 1, &previous, &last, &out));
  EXPECT_EQ(Centred(5), out);
}

TEST(FeatureResplicerTest, AHandOffLaterInTheUtteranceUsesItsFirstRowAsContext) {
  std::vector<float> previous, last, out;
  const std::vector<float> rows = Rows(7, 3);
  ASSERT_TRUE(FeatureResplicer::Resplice(rows.data(), 3, 7, 3, 5, 1, &previous, &last, &out));
  EXPECT_EQ(Centred(8), out);
  EXPECT_EQ(Rows(8, 1), previous);
  EXPECT_EQ(Rows(9, 1), last);
}

TEST(FeatureResplicerTest, WiderBlocks) {
  // Blocks of two floats: every offset above scales by two.
  std::vector<float> previous, last, out;
  std::vector<float> rows;
  for (int32_t r = 0; r < 3; ++r) {
    for (int32_t j = 0; j < 6; ++j) rows.push_back(static_cast<float>(100 * r + j));
  }
  ASSERT_TRUE(FeatureResplicer::Resplice(rows.data(), 3, 5, 6, 10, 2, &previous, &last, &out));
  EXPECT_EQ((std::vector<float>{2, 3, 100, 101, 102, 103, 104, 105, 202, 203}), out);
}

TEST(FeatureResplicerTest, RefusesLayoutsThatDoNotFit) {
  std::vector<float> previous, last, out;
  const std::vector<float> rows = Rows(0, 3);
  for (auto [d0, d1, b] :
       {std::make_tuple(3, 4, 1), std::make_tuple(3, 5, 2), std::make_tuple(3, 5, 0)}) {
    EXPECT_FALSE(FeatureResplicer::Resplice(rows.data(), 3, 0, d0, d1, b, &previous, &last, &out));
  }
  EXPECT_FALSE(FeatureResplicer::Resplice(rows.data(), 0, 0, 3, 5, 1, &previous, &last, &out));
  EXPECT_TRUE(out.empty());
  EXPECT_TRUE(last.empty());
}

}  // namespace
}  // namespace deradudo
