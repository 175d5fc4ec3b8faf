/*
 * Checks the delay estimator on noise whose true lag is known. The microphone is the reference
 * noise held back by a chosen number of samples, and both go through the estimator block by block.
 * The tests then compare the lag last found, the estimate accepted and the reference handed back.
 * Delays are negative sample counts: -480 means the reference is held back by 480. State lasts
 * between runs of one estimator, so a test can stop, check and go on.
 */
#include "aec/delay/tde.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <vector>

#include "aec/common/fe_codes.h"

namespace redezur {
namespace {

constexpr int kBlock = 160;

// White noise at a speech-like level, fixed seed.
std::vector<int16_t> Noise(size_t n, uint32_t seed) {
  std::mt19937 rng(seed);
  std::normal_distribution<float> g(0.0f, 3000.0f);
  std::vector<int16_t> v(n);
  // The normal distribution has no bounds, so a rare draw is clamped before the cast, where it
  // would not fit int16_t.
  for (auto& s : v) s = static_cast<int16_t>(std::max(-32768.0f, std::min(32767.0f, g(rng))));
  return v;
}

// x delayed by d samples (zeros before the start).
std::vector<int16_t> Delayed(const std::vector<int16_t>& x, int d) {
  std::vector<int16_t> y(x.size(), 0);
  // d must not be negative, as it becomes an unsigned start index.
  for (size_t i = static_cast<size_t>(d); i < x.size(); ++i) y[i] = x[i - d];
  return y;
}

// Owns an estimator and its scratch memory; the estimator gets only a pointer to `work`, so the
// vector must live and stay in place while blocks are processed.
struct Estimator {
  explicit Estimator(int fixed, int tail) {
    rc = tde_create(1, 1, kBlock, fixed, tail, &t);
    if (t != nullptr) {
      work.resize(static_cast<size_t>(tde_work_size(t)) / sizeof(float));
      tde_set_work(t, work.data());
    }
  }
  ~Estimator() { tde_free(t); }
  // Runs the signals from `from`; returns the processed reference.
  std::vector<int16_t> Run(const std::vector<int16_t>& mic, const std::vector<int16_t>& ref,
                           size_t from = 0, size_t to = SIZE_MAX) {
    std::vector<int16_t> out;
    int16_t block[2 * kBlock];
    for (size_t b = from; b + kBlock <= mic.size() && b < to; b += kBlock) {
      std::copy(&mic[b], &mic[b] + kBlock, block);
      // The channels lie one after the other, microphone first. tde_process works in place, and
      // the second half is read back as the processed reference.
      std::copy(&ref[b], &ref[b] + kBlock, block + kBlock);
      tde_process(t, block);
      out.insert(out.end(), block + kBlock, block + 2 * kBlock);
    }
    return out;
  }
  int rc = 0;
  tde* t = nullptr;
  std::vector<float> work;
};

// For a tail of 4800, half is 8192, the next power of two. Twice that, 16384, rounded up to whole
// blocks of 160 gives the ring of 16480, and the partition 2730 + 2731 + 2731 adds up to half
// again.
TEST(TdeTest, SizesFromTheSearchTail) {
  struct Case {
    int tail;
    int half, steps, ring_len;
    std::vector<int32_t> partition;
  } cases[] = {
      {4800, 8192, 5, 16480, {0, 2730, 2731, 2731, 0}},
      {-5, 0, 0, 0, {}},                               // no estimation
      {0, 16384, 5, 32800, {0, 5461, 5461, 5462, 0}},  // fallback of 16000 samples
      {1280, 2048, 5, 4160, {0, 682, 683, 683, 0}},
      {400, 512, 3, 1120, {0, 512, 0}},  // at least 3 blocks
  };
  for (const Case& c : cases) {
    // A negative tail turns the search off; the fixed -160 keeps this case apart from the off mode
    // checked below.
    Estimator e(c.tail < 0 ? -160 : 0, c.tail);
    ASSERT_EQ(kFeOk, e.rc);
    EXPECT_EQ(c.tail < 0 ? kTdeFixedOnly : kTdeEstimate, e.t->mode) << c.tail;
    EXPECT_EQ(c.half, e.t->half) << c.tail;
    if (c.tail < 0) continue;
    EXPECT_EQ(c.half * 16, tde_work_size(e.t));
    EXPECT_EQ(c.steps, e.t->steps);
    EXPECT_EQ(c.ring_len, e.t->ring_len);
    EXPECT_EQ(c.partition, std::vector<int32_t>(e.t->partition, e.t->partition + e.t->steps));
  }
  Estimator off(0, -1);
  EXPECT_EQ(kTdeOff, off.t->mode);
  tde* no_ref = nullptr;
  ASSERT_EQ(kFeOk, tde_create(1, 0, kBlock, -160, 4800, &no_ref));
  EXPECT_EQ(kTdeOff, no_ref->mode);
  tde_free(no_ref);
  EXPECT_EQ(0, tde_work_size(nullptr));
}

// Five milliseconds are 80 samples at 16 kHz, so a lag of 60 is found but leaves the estimate at
// 0.
TEST(TdeTest, AcceptsOnlyMicrophoneLagsBeyondFiveMilliseconds) {
  struct Case {
    int mic_lag;
    int expect;
  } cases[] = {{480, -480}, {0, 0}, {60, 0}, {1000, -1000}};
  const std::vector<int16_t> ref = Noise(16000 * 4, 1);
  for (const Case& c : cases) {
    Estimator e(0, 4800);
    std::vector<int16_t> mic = Delayed(ref, c.mic_lag);
    std::vector<int16_t> out = e.Run(mic, ref);
    EXPECT_EQ(c.expect, e.t->estimate) << c.mic_lag;
    EXPECT_EQ(c.expect, tde_delay(e.t));
    EXPECT_EQ(-c.mic_lag, e.t->last_lag);  // found even where not accepted
    // Once accepted, the processed reference is the reference from that long ago.
    size_t tail = out.size() - kBlock;
    std::vector<int16_t> expected = Delayed(ref, -c.expect);
    EXPECT_TRUE(std::equal(out.begin() + tail, out.end(), expected.begin() + tail)) << c.mic_lag;
  }
}

// The move is measured from the accepted estimate, not from the last lag: 530 is 50 away from 480
// and changes nothing, while 600 is 120 away and is taken, though only 70 from 530.
TEST(TdeTest, KeepsTheEstimateUnlessTheLagMovesBy81) {
  const std::vector<int16_t> ref = Noise(16000 * 12, 2);
  std::vector<int16_t> mic(ref.size());
  // 480 for 4 s, then 530 for 4 s, then 600.
  for (size_t i = 0; i < ref.size(); ++i) {
    int d = i < 64000 ? 480 : (i < 128000 ? 530 : 600);
    mic[i] = i >= static_cast<size_t>(d) ? ref[i - d] : 0;
  }
  Estimator e(0, 4800);
  e.Run(mic, ref, 0, 64000);
  EXPECT_EQ(-480, e.t->estimate);
  e.Run(mic, ref, 64000, 128000);
  EXPECT_EQ(-530, e.t->last_lag);
  EXPECT_EQ(-480, e.t->estimate);
  e.Run(mic, ref, 128000);
  EXPECT_EQ(-600, e.t->estimate);
}

TEST(TdeTest, WithoutWorkMemoryOnlyTheFixedDelayRuns) {
  const std::vector<int16_t> ref = Noise(16000 * 3, 5);
  const std::vector<int16_t> mic = Delayed(ref, 480);
  Estimator e(-160, 4800);
  tde_set_work(e.t, nullptr);
  std::vector<int16_t> out = e.Run(mic, ref);
  // The fixed 160 leaves 320 of the 480 samples to find, so an estimate of 0 shows that no search
  // ran.
  EXPECT_EQ(0, e.t->estimate);
  std::vector<int16_t> expected = Delayed(ref, 160);
  EXPECT_TRUE(std::equal(out.begin(), out.end(), expected.begin()));
}

TEST(TdeTest, SilentReferenceRunsNoSearch) {
  const std::vector<int16_t> mic = Noise(16000 * 3, 3);
  const std::vector<int16_t> ref(mic.size(), 0);
  Estimator e(0, 4800);
  e.Run(mic, ref);
  EXPECT_EQ(0, e.t->last_lag);
  EXPECT_EQ(0, e.t->estimate);
}

TEST(TdeTest, FixedOffsetDelaysFirstAndEstimatesOnTop) {
  // Microphone 1600 + 480 samples behind: the fixed 1600 leaves 480 to find.
  const std::vector<int16_t> ref = Noise(16000 * 5, 4);
  const std::vector<int16_t> mic = Delayed(ref, 2080);
  Estimator e(-1600, 4800);
  ASSERT_EQ(kFeOk, e.rc);
  std::vector<int16_t> out = e.Run(mic, ref);
  EXPECT_EQ(-480, e.t->estimate);
  // tde_delay adds the fixed part to the estimate: -1600 - 480 = -2080.
  EXPECT_EQ(-2080, tde_delay(e.t));
  size_t tail = out.size() - kBlock;
  std::vector<int16_t> expected = Delayed(ref, 2080);
  EXPECT_TRUE(std::equal(out.begin() + tail, out.end(), expected.begin() + tail));

  Estimator fixed_only(-1600, -1);
  out = fixed_only.Run(mic, ref);
  expected = Delayed(ref, 1600);
  // A fixed delay holds from the first sample, so the whole output is compared and not just the
  // last block.
  EXPECT_TRUE(std::equal(out.begin(), out.end(), expected.begin()));
  EXPECT_EQ(-1600, tde_delay(fixed_only.t));
}

}  // namespace
}  // namespace redezur
