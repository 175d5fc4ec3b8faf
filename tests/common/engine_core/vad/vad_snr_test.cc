// Signal-to-noise estimate over the voice pieces of results and their gaps.
#include "common/engine_core/vad/vad_snr.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "common/engine_core/vad/vad_test_support.h"

namespace deradudo {
namespace {

// Constant-level audio: the RMS of every block is the level.
void Append(std::vector<int16_t>* audio, int32_t ms, int16_t level) {
  // 16 samples per millisecond is 16 kHz, the same 16 that the tests pass to Update.
  audio->insert(audio->end(), static_cast<size_t>(ms) * 16, level);
}

// The result points into this object's own seg and info, so a copy would still point at the
// original; the tests build it in place. Update hands its figures back through result.snr.
struct OneSegment {
  PimVadSegment seg{};
  PimVadSnrInfo info{};
  PimVadResult result{};
  OneSegment(int32_t start, int32_t end) {
    seg.start = start;
    seg.end = end;
    result.segments = &seg;
    result.segment_count = 1;
    result.snr = &info;
  }
};

TEST(VadSnrTest, LevelsOfNoiseAndSpeechGiveTheRatio) {
  std::vector<int16_t> audio;
  Append(&audio, 1000, 100);
  Append(&audio, 2000, 1000);
  Append(&audio, 2000, 100);
  OneSegment r(1000, 3000);
  VadSnrEstimate est;
  est.Update(audio, 16, 1, false, &r.result);
  EXPECT_FLOAT_EQ(100.0f, r.info.noise_level);
  EXPECT_FLOAT_EQ(1000.0f, r.info.speech_level);
  EXPECT_NEAR(10.0f, r.info.snr, 1e-4);
}

TEST(VadSnrTest, GapsOfAtMost100msAreNotMeasured) {
  struct Case {
    int32_t gap_ms;
    float noise;
  };
  // With a 100 ms gap only the trailing second at level 100 counts. With 101 ms both gaps count
  // and (50 + 100) / 2 = 75, so a short gap weighs as much as a long one.
  for (const Case& c : {Case{100, 100.0f}, Case{101, 75.0f}}) {
    std::vector<int16_t> audio;
    Append(&audio, c.gap_ms, 50);
    Append(&audio, 1000, 1000);
    Append(&audio, 1000, 100);
    OneSegment r(c.gap_ms, c.gap_ms + 1000);
    VadSnrEstimate est;
    est.Update(audio, 16, 1, false, &r.result);
    EXPECT_FLOAT_EQ(c.noise, r.info.noise_level) << c.gap_ms;
  }
}

TEST(VadSnrTest, QuietBlocksDecideTheNoiseLevelOnlyWhenTheyDominate) {
  struct Case {
    std::vector<int16_t> blocks;  // one level per 200-sample block
    float level;
  };
  // The means worked out: (150 + 150 + 600 + 600) / 4 = 375, and (150 + 4 * 300) / 5 = 270, where
  // the one quiet block is only 0.2 of the five.
  const Case cases[] = {
      {{150, 150, 600, 600}, 375.0f},       // loud not below quiet: mean of all
      {{150, 150, 150, 600}, 150.0f},       // quiet mean
      {{150, 300, 300, 300, 300}, 270.0f},  // quiet not above 0.3 of the blocks
  };
  for (const Case& c : cases) {
    std::vector<int16_t> audio;
    for (int16_t l : c.blocks) audio.insert(audio.end(), kVadSnrBlock, l);
    EXPECT_FLOAT_EQ(c.level, VadNoiseLevel(audio, 0, static_cast<int64_t>(c.blocks.size())));
  }
  // 300 samples hold one whole block of 200, so a request for five blocks measures just that one.
  std::vector<int16_t> short_audio(300, 100);
  EXPECT_FLOAT_EQ(100.0f, VadNoiseLevel(short_audio, 0, 5));  // blocks past the end unread
  // Zero blocks give level 0 instead of a division by zero.
  EXPECT_FLOAT_EQ(0.0f, VadSpeechLevel(short_audio, 0, 0));
}

TEST(VadSnrTest, ModeZeroAndEmptyResultsAndTheFinalClear) {
  std::vector<int16_t> audio;
  Append(&audio, 1000, 100);
  Append(&audio, 1000, 1000);
  Append(&audio, 1000, 400);
  VadSnrEstimate est;
  OneSegment r(1000, 2000);
  est.Update(audio, 16, 0, false, &r.result);
  EXPECT_EQ(-1.0f, r.info.noise_level);
  EXPECT_EQ(-1.0f, r.info.snr);

  PimVadSnrInfo info{};
  PimVadResult none{};
  none.snr = &info;
  est.Update({}, 16, 0, false, &none);
  EXPECT_EQ(0.0f, info.noise_level);
  EXPECT_EQ(-1.0f, info.snr);

  // Accumulated over calls until a final one clears them.
  est.Update(audio, 16, 1, true, &r.result);
  // The gaps at 100 and 400 average to 250. That call was final, so the next one starts afresh;
  // had those two levels stayed in, the result could not be 50.
  EXPECT_FLOAT_EQ(250.0f, r.info.noise_level);
  std::vector<int16_t> other;
  Append(&other, 1000, 50);
  Append(&other, 1000, 1000);
  Append(&other, 1000, 50);
  est.Update(other, 16, 1, false, &r.result);
  EXPECT_FLOAT_EQ(50.0f, r.info.noise_level);
}

// Two engines with different noise keep their own estimates.
TEST(VadSnrTest, EnginesKeepTheirOwnAccumulators) {
  testing::ScriptedVad a({"snr-mode=1"});
  testing::ScriptedVad b({"snr-mode=1"});
  ASSERT_NE(nullptr, a.vad);
  ASSERT_NE(nullptr, b.vad);
  auto run = [](PimVad* vad, int16_t noise) {
    // Noise alternates in sign, so the scripted front end hears silence.
    std::vector<int16_t> audio;
    Append(&audio, 1000, noise);
    Append(&audio, 2000, 1000);
    Append(&audio, 3000, noise);
    // Flipping every second noise sample makes the sum over a 160-sample shift zero, while the
    // squares, and so the RMS, stay at the noise level. Speech samples of 1000 do not match the
    // noise value and stay positive.
    for (size_t i = 0; i < audio.size(); i += 2) {
      if (audio[i] == noise) audio[i] = static_cast<int16_t>(-noise);
    }
    vad->SetData2(audio.data(), static_cast<int32_t>(audio.size() * 2), false);
    PimVadResult* r = vad->GetResult();
    EXPECT_EQ(1, r->segment_count);
    vad->UpdateSNR(r);
    // Copied out before FreeResult, because the info hangs from the result being released.
    const PimVadSnrInfo info = *r->snr;
    PimVad::FreeResult(&r);
    return info;
  };
  // The first engine has already measured 300 when the second runs, so an accumulator shared by
  // both would pull the second figure away from 100.
  EXPECT_FLOAT_EQ(300.0f, run(a.vad, 300).noise_level);
  EXPECT_FLOAT_EQ(100.0f, run(b.vad, 100).noise_level);
}

}  // namespace
}  // namespace deradudo
