// Options: file reading, validation messages, setters and name-based access.
#include "common/engine_core/vad/nn_vad_options.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/engine_core/vad/nn_vad.h"
#include "common/engine_core/vad/pim_vad.h"
#include "common/engine_core/vad/vad_codes.h"
#include "common/engine_core/vad/vad_test_support.h"
#include "testing/base/log_capture.h"
#include "testing/engine_core/option_listing.h"

namespace deradudo {
namespace {

using redezur::testing::LogCapture;
using testing::ScriptedVad;

// Creation happens before the log capture opens, so what is matched here comes from CheckParams
// alone: one line per option, led by the engine's id.
TEST(VadOptionsTest, DefaultsPassTheCheckAndAreLogged) {
  ScriptedVad v;
  ASSERT_NE(nullptr, v.vad);
  LogCapture log;
  EXPECT_EQ(kVadParamsOk, v.vad->CheckParams());
  EXPECT_TRUE(log.Contains("default_id : vad_opts window_size_ms = 300"));
  // The newline in the pattern pins the whole value; without it 1.5 or 10 would match too.
  EXPECT_TRUE(log.Contains("vad_opts speech_2_noise_ratio = 1\n"));
  EXPECT_FALSE(log.Contains("error:"));
  // EXPECT_FLOAT_EQ tolerates four units in the last place, and 0.7f is just one below
  // 0.70000005f, so it would pass here as well. The EXPECT_NE that follows is what tells the two
  // floats apart.
  EXPECT_FLOAT_EQ(0.70000005f, NNVadOptions().total_frame_time_stage2);
  EXPECT_NE(0.7f, NNVadOptions().total_frame_time_stage2);
}

// Names, defaults, help texts and order as the listing has them; the two
// names that read alike ("detection-block-size", "detection-block_size")
// are registered in that order, so the second one's target is the one the
// text sets.
TEST(VadOptionsTest, RegistersItsListing) {
  NNVadOptions opts;
  testing::OptionListing listing;
  opts.Register(&listing, "NNVAD");
  testing::ExpectOptionListing(listing.lines(), "vad/nn_vad_options.txt");
  ASSERT_EQ(0, listing.ReadConfigString("--NNVAD::detection-block-size=7"));
  // The first name's target keeps its default of 1, although the text spells that very name; the 7
  // lands in decoding_block_size.
  EXPECT_EQ(1, opts.detection_block_size);
  EXPECT_EQ(7, opts.decoding_block_size);
}

TEST(VadOptionsTest, BadSampleRateStopsTheCheck) {
  ScriptedVad v({"sample-frequency=44100"});
  ASSERT_NE(nullptr, v.vad);
  LogCapture log;
  EXPECT_EQ(kVadParamsBadSampleRate, v.vad->CheckParams());
  EXPECT_TRUE(log.Contains("error: sample_rate = 44100, must be 8000 or 16000 !"));
  // The check returns at the sample rate, before it lists a single option.
  EXPECT_FALSE(log.Contains("vad_opts"));
}

// Four rules are broken at once and the result is still kVadParamsOk, with the options listed as
// usual. Shrinking the window to 100 ms also trips a rule for an option left alone: the default
// speech_to_sil_thres of 150 now exceeds it.
TEST(VadOptionsTest, FailedRulesAreOnlyReported) {
  ScriptedVad v({"window-size=100", "sil-2-speech-time-thres=200", "speech-2-noise-ratio=3",
                 "lookahead-time-end-point=5"});
  ASSERT_NE(nullptr, v.vad);
  LogCapture log;
  EXPECT_EQ(kVadParamsOk, v.vad->CheckParams());
  EXPECT_TRUE(log.Contains("error: sil_to_speech_thres = 200, greater than window_size100"));
  EXPECT_TRUE(log.Contains("error: speech_2_noise_ratio = 3, should be between 1 and 2"));
  EXPECT_TRUE(log.Contains("error: lookahead_time_end_point = 5, should be greater than 10 ms"));
  EXPECT_TRUE(log.Contains("error: speech_to_sil_thres = 150, greater than window_size100"));
  EXPECT_TRUE(log.Contains("vad_opts max_end_silence_time = 800"));
}

// The window and the blocks are allocated from the option file at
// creation: a value past its bound makes no engine, and the log names the
// option; the bounds themselves are taken.
TEST(VadOptionsTest, OptionsThatSizeTheEngineAreBounded) {
  struct Case {
    std::vector<std::string> options;
    const char* refused;  // null: the engine is made
  };
  // The second case breaks two bounds and expects the message for detection-block_size. The last
  // sets all three options exactly at their bounds, which shows that the limits are inclusive.
  const Case cases[] = {
      {{"window-size=2000000000"},
       "option NNVAD::window-size=2000000000 refused: it must be at most 600000"},
      {{"detection-block_size=100000000", "nn-eval-block-size=100000000"},
       "option NNVAD::detection-block_size=100000000 refused: it must be at most 4096"},
      {{"nn-eval-block-size=2000000000"},
       "option NNVAD::nn-eval-block-size=2000000000 refused: it must be at most 4096"},
      {{"window-size=600000", "detection-block_size=4096", "nn-eval-block-size=4096"}, nullptr},
  };
  testing::ScriptedFrontEndScope scope;
  testing::VadFiles files;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.options[0]);
    const std::string cfg = files.Config(c.options);
    // The capture has to be open before Create, since the refusal is logged during creation and
    // the caller gets back nothing but null.
    LogCapture log;
    PimVad* vad = PimVad::Create(cfg.c_str(), files.model().c_str());
    if (c.refused == nullptr) {
      EXPECT_NE(nullptr, vad) << log.Text();
      // EXPECT with a null guard, instead of ASSERT, lets the remaining cases run when one engine
      // is not made.
      EXPECT_EQ(600000, vad != nullptr ? vad->GetWindowSize() : 0);
    } else {
      EXPECT_EQ(nullptr, vad);
      EXPECT_TRUE(log.Contains(c.refused)) << log.Text();
      EXPECT_TRUE(log.Contains("its options are out of bounds (status 14)")) << log.Text();
    }
    PimVad::Destroy(vad);
  }
  // The setter holds the same bound.
  ScriptedVad v;
  ASSERT_NE(nullptr, v.vad);
  LogCapture log;
  // A refused value leaves the stored one alone, so the window still reads 300 afterwards; 600000
  // itself is accepted.
  EXPECT_FALSE(v.vad->SetWindowSize(2000000000));
  EXPECT_TRUE(log.Contains("error: window_size2000000000 must be at most 600000")) << log.Text();
  EXPECT_EQ(300, v.vad->GetWindowSize());
  EXPECT_TRUE(v.vad->SetWindowSize(600000));
  EXPECT_EQ(600000, v.vad->GetWindowSize());
}

TEST(VadOptionsTest, SettersValidateTheirArguments) {
  ScriptedVad v;
  ASSERT_NE(nullptr, v.vad);
  PimVad* e = v.vad;
  struct RateCase {
    int32_t in;
    bool ok;
    int32_t stored;
  };
  // One engine serves all rows, so their order matters. The codes 0 and 1 select 8000 and 16000,
  // and a rate in Hz is taken as it is. 44100 is refused and reads back the 8000 left by the row
  // before it.
  for (const RateCase& c : {RateCase{1, true, 16000}, RateCase{0, true, 8000},
                            RateCase{44100, false, 8000}, RateCase{16000, true, 16000}}) {
    EXPECT_EQ(c.ok, e->SetSampleRate(c.in)) << c.in;
    EXPECT_EQ(c.stored, e->GetSampleRate()) << c.in;
  }
  LogCapture log;
  EXPECT_FALSE(e->SetDetectMode(-1));
  EXPECT_TRUE(log.Contains("error: detect-mode-1 must be greater than 0 or eq 0"));
  // The setter turns down only negative modes. A mode of 2 is stored, and it is CheckParams that
  // reports it as outside 0 and 1.
  EXPECT_TRUE(e->SetDetectMode(2));
  EXPECT_EQ(2, e->GetDetectMode());
  e->CheckParams();
  EXPECT_TRUE(log.Contains("error: detect_mode = 2, must be 0 or 1"));
  EXPECT_FALSE(e->SetWindowSize(0));
  EXPECT_EQ(300, e->GetWindowSize());
  EXPECT_FALSE(e->SetEndSilence(-5));
  EXPECT_FALSE(e->SetStartSilence(0));
  EXPECT_FALSE(e->SetSil2SpeechThres(0));
  EXPECT_FALSE(e->SetSpeech2SilThres(0));
  EXPECT_TRUE(e->SetEndSilence(500));
  EXPECT_EQ(500, e->GetMaxEndSilenceTime());
  EXPECT_FALSE(e->SetSNRMode(-1));
  EXPECT_TRUE(log.Contains("error: snr-mode-1 must be greater than 0 or eq 0"));

  // Levels above 1 are clamped, not refused: 3.0 reads back as "1".
  e->SetSpeechNoiseThresLevel(3.0f);
  char* text = nullptr;
  ASSERT_TRUE(e->GetParam("speech-noise-thres", &text));
  EXPECT_STREQ("1", text);
  e->SetSpeechNoiseThresLevel(0.0f);
  ASSERT_TRUE(e->GetParam("speech-noise-thres", &text));
  EXPECT_STREQ("0", text);
  EXPECT_FLOAT_EQ(0.0f, e->GetSpeechNoiseThresLevel());
  delete[] text;

  e->SetId("mic");
  EXPECT_STREQ("mic", e->GetId());
  e->SetId("");
  EXPECT_STREQ("mic", e->GetId());
  e->ResetId();
  EXPECT_STREQ("default_id", e->GetId());
}

TEST(VadOptionsTest, NamedParameters) {
  ScriptedVad v;
  ASSERT_NE(nullptr, v.vad);
  PimVad* e = v.vad;
  struct SetCase {
    const char* name;
    const char* value;
    bool ok;
    const char* read_back;  // null: not readable by name
  };
  // Integers take their base from the prefix (0x100 is 256, 010 is octal 8), and text after a
  // valid number is ignored, so 2.5e-1x gives 0.25. A refused value keeps the previous one:
  // "maybe" reads back the false set by "F" in the row above. The rows from
  // lookback-time-start-point on can't be set by name; all of them but window-size can still be
  // read.
  const SetCase cases[] = {
      {"max-end-silence-time", "0x100", true, "256"},
      {"max-start-silence-time", "010", true, "8"},
      {"max-start-silence-time", "12abc", true, "12"},
      {"speech-noise-thres", "abc", false, "0"},
      {"speech-noise-thres", "2.5e-1x", true, "0.25"},
      {"vad-model-has-prior", "", true, "true"},
      {"vad-model-has-prior", "F", true, "false"},
      {"vad-model-has-prior", "maybe", false, "false"},
      {"lookback-time-start-point", "300", false, "120"},
      {"detection-block-size", "4", false, "1"},
      {"start-point-speech-noise-thres", "0", false, "-100000"},
      {"window-size", "100", false, nullptr},
  };
  for (const SetCase& c : cases) {
    EXPECT_EQ(c.ok, e->SetParam(c.name, c.value)) << c.name << "=" << c.value;
    // Starting from null in each round keeps the delete[] below harmless when GetParam fails, as
    // it does for window-size. The text belongs to the caller and is released with delete[].
    char* text = nullptr;
    EXPECT_EQ(c.read_back != nullptr, e->GetParam(c.name, &text)) << c.name;
    if (c.read_back != nullptr && text != nullptr) {
      EXPECT_STREQ(c.read_back, text) << c.name << "=" << c.value;
    }
    delete[] text;
  }
  EXPECT_FALSE(e->GetParam("max-end-silence-time", nullptr));
  EXPECT_EQ(300, e->GetWindowSize());
}

TEST(VadOptionsTest, SilenceIdsComeFromTheCommaList) {
  ScriptedVad v({"sil-pdf-ids=0,5,x"});
  ASSERT_NE(nullptr, v.vad);
  // An entry that is not a number counts as 0 and keeps its place, so "0,5,x" yields three ids,
  // not two.
  EXPECT_EQ((std::vector<int32_t>{0, 5, 0}), static_cast<NNVad*>(v.vad)->silence_ids());
}

TEST(VadOptionsTest, UnavailableOperationThrows) {
  ScriptedVad v;
  ASSERT_NE(nullptr, v.vad);
  EXPECT_THROW(v.vad->UnavailableOperation(), std::runtime_error);
}

}  // namespace
}  // namespace deradudo
