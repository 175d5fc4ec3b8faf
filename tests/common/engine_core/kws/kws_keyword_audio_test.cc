// Keyword audio of the Opus delivery type as the listener receives it: a
// complete Ogg Opus stream that the reference tools accept and decode to
// the keyword's length, at 16 kHz and at 8 kHz.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "common/engine_core/kws/kws_codes.h"
#include "scripted_recognizer.h"
#include "testing/base/child_process.h"
#include "testing/base/log_capture.h"
#include "testing/base/temp_dir.h"

namespace voredurera {
namespace testing {
namespace {

using redezur::testing::RunCommand;

struct RateCase {
  const char* name;
  const char* audio_format;
  int rate;
};

class KwsKeywordAudioTest : public ::testing::TestWithParam<RateCase> {};

TEST_P(KwsKeywordAudioTest, OpusKeywordAudioDecodesToTheKeywordsLength) {
  if (!redezur::testing::HaveProgram("opusinfo") || !redezur::testing::HaveProgram("opusdec") ||
      !redezur::testing::HaveProgram("soxi")) {
    GTEST_SKIP() << "opus-tools and sox are needed";
  }
  const RateCase& c = GetParam();
  redezur::testing::LogCapture logs;
  // Spotted at frame 50 from frame 30: the listener gets frames [20, 52).
  auto* recognizer = new ScriptedRecognizer(
      {{50 * 640, {{0.6f, 1.0f, 1, 0.5f, 0}}}, {52 * 640, {{0.6f, 1.02f, 0, 0.9f, 0}}}});
  RecordingListener listener;
  ScriptedKws kws(recognizer);
  ASSERT_EQ(kws.Init(nullptr, nullptr), kKwsOk);
  kws.SetListener(&listener);
  ASSERT_EQ(kws.SetParam("kws_param_encoder_type_str", "opus", 8), 0);
  ASSERT_EQ(kws.SetParam("kws_param_audio_format", c.audio_format, 8), 0);
  ASSERT_EQ(kws.Start(""), kKwsOk);
  // A tone, so the encoder has something to say.
  std::vector<int16_t> audio(100 * 320);
  for (size_t i = 0; i < audio.size(); ++i) {
    audio[i] = static_cast<int16_t>(8000.0 * std::sin(2.0 * 3.14159265 * 440.0 * i / c.rate));
  }
  const uint8_t* bytes = reinterpret_cast<const uint8_t*>(audio.data());
  for (size_t at = 0; at < audio.size() * 2; at += 320) {
    ASSERT_EQ(kws.UpdateData(bytes + at, 320), kKwsOk);
  }
  ASSERT_EQ(kws.FinishDetection(), kKwsOk);
  ASSERT_TRUE(listener.WaitFor("proactive"));
  ASSERT_EQ(kws.Stop(), kKwsOk);
  ASSERT_TRUE(listener.WaitFor("end"));
  const std::vector<uint8_t> stream = listener.Data();
  ASSERT_FALSE(stream.empty());
  redezur::testing::TempDir dir;
  const std::string opus = dir.File("keyword.opus");
  redezur::testing::WriteFile(opus, std::string(stream.begin(), stream.end()));
  std::string info;
  EXPECT_EQ(RunCommand({"opusinfo", opus}, &info), 0) << info;
  EXPECT_EQ(info.find("ERROR"), std::string::npos) << info;
  const std::string wav = dir.File("keyword.wav");
  ASSERT_EQ(RunCommand({"opusdec", "--quiet", "--rate", std::to_string(c.rate), opus, wav}), 0);
  std::string samples;
  ASSERT_EQ(RunCommand({"soxi", "-s", wav}, &samples), 0);
  // The keyword is 32 frames of 320 samples; the stream opens with one
  // 20-ms frame of silence and ends on the exact granule.
  EXPECT_EQ(std::stol(samples), 32 * 320 + c.rate / 50) << info;
  EXPECT_EQ(info.find("WARNING"), std::string::npos) << info;
  std::string rate;
  ASSERT_EQ(RunCommand({"soxi", "-r", wav}, &rate), 0);
  EXPECT_EQ(std::stoi(rate), c.rate);
}

INSTANTIATE_TEST_SUITE_P(Rates, KwsKeywordAudioTest,
                         ::testing::Values(RateCase{"wide_band", "4", 16000},
                                           RateCase{"narrow_band", "1", 8000}),
                         [](const ::testing::TestParamInfo<RateCase>& info) {
                           return std::string(info.param.name);
                         });

}  // namespace
}  // namespace testing
}  // namespace voredurera
