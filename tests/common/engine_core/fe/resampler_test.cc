/*
 * Checks two resamplers: one converts a uniform stream to a lower rate chunk by chunk, the other
 * evaluates a uniform grid at a fixed list of times. The stream tests compare against reference
 * samples and then against the resampler's own one-shot output. RunStream flushes on its last
 * chunk, which returns the resampler to its starting state, so one object can serve several runs
 * in a row. The point tests use sines with known values and filters small enough to count by hand.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <stdexcept>
#include <vector>

#include "common/engine_core/fe/point_resampler.h"
#include "common/engine_core/fe/stream_resampler.h"
#include "fe_test_support.h"

namespace deradudo {
namespace {

struct StreamCase {
  int32_t out_rate;
  float cutoff;
  int32_t zeros;
  const char* reference;
};

const StreamCase kStreamCases[] = {
    {4000, 1000.0f, 1, "resample16k_4k.f32"},
    {8000, 3000.0f, 6, "resample16k_8k.f32"},
};

std::vector<float> SpeechHead() {
  const std::vector<int16_t> s = fe_test::ReadSpeech("speech16k.s16");
  return std::vector<float>(s.begin(), s.begin() + 8000);
}

std::vector<float> RunStream(StreamResampler* r, const std::vector<float>& x, size_t chunk) {
  std::vector<float> all, part;
  // The last chunk carries the flush flag, which releases the held-back tail. An empty x makes no
  // call at all, so nothing is flushed.
  for (size_t pos = 0; pos < x.size(); pos += chunk) {
    const size_t n = std::min(chunk, x.size() - pos);
    r->Resample(x.data() + pos, static_cast<int64_t>(n), pos + n == x.size(), &part);
    all.insert(all.end(), part.begin(), part.end());
  }
  return all;
}

TEST(StreamResamplerTest, MatchesNumpyWindowedSinc) {
  const std::vector<float> x = SpeechHead();
  for (const StreamCase& c : kStreamCases) {
    const fe_test::Matrix ref = fe_test::ReadMatrix(c.reference);
    StreamResampler r(16000, c.out_rate, c.cutoff, c.zeros);
    const std::vector<float> y = RunStream(&r, x, x.size());
    ASSERT_EQ(static_cast<int32_t>(y.size()), ref.cols) << c.reference;
    for (int32_t i = 0; i < ref.cols; ++i) {
      // The bound grows with the sample: for a reference value of 10000 it is 0.02 + 0.2 = 0.22.
      ASSERT_NEAR(y[static_cast<size_t>(i)], ref.At(0, i), 0.02f + 2e-5f * std::fabs(ref.At(0, i)))
          << c.reference << " sample " << i;
    }
  }
}

TEST(StreamResamplerTest, ChunkingDoesNotChangeTheOutput) {
  const std::vector<float> x = SpeechHead();
  for (const StreamCase& c : kStreamCases) {
    StreamResampler r(16000, c.out_rate, c.cutoff, c.zeros);
    const std::vector<float> whole = RunStream(&r, x, x.size());
    for (size_t chunk : {size_t{1}, size_t{7}, size_t{160}, size_t{999}}) {
      EXPECT_EQ(RunStream(&r, x, chunk), whole) << c.reference << " chunk " << chunk;
    }
  }
}

TEST(StreamResamplerTest, FirstChunkHoldsBackHalfAFilter) {
  StreamResampler r(16000, 4000, 1000.0f, 1);
  ASSERT_EQ(r.NumPhases(), 1);
  // One zero at 1000 Hz gives 1 / 2000 s = 8 input samples on each side, hence offsets -8 to 8.
  // The window reaches zero at both ends.
  EXPECT_EQ(r.NumWeights(0), 17);
  EXPECT_EQ(r.FirstIndex(0), -8);
  EXPECT_EQ(r.Weights(0).front(), 0.0f);
  EXPECT_EQ(r.Weights(0).back(), 0.0f);
  std::vector<float> x(160, 1.0f), y;
  r.Resample(x.data(), 160, false, &y);
  // Output k is centred on input 4k and needs inputs up to 4k + 8. With 160 inputs the last
  // complete one is k = 37 (up to 156). Output 38 starts at input 144, so samples 144 to 159 are
  // kept.
  EXPECT_EQ(y.size(), 38u);
  EXPECT_EQ(r.Remainder().size(), 16u);
  // Flushing nothing gives the two held back and starts a new stream.
  r.Resample(nullptr, 0, true, &y);
  EXPECT_EQ(y.size(), 2u);
  r.Resample(x.data(), 160, false, &y);
  EXPECT_EQ(y.size(), 38u);
}

TEST(ResamplerTest, ParameterChecks) {
  EXPECT_THROW(StreamResampler(16000, 4000, 2000.0f, 1), std::runtime_error);  // 2 f = out rate
  EXPECT_THROW(StreamResampler(16000, 4000, 0.0f, 1), std::runtime_error);
  EXPECT_THROW(StreamResampler(16000, 4000, 1000.0f, 0), std::runtime_error);
  EXPECT_THROW(StreamResampler(0, 4000, 1000.0f, 1), std::runtime_error);
  EXPECT_NO_THROW(PointResampler(75, 4000.0f, 2000.0f, {0.001f}, 5));  // 2 f = rate is allowed
  EXPECT_THROW(PointResampler(75, 4000.0f, 2001.0f, {0.001f}, 5), std::runtime_error);
  EXPECT_THROW(PointResampler(0, 4000.0f, 1000.0f, {0.001f}, 5), std::runtime_error);
  PointResampler p(10, 1000.0f, 400.0f, {0.004f}, 2);
  std::vector<float> out;
  // One row of a 10-sample grid needs 10 values; 9 must be refused.
  EXPECT_THROW(p.Resample(std::vector<float>(9), 1, &out), std::runtime_error);
}

TEST(PointResamplerTest, InterpolatesABandLimitedSignal) {
  // A 300 Hz sine sampled at 4 kHz, read between the samples.
  const int32_t n = 200;
  const float rate = 4000.0f;
  // Two rows stored one after the other, sine then cosine. The output has the same layout, so the
  // cosine results start at points.size().
  std::vector<float> grid(static_cast<size_t>(n) * 2);
  for (int32_t i = 0; i < n; ++i) {
    grid[static_cast<size_t>(i)] = std::sin(2 * M_PI * 300.0 * i / rate);
    grid[static_cast<size_t>(n + i)] = std::cos(2 * M_PI * 300.0 * i / rate);
  }
  std::vector<float> points;
  // A step of 0.00063 s is 2.52 grid samples, so most points fall between samples.
  for (int32_t k = 0; k < 40; ++k) points.push_back(0.01f + 0.00063f * static_cast<float>(k));
  PointResampler p(n, rate, rate / 2, points, 50);
  std::vector<float> out;
  p.Resample(grid, 2, &out);
  ASSERT_EQ(out.size(), points.size() * 2);
  for (size_t k = 0; k < points.size(); ++k) {
    EXPECT_NEAR(out[k], std::sin(2 * M_PI * 300.0 * points[k]), 2e-2) << k;
    EXPECT_NEAR(out[points.size() + k], std::cos(2 * M_PI * 300.0 * points[k]), 2e-2) << k;
  }
}

TEST(PointResamplerTest, FiltersAreCutAtTheGridEnds) {
  PointResampler p(20, 1000.0f, 250.0f, {0.0f, 0.0195f}, 4);
  // width = 4 / 500 s = 8 samples each side
  EXPECT_EQ(p.FirstIndex(0), 0);
  EXPECT_EQ(p.NumWeights(0), 9);  // 0 .. 8
  // 0.0195 s is sample 19.5. The filter would span 11.5 to 27.5, and the grid ends at 19.
  EXPECT_EQ(p.FirstIndex(1), 12);
  EXPECT_EQ(p.NumWeights(1), 8);  // 12 .. 19
}

}  // namespace
}  // namespace deradudo
