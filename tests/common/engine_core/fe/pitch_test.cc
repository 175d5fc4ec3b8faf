/*
 * Tests pitch extraction at three levels: the tracker that turns a waveform into pairs of
 * correlation (NCCF) and pitch, the post-processing that turns such pairs into features, and the
 * component inside a pipeline. The post-processing tests use a fake source, so that their inputs
 * are exact and end when the test says so. Seeded generators stand in for the random noise on the
 * delta-pitch, which makes results comparable from run to run. Reads from the tracker come after
 * InputFinished.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <stdexcept>
#include <vector>

#include "common/engine_core/base/parse_options.h"
#include "common/engine_core/fe/online_pitch_tracker.h"
#include "common/engine_core/fe/online_process_pitch.h"
#include "common/engine_core/fe/waveform2pitch.h"
#include "fe_test_support.h"
#include "testing/base/log_capture.h"

namespace deradudo {
namespace {

// A (NCCF, pitch) source with frames set by the test.
class FakePitchSource : public OnlineFeatureInterface {
 public:
  int32_t Dim() const override { return 2; }
  int32_t NumFramesReady() const override { return static_cast<int32_t>(frames.size()); }
  // No frame counts as the last one until the test sets finished, so a consumer has to expect more
  // frames to come.
  bool IsLastFrame(int32_t frame) const override {
    return finished && frame + 1 == NumFramesReady();
  }
  // Writes into the caller's vector without resizing it, so that vector must already hold two
  // values.
  void GetFrame(int32_t frame, std::vector<float>* feat) override {
    if (frame < 0 || frame >= NumFramesReady()) throw std::runtime_error("");
    (*feat)[0] = frames[static_cast<size_t>(frame)].first;
    (*feat)[1] = frames[static_cast<size_t>(frame)].second;
  }
  std::vector<std::pair<float, float>> frames;
  bool finished = false;
};

// Each call starts a separate sequence from its seed, while copies of the returned function share
// one state and go on where another copy stopped.
PitchNoiseSource SeededNoise(uint32_t seed) {
  auto state = std::make_shared<uint32_t>(seed);
  return [state] {
    *state = *state * 1103515245u + 12345u;
    return static_cast<int32_t>(*state & 0x7FFFFFFFu);
  };
}

std::vector<float> Tone(float f0, int32_t rate, float seconds, float amplitude) {
  std::vector<float> x(static_cast<size_t>(rate * seconds));
  for (size_t i = 0; i < x.size(); ++i) {
    const double t = static_cast<double>(i) / rate;
    double v = 0.0;
    for (int h = 1; h <= 5; ++h) v += std::sin(2 * M_PI * f0 * h * t) / h;
    x[i] = static_cast<float>(amplitude * v);
  }
  return x;
}

TEST(PitchTrackerTest, DefaultGeometry) {
  // The braces matter: with round brackets this line would declare a function instead of a
  // tracker.
  OnlinePitchTracker tracker{PitchTrackOptions()};
  EXPECT_EQ(tracker.NumLags(), 417);
  // The lags run from 0.0025 s, one period at 400 Hz, to 0.0199 s, about 50 Hz. At 4 kHz that is
  // 10 to about 79.6 samples, so the whole-sample lags 8 to 82 enclose them on both sides.
  EXPECT_EQ(tracker.FirstLag(), 8);
  EXPECT_EQ(tracker.LastLag(), 82);
  EXPECT_FLOAT_EQ(tracker.Lags().front(), 0.0025f);
  EXPECT_NEAR(tracker.Lags().back(), 0.0199, 1e-4);
  ParseOptions opts("t");
  Waveform2Pitch pitch(&opts, "Waveform2Pitch");
  pitch.SetInputDim(160);
  pitch.Init();
  EXPECT_EQ(pitch.OutputDim(), 3);
}

TEST(PitchTrackerTest, ResampleRateMustExceedTwiceTheCutoff) {
  PitchTrackOptions opts;
  opts.resample_freq = 2000.0f;
  // The options are checked in the constructor, before there is a waveform. Braces again: with
  // round brackets the statement would declare a variable named opts.
  EXPECT_THROW(OnlinePitchTracker{opts}, std::runtime_error);
}

TEST(PitchTrackerTest, TracksAHarmonicTone) {
  for (float f0 : {120.0f, 220.0f}) {
    PitchTrackOptions opts;
    OnlinePitchTracker tracker(opts);
    tracker.AcceptWaveform(Tone(f0, 16000, 1.0f, 3000.0f));
    tracker.InputFinished();
    ASSERT_EQ(tracker.NumFramesReady(), 98);  // (4000 - 100) / 40 + 1 at 4 kHz
    std::vector<float> frame(2);
    // Leaves out the frames near both ends of the tone. The tolerance is one percent, 1.2 Hz at
    // 120 Hz.
    for (int32_t t = 10; t < 90; ++t) {
      tracker.GetFrame(t, &frame);
      ASSERT_NEAR(frame[1], f0, f0 * 0.01f) << "frame " << t;
      ASSERT_GT(frame[0], 0.9f) << "frame " << t;
    }
  }
}

TEST(PitchTrackerTest, SilenceGivesZeroNccf) {
  OnlinePitchTracker tracker{PitchTrackOptions()};
  tracker.AcceptWaveform(std::vector<float>(8000, 0.0f));
  tracker.InputFinished();
  ASSERT_GT(tracker.NumFramesReady(), 40);
  std::vector<float> frame(2);
  for (int32_t t = 0; t < tracker.NumFramesReady(); ++t) {
    tracker.GetFrame(t, &frame);
    // Silence has no energy to normalise by. The exact comparison would also fail on a NaN from a
    // division of zero by zero.
    EXPECT_EQ(frame[0], 0.0f);
  }
}

TEST(PitchTrackerTest, OnlineBallastMakesThePathIndependentOfChunking) {
  const std::vector<int16_t> speech = fe_test::ReadSpeech("speech16k.s16");
  const std::vector<float> x(speech.begin(), speech.end());
  PitchTrackOptions opts;
  opts.nccf_ballast_online = true;
  // The last chunk may be shorter than the others. 1234 is no multiple of the 160-sample shift, so
  // the cuts fall inside frames.
  auto run = [&](size_t chunk) {
    OnlinePitchTracker tracker(opts);
    for (size_t pos = 0; pos < x.size(); pos += chunk) {
      const size_t n = std::min(chunk, x.size() - pos);
      tracker.AcceptWaveform(std::vector<float>(x.begin() + pos, x.begin() + pos + n));
    }
    tracker.InputFinished();
    std::vector<float> all, frame(2);
    for (int32_t t = 0; t < tracker.NumFramesReady(); ++t) {
      tracker.GetFrame(t, &frame);
      all.insert(all.end(), frame.begin(), frame.end());
    }
    return all;
  };
  const std::vector<float> whole = run(x.size());
  ASSERT_GT(whole.size(), 200u);
  EXPECT_EQ(run(160), whole);
  EXPECT_EQ(run(1234), whole);
}

// Runs with the default options, without the online ballast of the test above. The redone pass
// shows in the log alone, so the capture is created before the tracker.
TEST(PitchTrackerTest, ShortUtteranceRedoesTheForwardPassAtTheEnd) {
  redezur::testing::LogCapture log;
  OnlinePitchTracker tracker{PitchTrackOptions()};
  const std::vector<int16_t> speech = fe_test::ReadSpeech("speech16k.s16");
  // In shift-sized chunks the early frames see a different energy than the
  // whole utterance has.
  for (size_t pos = 0; pos + 160 <= speech.size(); pos += 160) {
    tracker.AcceptWaveform(std::vector<float>(speech.begin() + pos, speech.begin() + pos + 160));
  }
  tracker.InputFinished();
  EXPECT_TRUE(log.Contains("Forward-cost per frame changed from"));
  EXPECT_TRUE(log.Contains("Pitch-tracking Viterbi cost is"));
}

TEST(PitchPostProcessTest, VoicingFeatureAndWeight) {
  const struct {
    float nccf;
    float feature;  // at pov-scale 2
    double weight;
  } cases[] = {
      {1.0f, -1.4976f, 0.99990},
      {0.5f, -0.1974f, 0.0638},
      {0.0f, 0.00003f, 0.00075},
      {-1.0f, 0.2192f, 0.99990},
  };
  // The feature falls as the correlation rises, so voiced frames have low values. The weight goes
  // by the size of the correlation and not its sign: 1 and -1 both give 0.99990. The function
  // returns the feature before scaling, hence the factor 2.
  for (const auto& c : cases) {
    EXPECT_NEAR(2.0f * OnlineProcessPitch::NccfToPovFeature(c.nccf), c.feature, 1e-4f) << c.nccf;
    EXPECT_NEAR(OnlineProcessPitch::NccfToPov(c.nccf), c.weight, 5e-5) << c.nccf;
  }
}

TEST(PitchPostProcessTest, FramesReadyFollowTheRightContextAndDelay) {
  FakePitchSource src;
  for (int i = 0; i < 100; ++i) src.frames.push_back({0.5f, 100.0f + i});
  PitchProcessOptions opts;
  OnlineProcessPitch p(opts, &src, SeededNoise(1));
  EXPECT_EQ(p.Dim(), 3);
  // While the source is open, the last 75 of its 100 frames are held back for their right context.
  // Once it is finished nothing more can come, and all 100 are ready.
  EXPECT_EQ(p.NumFramesReady(), 25);
  src.finished = true;
  EXPECT_EQ(p.NumFramesReady(), 100);
  opts.delay = 2;
  opts.add_delta_pitch = false;
  opts.add_normalized_log_pitch = false;
  opts.add_raw_log_pitch = true;
  OnlineProcessPitch delayed(opts, &src, SeededNoise(1));
  // A delay of 2 adds two outputs at the front, both copies of frame 0, so output t shows source
  // frame t - 2 and output 3 shows frame 1. The valid indices end at 101.
  EXPECT_EQ(delayed.NumFramesReady(), 102);
  std::vector<float> f0(2), f1(2), f2(2), f3(2);
  delayed.GetFrame(0, &f0);
  delayed.GetFrame(1, &f1);
  delayed.GetFrame(2, &f2);
  delayed.GetFrame(3, &f3);
  EXPECT_EQ(f0, f1);
  EXPECT_EQ(f0, f2);
  EXPECT_FLOAT_EQ(f0[1], std::log(100.0f));
  EXPECT_FLOAT_EQ(f3[1], std::log(101.0f));
  EXPECT_THROW(delayed.GetFrame(102, &f0), std::runtime_error);
}

TEST(PitchPostProcessTest, DeltaOfTheFirstFrameRepeatsIt) {
  FakePitchSource src;
  const float p[] = {100.0f, 110.0f, 130.0f, 90.0f};
  for (float v : p) src.frames.push_back({0.9f, v});
  src.finished = true;
  PitchProcessOptions opts;
  opts.delta_pitch_noise_stddev = 0.0f;
  opts.add_pov_feature = false;
  opts.add_normalized_log_pitch = false;
  OnlineProcessPitch proc(opts, &src, SeededNoise(3));
  std::vector<float> f(1);
  proc.GetFrame(0, &f);
  const float l0 = std::log(p[0]), l1 = std::log(p[1]), l2 = std::log(p[2]);
  // The two frames missing on the left are replaced by frame 0, which therefore carries the
  // weights -0.2 and -0.1 as well. With 100, 110 and 130 Hz the sum is about 0.062, and 0.62 after
  // the scale of 10.
  EXPECT_NEAR(f[0], 10.0f * (-0.2f * l0 - 0.1f * l0 + 0.1f * l1 + 0.2f * l2), 1e-5f);
}

TEST(PitchPostProcessTest, NoiseIsFixedPerFrameAndComesFromTheGenerator) {
  FakePitchSource src;
  for (int i = 0; i < 10; ++i) src.frames.push_back({0.9f, 150.0f});  // flat: delta 0
  src.finished = true;
  PitchProcessOptions opts;
  opts.add_pov_feature = false;
  opts.add_normalized_log_pitch = false;
  OnlineProcessPitch a(opts, &src, SeededNoise(5));
  OnlineProcessPitch b(opts, &src, SeededNoise(5));
  OnlineProcessPitch c(opts, &src, SeededNoise(6));
  std::vector<float> fa(1), fb(1), fc(1), again(1);
  a.GetFrame(7, &fa);
  // Noise drawn at the moment of reading would give frame 7 a different value here than in a. The
  // equality below requires that frames get their noise in frame order, whatever is read first.
  b.GetFrame(3, &fb);  // a different order of reads
  b.GetFrame(7, &fb);
  c.GetFrame(7, &fc);
  a.GetFrame(7, &again);
  EXPECT_NE(fa[0], 0.0f);
  EXPECT_EQ(fa, fb);
  EXPECT_EQ(fa, again);
  EXPECT_NE(fa, fc);
  EXPECT_LT(std::fabs(fa[0]), 10.0f * 0.005f * 6);  // scale x stddev x six sigma
}

// The pitch component inside a 16 kHz pipeline, with the raw log-pitch.
std::unique_ptr<FrontendPipeline> PitchPipeline() {
  auto p = fe_test::MakePipeline(
      "--input-type=FE_16K_16BIT_PCM\n--output-type=FE_MFCC_PITCH\n"
      "--Waveform2Pitch::add-raw-log-pitch=true\n");
  // The pitch component is third in this chain, and its index is fixed here. A change to the chain
  // makes the cast return null.
  auto* pitch = dynamic_cast<Waveform2Pitch*>(p->Component(2));
  // ASSERT cannot be used in a function that returns a value, so the null check below protects the
  // call.
  EXPECT_NE(pitch, nullptr);
  if (pitch != nullptr) pitch->SetNoiseSource(SeededNoise(9));
  p->Reset();
  return p;
}

TEST(PitchComponentTest, PipelineTracksAToneAndEmitsEveryFrame) {
  auto p = PitchPipeline();
  ASSERT_EQ(p->FeatureDim(), 17u);
  const std::vector<float> tone = Tone(200.0f, 16000, 1.5f, 3000.0f);
  const std::vector<int16_t> samples(tone.begin(), tone.end());
  const fe_test::Matrix m = fe_test::RunPipeline(p.get(), samples, 0);
  // (24000 - 400) / 160 + 1 = 148. Pitch must neither drop frames nor add any at the end, although
  // it becomes ready later than the cepstra.
  ASSERT_EQ(m.rows, (24000 - 400) / 160 + 1);  // one per filter-bank frame
  for (int32_t r = 20; r < m.rows - 20; ++r) {
    // In this matrix the frame comes first and the value second. The 13 cepstra take 0 to 12, the
    // voicing feature is 13 and the raw log-pitch, the last of four pitch values, is 16.
    ASSERT_NEAR(m.At(r, 16), std::log(200.0f), 0.01f) << r;  // raw log-pitch
    ASSERT_LT(m.At(r, 13), -1.0f) << r;                      // voiced
  }
}

TEST(PitchComponentTest, ResetRenewsTheTracker) {
  auto p = PitchPipeline();
  auto* pitch = dynamic_cast<Waveform2Pitch*>(p->Component(2));
  ASSERT_NE(pitch, nullptr);
  const std::vector<int16_t> speech = fe_test::ReadSpeech("speech16k.s16");
  // One second of audio and no InputFinished, so the reset comes in the middle of an utterance.
  ASSERT_TRUE(p->PushAudio(speech.data(), 16000 * 2, 2));
  EXPECT_GT(pitch->PitchFeature()->Tracker().NumFramesTracked(), 50);
  p->Reset();
  EXPECT_EQ(pitch->PitchFeature()->Tracker().NumFramesTracked(), 0);
  // Reset cannot rewind a generator whose state is held by the function itself, so a new one with
  // the same seed is set before the comparison with a fresh pipeline.
  pitch->SetNoiseSource(SeededNoise(9));
  p->Reset();
  // The next utterance gives what a fresh pipeline gives.
  const fe_test::Matrix again = fe_test::RunPipeline(p.get(), speech, 0);
  auto fresh = PitchPipeline();
  EXPECT_EQ(fe_test::RunPipeline(fresh.get(), speech, 0).values, again.values);
}

TEST(PitchComponentTest, TooShortAnUtteranceEmitsNothing) {
  auto p = PitchPipeline();
  const std::vector<int16_t> speech = fe_test::ReadSpeech("speech16k.s16");
  // 3200 samples still hold (3200 - 400) / 160 + 1 = 18 windows, so the empty output does not come
  // from a lack of filter-bank frames.
  const std::vector<int16_t> head(speech.begin(), speech.begin() + 3200);  // 0.2 s
  const fe_test::Matrix m = fe_test::RunPipeline(p.get(), head, 0);
  EXPECT_EQ(m.rows, 0);
}

}  // namespace
}  // namespace deradudo
