// The audio engine with the real local spotter from the workspace (the
// oracle keyword model) and the real detector: the spotter starts, hears
// its keyword, and both show up in the "SdkStatus" report.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <iterator>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "engine/audio/audio_engine.h"
#include "engine/audio/audio_process_handler.h"
#include "engine/conversation/conv_engine.h"
#include "platform/android_log.h"
#include "redezur/conversation.h"
#include "testing/base/child_process.h"
#include "testing/base/log_capture.h"
#include "testing/base/python_json.h"
#include "testing/base/temp_dir.h"
#include "testing/engine/engine_doubles.h"
#include "testing/kwsr/oracle_input.h"
#include "testing/workspace/starter_workspace.h"

namespace redezur {
namespace testing {
namespace {

// The starter workspace: the detector's files and the oracle keyword pack.
void MakeWorkspace(const TempDir& ws) {
  std::string out;
  ASSERT_TRUE(MakeStarterWorkspace(ws.path(), &out)) << out;
}

bool WaitForLog(const LogCapture& logs, const std::string& text, int timeout_ms) {
  for (int waited = 0; waited < timeout_ms; waited += 10) {
    if (logs.Contains(text)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return logs.Contains(text);
}

class LocalSpotterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    InstallDoubles();
    GetControl().Reset();
    logsdk::Log::SetLevel(logsdk::Log::kDebug);
  }
  void TearDown() override {
    GetControl().Reset();
    logsdk::Log::SetLevel(logsdk::Log::kInfo);
  }
  LogCapture logs_;
};

TEST_F(LocalSpotterTest, TheWorkspaceModelSpotsAndTheStatusReportNamesBothEngines) {
  TempDir ws;
  MakeWorkspace(ws);
  Conversation* conversation =
      Conversation::CreateConversation(&testing::DiscardEvent, nullptr, nullptr);
  const std::string extra = R"("mode":"mix_kws_duplex","enable_kws_module":true,)"
                            R"("enable_vad_module":true,"log_level":"debug","workspace":")" +
                            ws.path() + "\"";
  ASSERT_EQ(conversation->Connect(TestConfig(extra).c_str()), 0) << logs_.Text();
  EXPECT_FALSE(logs_.Contains("KWS create failed."));
  ConvEngine* engine = GetControl().engine;
  ASSERT_NE(engine, nullptr);
  ASSERT_NE(engine->audio_engine, nullptr);
  ASSERT_NE(engine->policy, nullptr);

  // The report names the spotter's and the detector's states.
  ConvEvent report(ConvEvent::kOtherMessage);
  ConvEvent status(ConvEvent::kNetworkStatus);
  status.UpdateAllResponse(R"({"header":{"event":"NetworkStatus"},"payload":{}})");
  engine->policy->BuildSdkStatusJson(&report, &status);
  std::string members;
  ASSERT_TRUE(PythonCompactJson(report.GetAllResponse(),
                                "obj = [obj['payload']['state']['kws'], "
                                "sorted(obj['payload']['state']['vad'].keys())]",
                                &members))
      << report.GetAllResponse();
  std::string kws_state;
  ASSERT_TRUE(engine->audio_engine->GetKwsStateName(&kws_state));
  EXPECT_TRUE(kws_state == "Ready" || kws_state == "Recognizing") << kws_state;
  EXPECT_EQ(members, R"([{"status":")" + kws_state + R"("},["status","voice_status"]])");

  // Audio with the wake word reaches the real spotter through the engine.
  ASSERT_EQ(engine->audio_engine->RestartKws(true), 0);
  ASSERT_TRUE(engine->audio_engine->GetKwsStateName(&kws_state));
  EXPECT_EQ(kws_state, "Recognizing");
  const std::vector<int16_t> pcm =
      deradudo::testing::OracleAudio(deradudo::testing::OracleScript("sil:30 ba sil:90", 9));
  const uint8_t* bytes = reinterpret_cast<const uint8_t*>(pcm.data());
  for (size_t at = 0; at + 640 <= pcm.size() * 2; at += 640) {
    ASSERT_EQ(engine->audio_engine->PushDataToKws(bytes + at, 640), 0);
  }
  EXPECT_TRUE(WaitForLog(logs_, "KWS callback, keyword spotted, keyword str:ba", 5000))
      << logs_.Text();
  EXPECT_EQ(conversation->Disconnect(), 0);
  delete conversation;
}

// Asleep, the spotter is fed the "kws" ring first: once it has heard its
// keyword out it takes no more, and the rest (with the frame that came
// with it) stays in the ring, in order, for the awake path.
TEST_F(LocalSpotterTest, TheSpotterTakesFromItsRingOnlyUpToTheKeywordsEnd) {
  TempDir ws;
  MakeWorkspace(ws);
  Conversation* conversation =
      Conversation::CreateConversation(&testing::DiscardEvent, nullptr, nullptr);
  const std::string extra = R"("mode":"mix_kws_duplex","enable_kws_module":true,)"
                            R"("enable_vad_module":true,"workspace":")" +
                            ws.path() + "\"";
  ASSERT_EQ(conversation->Connect(TestConfig(extra).c_str()), 0) << logs_.Text();
  ConvEngine* engine = GetControl().engine;
  ASSERT_NE(engine, nullptr);
  ASSERT_NE(engine->audio_engine, nullptr);
  ASSERT_NE(engine->audio_handler, nullptr);
  ASSERT_EQ(engine->audio_engine->RestartKws(true), 0);
  // The keyword, then 1.5 s of what a turn would say after it.
  std::vector<int16_t> pcm =
      deradudo::testing::OracleAudio(deradudo::testing::OracleScript("sil:30 ba sil:150", 9));
  const std::vector<uint8_t> bytes(reinterpret_cast<const uint8_t*>(pcm.data()),
                                   reinterpret_cast<const uint8_t*>(pcm.data() + pcm.size()));
  RingBuffer& ring = engine->audio_handler->kws;
  ASSERT_EQ(ring.Write(bytes.data(), static_cast<int>(bytes.size()) - 640),
            static_cast<int>(bytes.size()) - 640);
  ASSERT_EQ(engine->audio_engine->PushDataToKws(bytes.data() + bytes.size() - 640, 640), 0);
  EXPECT_TRUE(engine->audio_engine->KwsKeywordHeardOut());
  const int rest = ring.GetFilledSize();
  // "ba" ends at 0.84 s (26880 bytes), its last state begins 90 ms before:
  // the spotter knows the end within that state, and takes nothing like
  // the 1.5 s after it.
  EXPECT_GT(rest, 32000) << "the spotter took the audio after its keyword";
  ASSERT_LE(rest, static_cast<int>(bytes.size()) - 26880 + 9 * 320)
      << "the keyword stayed in the ring";
  std::vector<uint8_t> kept(static_cast<size_t>(rest));
  ASSERT_EQ(ring.Read(kept.data(), rest), rest);
  EXPECT_TRUE(std::equal(kept.begin(), kept.end(), bytes.end() - rest))
      << "the ring's rest is not the audio's tail";
  EXPECT_EQ(conversation->Disconnect(), 0);
  delete conversation;
}

// The lines the log stand-in writes for what it received, one a line.
std::multiset<std::string> StandInLines(const LogCapture& logs) {
  std::multiset<std::string> lines;
  for (const LogCapture::Piece& piece : logs.Pieces()) {
    const char letters[] = "??VDIWE";
    const char letter = piece.priority >= 2 && piece.priority <= 6 ? letters[piece.priority] : '?';
    std::istringstream text(std::string(1, letter) + "/" + piece.tag + ": " + piece.text);
    for (std::string line; std::getline(text, line);) lines.insert(line);
  }
  return lines;
}

std::multiset<std::string> LinesOf(const std::string& text) {
  std::multiset<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.insert(line);
  return lines;
}

// A whole keyword conversation, with the spotter's and the recognizer's
// debug switches left alone: the host's stdout stays empty and its stderr
// holds nothing but the log stand-in's own lines.
TEST_F(LocalSpotterTest, AKeywordConversationWritesOnlyThroughTheLog) {
  TempDir ws;
  MakeWorkspace(ws);
  std::string out;
  std::string err;
  std::multiset<std::string> expected;
  bool spotted = false;
  {
    LogCapture logs(/*quiet=*/false);
    // As a host sees it: the stand-in writes to stderr.
    platform::SetAndroidLogToStderr(true);
    ::testing::internal::CaptureStdout();
    ::testing::internal::CaptureStderr();
    Conversation* conversation =
        Conversation::CreateConversation(&testing::DiscardEvent, nullptr, nullptr);
    const std::string extra = R"("mode":"mix_kws_duplex","enable_kws_module":true,)"
                              R"("enable_vad_module":true,"log_level":"debug","workspace":")" +
                              ws.path() + "\"";
    const int connected = conversation->Connect(TestConfig(extra).c_str());
    ConvEngine* engine = GetControl().engine;
    if (connected == 0 && engine != nullptr && engine->audio_engine != nullptr &&
        engine->audio_engine->RestartKws(true) == 0) {
      const std::vector<int16_t> pcm =
          deradudo::testing::OracleAudio(deradudo::testing::OracleScript("sil:30 ba sil:90", 9));
      const uint8_t* bytes = reinterpret_cast<const uint8_t*>(pcm.data());
      for (size_t at = 0; at + 640 <= pcm.size() * 2; at += 640) {
        engine->audio_engine->PushDataToKws(bytes + at, 640);
      }
      spotted = WaitForLog(logs, "KWS callback, keyword spotted, keyword str:ba", 5000);
    }
    conversation->Disconnect();
    delete conversation;
    err = ::testing::internal::GetCapturedStderr();
    out = ::testing::internal::GetCapturedStdout();
    expected = StandInLines(logs);
    EXPECT_EQ(connected, 0) << logs.Text();
  }
  EXPECT_TRUE(spotted);
  EXPECT_EQ(out, "");
  std::vector<std::string> foreign;
  const std::multiset<std::string> got = LinesOf(err);
  std::set_difference(got.begin(), got.end(), expected.begin(), expected.end(),
                      std::back_inserter(foreign));
  EXPECT_TRUE(foreign.empty()) << "stderr lines not from the log:\n"
                               << ::testing::PrintToString(foreign);
  EXPECT_FALSE(got.empty());
}

}  // namespace
}  // namespace testing
}  // namespace redezur
