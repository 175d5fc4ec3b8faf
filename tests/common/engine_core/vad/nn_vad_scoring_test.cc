// Frame scoring: network blocks, posteriors, the energy and noise gates, the
// penalty and the multi-threshold stages.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <utility>
#include <vector>

#include "common/engine_core/vad/nn_vad.h"
#include "common/engine_core/vad/vad_test_support.h"
#include "testing/base/log_capture.h"

namespace deradudo {
namespace {

using testing::ScriptedAudio;
using testing::ScriptedVad;
using testing::VadEvent;

TEST(VadScoringTest, PosteriorsAreTheSoftmaxOfTheOutputs) {
  ScriptedVad v({"output_frame_probs=true"});
  ASSERT_NE(nullptr, v.vad);
  const auto audio = ScriptedAudio(10, {{0, 5}});
  v.vad->SetData2(audio.data(), static_cast<int32_t>(audio.size() * 2), false);
  PimVadResult* r = v.vad->GetResult();
  // One frame is held back for the final pass.
  ASSERT_EQ(9, r->frame_prob_count);
  const double speech = 1.0 / (1.0 + std::exp(-8.0));  // outputs -4 and +4
  for (int32_t i = 0; i < r->frame_prob_count; ++i) {
    const PimVadFrameProb& p = r->frame_probs[i];
    const double q = i < 5 ? speech : 1.0 - speech;
    EXPECT_EQ(i, p.frame);
    EXPECT_EQ(i * 10, p.time);
    EXPECT_NEAR(q, p.speech_prob, 2e-4) << i;
    EXPECT_NEAR(std::log(q), p.log_speech, 1e-3) << i;
    EXPECT_NEAR(std::log(1.0 - q), p.noise_score, 2e-3) << i;
  }
  PimVad::FreeResult(&r);
  v.vad->SetData2(nullptr, 0, true);
  r = v.vad->GetResult();
  ASSERT_EQ(1, r->frame_prob_count);
  EXPECT_EQ(9, r->frame_probs[0].frame);
  EXPECT_EQ(90, r->frame_probs[0].time);
  PimVad::FreeResult(&r);
  EXPECT_EQ(nullptr, r);
}

// With n frames gathered per run (nn-eval-block-size) and one scored, a pass
// that is not final leaves n - 1 frames (at least one); the final pass
// scores them all. A size below one frame per run is taken as one.
TEST(VadScoringTest, BlockSchedulingLeavesFramesForTheNextPass) {
  struct Case {
    int32_t eval_block;
    int32_t scored_before_final;
  };
  for (const Case& c : {Case{1, 9}, Case{3, 8}, Case{0, 9}}) {
    ScriptedVad v(
        {"output_frame_probs=true", "nn-eval-block-size=" + std::to_string(c.eval_block)});
    ASSERT_NE(nullptr, v.vad);
    const auto audio = ScriptedAudio(10, {{0, 10}});
    v.vad->SetData2(audio.data(), static_cast<int32_t>(audio.size() * 2), false);
    PimVadResult* r = v.vad->GetResult();
    EXPECT_EQ(c.scored_before_final, r->frame_prob_count) << c.eval_block;
    PimVad::FreeResult(&r);
    v.vad->SetData2(nullptr, 0, true);
    r = v.vad->GetResult();
    EXPECT_EQ(10 - c.scored_before_final, r->frame_prob_count) << c.eval_block;
    ASSERT_GT(r->frame_prob_count, 0);
    EXPECT_EQ(9, r->frame_probs[r->frame_prob_count - 1].frame) << c.eval_block;
    PimVad::FreeResult(&r);
  }
}

// A network that gives each frame back two runs late and has one output:
// frame numbers advance by the frames produced, and the one posterior is 1.
TEST(VadScoringTest, DelayingNetworkAdvancesByTheFramesProduced) {
  testing::ScriptedFrontEndScope scope;
  testing::VadFiles files;
  const std::string model =
      std::string(REDEZUR_SOURCE_DIR) + "/tests/data/common/engine_core/vad/delayed_one.bin";
  PimVad* vad = PimVad::Create(files.Config({"output_frame_probs=true"}).c_str(), model.c_str());
  ASSERT_NE(nullptr, vad);
  vad->Reset();
  const auto audio = ScriptedAudio(10, {{0, 10}});
  vad->SetData2(audio.data(), static_cast<int32_t>(audio.size() * 2), false);
  PimVadResult* r = vad->GetResult();
  ASSERT_EQ(9 - 2, r->frame_prob_count);  // 9 runs, the first two produce nothing
  for (int32_t i = 0; i < r->frame_prob_count; ++i) {
    EXPECT_EQ(i, r->frame_probs[i].frame);
    EXPECT_EQ(0.0f, r->frame_probs[i].speech_prob);
    EXPECT_NEAR(0.0f, r->frame_probs[i].noise_score, 1e-3);  // ln of a sum of 1
  }
  PimVad::FreeResult(&r);
  PimVad::Destroy(vad);
}

// Quiet speech at amplitude 5: energy 10 (x 0.0025 of the frame power), 96 dB
// above digital silence.
TEST(VadScoringTest, PenaltyAndNoiseGateDecideQuietSpeech) {
  struct Case {
    const char* name;
    std::vector<std::string> options;
    bool starts;
  };
  const Case cases[] = {
      {"NoGate", {}, true},
      {"PenaltyBelowTheSpeechPosterior", {"decibel-threshold=40", "max-penalty-factor=0.5"}, true},
      {"PenaltyAboveTheSpeechPosterior", {"decibel-threshold=40", "max-penalty-factor=2"}, false},
      {"SnrThresholdMet", {"snr-threshold=90"}, true},
      {"SnrThresholdMissed", {"snr-threshold=100"}, false},
      {"OffsetAboveOne", {"speech-noise-thres=1.0"}, false},
  };
  for (const Case& c : cases) {
    ScriptedVad v(c.options);
    ASSERT_NE(nullptr, v.vad);
    v.RunDirect(ScriptedAudio(200, {{100, 200}}, 5), false);
    const auto starts = v.rec.Of('s');
    EXPECT_EQ(c.starts, !starts.empty() && !starts[0].is_fake) << c.name;
  }
}

TEST(VadScoringTest, MultiThresholdShortensTheEndSilenceAsTheRunGrows) {
  struct Case {
    int32_t speech_from;
    int32_t end;  // 100 speech frames, then silence until the end
  };
  // Tmax 60 s: stage bounds 50 s, 52 s, 56 s; end-silence limits 650, 450,
  // 350 and (stage 4) 150 ms.
  for (const Case& c : {Case{100, 227}, Case{5030, 5157}, Case{5300, 5427}, Case{5700, 5827}}) {
    ScriptedVad v({"multi-thresh-mode=true", "max-end-silence-time-thresh=400",
                   "max-end-silence-stage4=300", "max-start-silence-time=1000000"});
    ASSERT_NE(nullptr, v.vad);
    v.RunDirect(ScriptedAudio(c.speech_from + 300, {{c.speech_from, c.speech_from + 100}}), false);
    const auto ends = v.rec.Of('e');
    ASSERT_EQ(1u, ends.size()) << c.speech_from;
    EXPECT_EQ((VadEvent{'e', c.end, false}), ends[0]) << c.speech_from;
  }
}

TEST(VadScoringTest, MisorderedStageFractionsWarnOnEveryFrame) {
  ScriptedVad v({"multi-thresh-mode=true", "total-frame-time-stage1=0.99",
                 "total-frame-time-stage2=0.5", "max-single-segment-time=200000"});
  ASSERT_NE(nullptr, v.vad);
  redezur::testing::LogCapture log;
  ::testing::internal::CaptureStdout();
  v.RunDirect(ScriptedAudio(11, {}), false);
  EXPECT_EQ("", ::testing::internal::GetCapturedStdout());
  const std::string out = log.Text();
  size_t n = 0;
  for (size_t p = out.find("[Warning] param set error!!!!"); p != std::string::npos;
       p = out.find("[Warning] param set error!!!!", p + 1)) {
    ++n;
  }
  EXPECT_EQ(10u, n);  // frames 0..9 scored, frame 10 held back
}

// An engine without a usable network: every block fails, is logged, and the
// frames still count, so the start time-out comes at frame 300 as with a
// network that hears only silence.
TEST(VadScoringTest, FailedNetworkRunsKeepFrameNumbersAligned) {
  testing::ScriptedFrontEndScope scope;
  testing::VadFiles files;
  NNVad vad(files.Config({}).c_str(), nullptr, testing::MakeScriptedFrontEnd());
  testing::EventRecorder rec;
  rec.Attach(&vad);
  vad.Reset();
  redezur::testing::LogCapture log;
  const auto audio = ScriptedAudio(400, {{100, 400}});
  vad.SetData(audio.data(), static_cast<int32_t>(audio.size() * 2));
  vad.Detect(false);
  EXPECT_TRUE(log.Contains("network run failed"));
  EXPECT_EQ((std::vector<VadEvent>{{'s', 0, true}}), rec.Of('s'));
  const auto silence = rec.Of('q');
  ASSERT_FALSE(silence.empty());
  EXPECT_EQ(299, silence.back().frame);
  EXPECT_EQ(399, vad.failed_frames());  // every frame read, the last held back
}

}  // namespace
}  // namespace deradudo
