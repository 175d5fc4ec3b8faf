// One detection end to end through the service's threads: recognition
// inline or on "kws_process", the callback status machine on
// "kws_callback", and the keyword audio cut out of the cache. Run under
// ThreadSanitizer with the threaded layers.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "common/engine_core/kws/kws_codes.h"
#include "scripted_recognizer.h"
#include "testing/base/log_capture.h"

namespace voredurera {
namespace testing {
namespace {

constexpr int32_t kFrameBytes = 640;
constexpr int32_t kFrameSamples = 320;

// Samples that name their position, so delivered audio can be located.
std::vector<int16_t> Audio(int frames) {
  std::vector<int16_t> s(static_cast<size_t>(frames * kFrameSamples));
  for (size_t i = 0; i < s.size(); ++i) s[i] = static_cast<int16_t>((i * 37) % 20000 - 10000);
  return s;
}

std::vector<uint8_t> FrameBytes(const std::vector<int16_t>& audio, int from, int to) {
  const uint8_t* b = reinterpret_cast<const uint8_t*>(audio.data());
  return std::vector<uint8_t>(b + from * kFrameBytes, b + to * kFrameBytes);
}

// Spotted at 1.0 s (keyword from 0.6 s), trusted 40 ms later, then
// silence from the recognizer: six empty steps end the keyword.
std::vector<ScriptedRecognizer::Cue> OneKeyword(int32_t type) {
  return {{50 * kFrameBytes, {{0.6f, 1.0f, 1, 0.5f, type}}},
          {52 * kFrameBytes, {{0.6f, 1.02f, 0, 0.9f, type}}}};
}

// Frames [from, to) of the audio, or all of it.
void Feed(Kws* kws, const std::vector<int16_t>& audio, int from = 0, int to = -1) {
  const uint8_t* b = reinterpret_cast<const uint8_t*>(audio.data());
  const size_t end = to < 0 ? audio.size() * 2 : static_cast<size_t>(to) * kFrameBytes;
  for (size_t at = static_cast<size_t>(from) * kFrameBytes; at < end; at += 320) {
    ASSERT_EQ(kws->UpdateData(b + at, 320), kKwsOk);
  }
}

// The non-data notices in order.
std::string Events(RecordingListener& listener) {
  std::string out;
  for (const RecordingListener::Notice& n : listener.Notices()) {
    if (n.what == "data") continue;
    out += out.empty() ? n.what : " " + n.what;
  }
  return out;
}

struct RunCase {
  const char* name;
  bool parallel;
  const char* delivery;
  int32_t keyword_type;
};

class KwsCallbackTest : public ::testing::TestWithParam<RunCase> {};

TEST_P(KwsCallbackTest, OneDetectionReachesTheListener) {
  const RunCase& c = GetParam();
  redezur::testing::LogCapture logs;
  auto* recognizer = new ScriptedRecognizer(OneKeyword(c.keyword_type));
  RecordingListener listener;
  ScriptedKws kws(recognizer);
  ASSERT_EQ(kws.Init(nullptr, nullptr), kKwsOk);
  kws.SetListener(&listener);
  ASSERT_EQ(kws.SetParam("kws_param_is_process_parallel", c.parallel ? "true" : "false", 8), 0);
  ASSERT_EQ(kws.SetParam("kws_param_encoder_type_str", c.delivery, 8), 0);
  ASSERT_EQ(kws.Start(""), kKwsOk);
  const std::vector<int16_t> audio = Audio(100);
  Feed(&kws, audio);
  ASSERT_EQ(kws.FinishDetection(), kKwsOk);
  EXPECT_EQ(recognizer->pushed(), static_cast<int64_t>(audio.size() * 2))
      << "all queued audio is recognised before FinishDetection returns";
  EXPECT_EQ(logs.Contains("process thread["), c.parallel);
  ASSERT_TRUE(listener.WaitFor("proactive"));
  if (c.keyword_type == 1) {
    // An action keyword ends its cycle by itself.
    EXPECT_TRUE(listener.WaitFor("end"));
  } else {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(listener.Count("end"), 0) << "a wake word streams until Stop";
  }
  ASSERT_EQ(kws.Stop(), kKwsOk);
  EXPECT_EQ(Events(listener), "spotted info start trusted proactive end");
  EXPECT_EQ(listener.info_type, c.keyword_type);
  const std::vector<RecordingListener::Notice> notices = listener.Notices();
  EXPECT_STREQ(notices.front().info.keyword, "hello");
  EXPECT_STREQ(notices.front().info.tag, "main_keyword");
  EXPECT_EQ(notices.front().info.credibility, 1);
  EXPECT_EQ(kws.GetStartFrame(), 30);
  EXPECT_EQ(kws.GetSpotFrame(), 50);
  EXPECT_EQ(kws.GetEndFrame(), 51);
  EXPECT_FLOAT_EQ(kws.GetMaxConfidence(), 0.9f);
  // Audio from 10 frames before the start up to what the cache held at the
  // last result: frame 52 inline; on "kws_process" the cache may be ahead
  // of the recognizer, up to 5 frames past the end frame.
  const std::vector<uint8_t> data = listener.Data();
  const int last = 20 + static_cast<int>(data.size() / kFrameBytes);
  if (std::string(c.delivery) == "pcm") {
    EXPECT_EQ(data.size() % kFrameBytes, 0u);
    if (c.parallel) {
      EXPECT_GE(last, 52);
      EXPECT_LE(last, 56);
    } else {
      EXPECT_EQ(last, 52);
    }
    EXPECT_EQ(data, FrameBytes(audio, 20, last));
    double sum = 0.0;
    for (size_t i = 20 * kFrameSamples; i < static_cast<size_t>(last) * kFrameSamples; ++i) {
      sum += std::abs(audio[i]);
    }
    EXPECT_NEAR(kws.GetAudioAmplitudeSum(), sum, sum * 1e-6);
  } else if (std::string(c.delivery) == "none") {
    EXPECT_TRUE(data.empty());
  }
  char record[512];
  ASSERT_EQ(kws.GetParam("kws_param_bp_info", record, sizeof(record)), kKwsOk);
  const std::string r = record;
  EXPECT_NE(r.find(R"("keyword":"hello")"), std::string::npos) << r;
  EXPECT_NE(r.find(R"("start_frame":30)"), std::string::npos) << r;
  EXPECT_NE(r.find(R"("type":")" + std::string(c.keyword_type == 1 ? "Action" : "Wakeup")),
            std::string::npos)
      << r;
  EXPECT_NE(r.find("\"round_rtf\""), std::string::npos) << r;
  EXPECT_EQ(kws.GetCallbackStatus(), kCallbackIdle);
}

INSTANTIATE_TEST_SUITE_P(Runs, KwsCallbackTest,
                         ::testing::Values(RunCase{"inline_pcm", false, "pcm", 0},
                                           RunCase{"parallel_pcm", true, "pcm", 0},
                                           RunCase{"inline_none", false, "none", 0},
                                           RunCase{"parallel_action_pcm", true, "pcm", 1},
                                           RunCase{"inline_action_opus", false, "opus", 1}),
                         [](const ::testing::TestParamInfo<RunCase>& info) {
                           return std::string(info.param.name);
                         });

// The callback thread streams the keyword and has just seen it neither
// trusted nor over; it is held there while the recognizer gets the trusted
// result and then hears the keyword out (six empty steps). Acting on that
// stale look must not skip the trusted notice.
class KwsLateTrustedTest : public ::testing::TestWithParam<RunCase> {};

TEST_P(KwsLateTrustedTest, TrustedComesBeforeTheEndWhenTheCallbackThreadRunsLate) {
  const RunCase& c = GetParam();
  auto* recognizer = new ScriptedRecognizer(OneKeyword(c.keyword_type));
  RecordingListener listener;
  ScriptedKws kws(recognizer);
  ASSERT_EQ(kws.Init(nullptr, nullptr), kKwsOk);
  kws.SetListener(&listener);
  ASSERT_EQ(kws.SetParam("kws_param_is_process_parallel", c.parallel ? "true" : "false", 8), 0);
  ASSERT_EQ(kws.SetParam("kws_param_encoder_type_str", c.delivery, 8), 0);
  kws.HoldStreamingOnce();
  ASSERT_EQ(kws.Start(""), kKwsOk);
  const std::vector<int16_t> audio = Audio(100);
  // Spotted after frame 50, trusted after frame 52.
  Feed(&kws, audio, 0, 51);
  ASSERT_TRUE(kws.WaitHeld()) << "the callback thread never streamed the keyword";
  Feed(&kws, audio, 51, 100);
  ASSERT_EQ(kws.FinishDetection(), kKwsOk);
  ASSERT_TRUE(listener.WaitFor("proactive"));
  if (c.keyword_type == 1) {
    ASSERT_TRUE(listener.WaitFor("end")) << "an action keyword ends its cycle by itself";
  }
  ASSERT_EQ(kws.Stop(), kKwsOk);
  EXPECT_EQ(Events(listener), "spotted info start trusted proactive end");
  const std::vector<RecordingListener::Notice> notices = listener.Notices();
  for (const RecordingListener::Notice& n : notices) {
    if (n.what != "trusted") continue;
    EXPECT_EQ(n.info.credibility, 0);
    EXPECT_FLOAT_EQ(n.info.confidence, 0.9f);
  }
  EXPECT_EQ(kws.GetCallbackStatus(), kCallbackIdle);
}

INSTANTIATE_TEST_SUITE_P(Runs, KwsLateTrustedTest,
                         ::testing::Values(RunCase{"inline_pcm", false, "pcm", 0},
                                           RunCase{"parallel_none", true, "none", 0},
                                           RunCase{"parallel_action_pcm", true, "pcm", 1},
                                           RunCase{"inline_action_opus", false, "opus", 1}),
                         [](const ::testing::TestParamInfo<RunCase>& info) {
                           return std::string(info.param.name);
                         });

TEST(KwsCallbackPcmTest, PcmGoesOutInChunksAndTheRestAtTheEnd) {
  auto* recognizer = new ScriptedRecognizer(OneKeyword(0));
  RecordingListener listener;
  ScriptedKws kws(recognizer);
  ASSERT_EQ(kws.Init(nullptr, nullptr), kKwsOk);
  kws.SetListener(&listener);
  ASSERT_EQ(kws.SetParam("kws_param_encoder_type_str", "pcm", 8), 0);
  ASSERT_EQ(kws.SetParam("kws_param_max_bytes_per_callback", "6400", 8), 0);
  ASSERT_EQ(kws.Start(""), kKwsOk);
  Feed(&kws, Audio(100));
  ASSERT_TRUE(listener.WaitFor("proactive"));
  ASSERT_EQ(kws.Stop(), kKwsOk);
  std::vector<int32_t> sizes;
  for (const RecordingListener::Notice& n : listener.Notices()) {
    if (n.what == "data") sizes.push_back(n.bytes);
  }
  // 32 frames: three full chunks once more than a chunk is pending, the
  // remaining 1280 bytes at the end.
  const std::vector<int32_t> expected = {6400, 6400, 6400, 1280};
  EXPECT_EQ(sizes, expected);
}

// FinishDetection flushes: the remainder below a chunk reaches the
// listener before FinishDetection returns, not only at Stop.
TEST(KwsCallbackPcmTest, FinishDetectionFlushesTheRemainder) {
  auto* recognizer = new ScriptedRecognizer(OneKeyword(0));
  RecordingListener listener;
  ScriptedKws kws(recognizer);
  ASSERT_EQ(kws.Init(nullptr, nullptr), kKwsOk);
  kws.SetListener(&listener);
  ASSERT_EQ(kws.SetParam("kws_param_encoder_type_str", "pcm", 8), 0);
  ASSERT_EQ(kws.Start(""), kKwsOk);
  Feed(&kws, Audio(100));
  ASSERT_TRUE(listener.WaitFor("trusted"));
  ASSERT_TRUE(listener.WaitFor("data"));
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  EXPECT_EQ(listener.Data().size(), 16000u) << "a remainder below a chunk waits";
  ASSERT_EQ(kws.FinishDetection(), kKwsOk);
  EXPECT_EQ(listener.Data().size(), 32u * kFrameBytes) << "16000 bytes, then the 4480 left";
  EXPECT_EQ(listener.Count("end"), 0);
  ASSERT_EQ(kws.Stop(), kKwsOk);
  EXPECT_EQ(listener.Data().size(), 32u * kFrameBytes) << "nothing twice";
}

TEST(KwsCallbackFeatureTest, FeaturesGoOutInFrameChunks) {
  auto* recognizer = new ScriptedRecognizer(OneKeyword(0));
  recognizer->feature_dim = 4;
  recognizer->feature_rows = 30;
  RecordingListener listener;
  ScriptedKws kws(recognizer);
  ASSERT_EQ(kws.Init(nullptr, nullptr), kKwsOk);
  kws.SetListener(&listener);
  ASSERT_EQ(kws.SetParam("kws_param_encoder_type_str", "feat", 8), 0);
  ASSERT_EQ(kws.Start(""), kKwsOk);
  Feed(&kws, Audio(100));
  ASSERT_TRUE(listener.WaitFor("proactive"));
  ASSERT_EQ(kws.Stop(), kKwsOk);
  std::vector<int32_t> sizes;
  for (const RecordingListener::Notice& n : listener.Notices()) {
    if (n.what == "data") sizes.push_back(n.bytes);
  }
  // Two windows of 30 rows: chunks of 25 rows, the last 10 rows at the end.
  const std::vector<int32_t> expected = {25 * 16, 25 * 16, 10 * 16};
  EXPECT_EQ(sizes, expected);
  const std::vector<uint8_t> data = listener.Data();
  std::vector<float> values(data.size() / 4);
  memcpy(values.data(), data.data(), data.size());
  for (size_t i = 0; i < values.size(); ++i) ASSERT_EQ(values[i], static_cast<float>(i));
}

TEST(KwsCallbackNoticeTest, ProactiveStopIsNotedOnceWhenStreamingIsOff) {
  auto* recognizer = new ScriptedRecognizer(OneKeyword(0));
  RecordingListener listener;
  ScriptedKws kws(recognizer);
  ASSERT_EQ(kws.Init(nullptr, nullptr), kKwsOk);
  kws.SetListener(&listener);
  ASSERT_EQ(kws.SetParam("kws_param_is_callback_enable", "false", 8), 0);
  ASSERT_EQ(kws.Start(""), kKwsOk);
  Feed(&kws, Audio(100));
  ASSERT_TRUE(listener.WaitFor("proactive"));
  // The callback thread polls every 10 ms; give it many passes.
  std::this_thread::sleep_for(std::chrono::milliseconds(150));
  EXPECT_EQ(listener.Count("proactive"), 1);
  ASSERT_EQ(kws.Stop(), kKwsOk);
  EXPECT_EQ(Events(listener), "spotted proactive");
}

TEST(KwsCallbackNoticeTest, WithoutAListenerNothingIsReported) {
  redezur::testing::LogCapture logs;
  auto* recognizer = new ScriptedRecognizer(OneKeyword(0));
  ScriptedKws kws(recognizer);
  ASSERT_EQ(kws.Init(nullptr, nullptr), kKwsOk);
  ASSERT_EQ(kws.Start(""), kKwsOk);
  Feed(&kws, Audio(100));
  EXPECT_EQ(kws.FinishDetection(), kKwsOk);
  EXPECT_EQ(kws.Stop(), kKwsOk);
  EXPECT_TRUE(logs.Contains("svc listener is null"));
}

TEST(KwsCallbackNoticeTest, RecognizerFailuresAreLoggedAndRecognitionGoesOn) {
  redezur::testing::LogCapture logs;
  auto* recognizer = new ScriptedRecognizer();
  ScriptedKws kws(recognizer);
  ASSERT_EQ(kws.Init(nullptr, nullptr), kKwsOk);
  ASSERT_EQ(kws.Start(""), kKwsOk);
  const std::vector<uint8_t> block(320, 0);
  recognizer->push_code = 5;
  EXPECT_EQ(kws.UpdateData(block.data(), 320), kKwsOk);
  EXPECT_TRUE(logs.Contains("svc put speech [failed]"));
  recognizer->push_code = 0;
  recognizer->advance_code = 5;
  EXPECT_EQ(kws.UpdateData(block.data(), 320), kKwsOk);
  EXPECT_TRUE(logs.Contains("svc advance [failed]"));
  EXPECT_STREQ(kws.GetStateName(), "Recognizing");
  EXPECT_EQ(kws.Stop(), kKwsOk);
}

// Runs back to back: Start after Stop makes fresh threads and a fresh
// cycle, and each run reports its own detection.
TEST(KwsCallbackNoticeTest, EveryRunReportsItsOwnDetection) {
  std::vector<ScriptedRecognizer::Cue> cues;
  constexpr int64_t kRunBytes = 100 * kFrameBytes;
  for (int run = 0; run < 3; ++run) {
    for (ScriptedRecognizer::Cue cue : OneKeyword(0)) {
      cue.at_bytes += run * kRunBytes;
      cues.push_back(cue);
    }
  }
  auto* recognizer = new ScriptedRecognizer(cues);
  RecordingListener listener;
  ScriptedKws kws(recognizer);
  ASSERT_EQ(kws.Init(nullptr, nullptr), kKwsOk);
  kws.SetListener(&listener);
  for (int run = 0; run < 3; ++run) {
    SCOPED_TRACE(run);
    ASSERT_EQ(kws.Start(""), kKwsOk);
    Feed(&kws, Audio(100));
    ASSERT_EQ(kws.FinishDetection(), kKwsOk);
    ASSERT_TRUE(listener.WaitFor("proactive", run + 1));
    ASSERT_EQ(kws.Stop(), kKwsOk);
    EXPECT_EQ(listener.Count("spotted"), run + 1);
    EXPECT_EQ(listener.Count("end"), run + 1);
    EXPECT_EQ(kws.GetStartFrame(), 30) << "frames count from the run's start";
  }
}

}  // namespace
}  // namespace testing
}  // namespace voredurera
