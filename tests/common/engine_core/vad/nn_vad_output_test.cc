// The buffered interface: pieces of voice audio, their times, flags and
// lengths, and the result records.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/engine_core/vad/vad_test_support.h"
#include "testing/base/log_capture.h"

namespace deradudo {
namespace {

using testing::ScriptedAudio;
using testing::ScriptedVad;

constexpr int32_t kFrame = 160;

// Feeds frames [from, to) of the audio and returns the result.
PimVadResult* Feed(PimVad* vad, const std::vector<int16_t>& audio, int32_t from, int32_t to) {
  vad->SetData2(audio.data() + from * kFrame, (to - from) * kFrame * 2, false);
  return vad->GetResult();
}

// Every sample of frame f is f, so a piece shows which frames it holds.
std::vector<int16_t> NumberedSpeech(int32_t frames, int32_t speech_from, int32_t speech_to) {
  std::vector<int16_t> audio = ScriptedAudio(frames, {{speech_from, speech_to}});
  for (int32_t f = speech_from; f < speech_to; ++f) {
    std::fill(audio.begin() + f * kFrame, audio.begin() + (f + 1) * kFrame,
              static_cast<int16_t>(f));
  }
  return audio;
}

TEST(VadOutputTest, PiecesFollowTheSegmentAcrossRuns) {
  ScriptedVad v;
  ASSERT_NE(nullptr, v.vad);
  const auto audio = NumberedSpeech(700, 100, 500);

  PimVadResult* r = Feed(v.vad, audio, 0, 50);
  EXPECT_EQ(0, r->segment_count);
  EXPECT_EQ(nullptr, r->segments);
  ASSERT_NE(nullptr, r->snr);
  EXPECT_EQ(0.0f, r->snr->noise_level);
  EXPECT_EQ(0.0f, r->snr->snr);
  EXPECT_EQ(nullptr, r->frame_probs);
  PimVad::FreeResult(&r);

  // The window turns to speech at frame 119: frames 77..119.
  r = Feed(v.vad, audio, 50, 121);
  ASSERT_EQ(1, r->segment_count);
  PimVadSegment s = r->segments[0];
  EXPECT_EQ(770, s.start);
  EXPECT_EQ(1200, s.end);
  EXPECT_EQ(1, s.has_start);
  EXPECT_EQ(0, s.has_end);
  EXPECT_EQ(0, s.extra);
  ASSERT_EQ(43 * 320, s.length);
  EXPECT_EQ(0, s.data[0]);  // frame 77 is still silence
  EXPECT_EQ(100, s.data[(100 - 77) * kFrame]);
  EXPECT_EQ(119, s.data[43 * kFrame - 1]);
  PimVad::FreeResult(&r);

  r = Feed(v.vad, audio, 121, 124);
  ASSERT_EQ(1, r->segment_count);
  s = r->segments[0];
  EXPECT_EQ(1200, s.start);
  EXPECT_EQ(1230, s.end);
  EXPECT_EQ(0, s.has_start + s.has_end);
  ASSERT_EQ(3 * 320, s.length);
  EXPECT_EQ(120, s.data[0]);
  PimVad::FreeResult(&r);

  PimVad::FreeResult(&(r = Feed(v.vad, audio, 124, 502)));

  // The end is placed at frame 527 by frame 579, after voice frames up to
  // 578 were handed out: the end time goes back and the audio is trimmed.
  redezur::testing::LogCapture log;
  r = Feed(v.vad, audio, 502, 581);
  ASSERT_EQ(1, r->segment_count);
  s = r->segments[0];
  EXPECT_EQ(5010, s.start);
  EXPECT_EQ(5280, s.end);
  EXPECT_EQ(1, s.has_end);
  EXPECT_EQ((5280 - 5010) * 32, s.length);
  // One misplaced end, told before and after the audio moves.
  size_t told = 0;
  for (const auto& piece : log.Pieces()) {
    if (piece.text.find("something wrong with the VAD algorithm") != std::string::npos) ++told;
  }
  EXPECT_EQ(told, 2u);
  PimVad::FreeResult(&r);
}

TEST(VadOutputTest, FinalEndsTheSegmentAndTakesEverythingBuffered) {
  ScriptedVad v;
  ASSERT_NE(nullptr, v.vad);
  const auto audio = NumberedSpeech(300, 100, 300);
  PimVadResult* r = Feed(v.vad, audio, 0, 300);
  ASSERT_EQ(1, r->segment_count);
  EXPECT_EQ(0, r->segments[0].has_end);
  PimVad::FreeResult(&r);
  v.vad->SetData2(nullptr, 0, true);
  r = v.vad->GetResult();
  ASSERT_EQ(1, r->segment_count);
  EXPECT_EQ(2990, r->segments[0].start);
  EXPECT_EQ(3000, r->segments[0].end);
  EXPECT_EQ(1, r->segments[0].has_end);
  ASSERT_EQ(320, r->segments[0].length);
  EXPECT_EQ(299, r->segments[0].data[kFrame - 1]);
  EXPECT_EQ((std::vector<testing::VadEvent>{{'e', 299, false}}), v.rec.Of('e'));
  PimVad::FreeResult(&r);
}

TEST(VadOutputTest, SegmentCutAtTheMaximumTimeIsMarked) {
  ScriptedVad v({"max-single-segment-time=2000"});
  ASSERT_NE(nullptr, v.vad);
  const auto audio = ScriptedAudio(400, {{100, 400}});
  PimVadResult* r = Feed(v.vad, audio, 0, 400);
  ASSERT_EQ(1, r->segment_count);
  const PimVadSegment& s = r->segments[0];
  EXPECT_EQ(770, s.start);
  EXPECT_EQ(2780, s.end);  // 10 x (277 - 77 + 1) > 2000 first at frame 277
  EXPECT_EQ(1, s.has_start);
  EXPECT_EQ(1, s.has_end);
  EXPECT_EQ(1, s.extra);
  EXPECT_EQ(2010 * 32, s.length);
  PimVad::FreeResult(&r);
  r = Feed(v.vad, audio, 0, 10);  // ended until Reset
  EXPECT_EQ(0, r->segment_count);
  PimVad::FreeResult(&r);
}

TEST(VadOutputTest, SegmentResultsCarryTheTag) {
  ScriptedVad v;
  ASSERT_NE(nullptr, v.vad);
  const auto audio = ScriptedAudio(200, {{100, 200}});
  PimVadDataParams p{audio.data(), static_cast<int32_t>(audio.size() * 2), 0, 7, 1.0f};
  ASSERT_TRUE(v.vad->SetDataWithParams(&p));
  PimVadSegmentResult* r = v.vad->GetSegmentResult();
  ASSERT_EQ(1, r->segment_count);
  EXPECT_EQ(7, r->segments[0].extra);
  EXPECT_EQ(770, r->segments[0].start);
  PimVad::FreeSegmentResult(&r);
  EXPECT_EQ(nullptr, r);
  PimVad::FreeSegmentResult(&r);  // null stays null

  // A prior at or below fe_prior_prob turns every frame to silence.
  ScriptedVad quiet;
  ASSERT_NE(nullptr, quiet.vad);
  PimVadDataParams q{audio.data(), static_cast<int32_t>(audio.size() * 2), 0, 0, 0.0f};
  quiet.vad->SetDataWithParams(&q);
  r = quiet.vad->GetSegmentResult();
  EXPECT_EQ(0, r->segment_count);
  PimVad::FreeSegmentResult(&r);
}

TEST(VadOutputTest, WithoutKeptAudioPiecesAreEmptyButEventsFire) {
  ScriptedVad v({"new-api-mode=false"});
  ASSERT_NE(nullptr, v.vad);
  redezur::testing::LogCapture log;
  const auto audio = ScriptedAudio(200, {{100, 200}});
  PimVadResult* r = Feed(v.vad, audio, 0, 200);
  EXPECT_EQ((std::vector<testing::VadEvent>{{'s', 77, false}}), v.rec.Of('s'));
  ASSERT_EQ(1, r->segment_count);
  EXPECT_EQ(0, r->segments[0].length);
  EXPECT_TRUE(log.Contains("error in calling pop_data_buf"));
  PimVad::FreeResult(&r);
}

}  // namespace
}  // namespace deradudo
