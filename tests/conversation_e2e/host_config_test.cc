// What a host meets first, through the public API against the simulated
// dialog service: its own configuration mistakes, refused at Connect with a
// code and a line that name them, and the log of a normal conversation,
// which holds no error but the keep-alive's end and no key characters.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "conversation_e2e/e2e_host.h"
#include "redezur/conversation.h"
#include "testing/audio/codec_test_util.h"
#include "testing/base/child_process.h"
#include "testing/base/temp_dir.h"
#include "testing/dialog/dialog_sim_peer.h"
#include "testing/workspace/starter_workspace.h"

namespace redezur {
namespace {

using std::chrono::milliseconds;
using testing::DialogSimPeer;
using testing::E2eHost;
using testing::HostLogLine;
using testing::ModeNames;
using testing::NamesOf;
using testing::Quoted;

// Credentials of every protocol mode, in every configuration: no four of
// their characters in a row may reach a log.
const char kApiKey[] = "Qh7Zr2Wm9Kx4Tb6N";
const char kToken[] = "Vj3Pq8Ls5Dn1Yc7G";
const char kAppKey[] = "Rk2Hw6Mz4Bt9Xf3J";
// The one error a normal stop logs: the keep-alive's end.
const char kPingThreadLine[] = "ping_thread has exited, break.";
// Logged by the engine when it is built.
const char kEngineBuiltLine[] = "CONVERSATION SDK VER";

constexpr int kRate = 16000;
constexpr size_t kFrameSamples = 320;  // 20 ms

bool HasLine(const std::vector<HostLogLine>& lines, int level, const std::string& text) {
  return std::any_of(lines.begin(), lines.end(), [&](const HostLogLine& l) {
    return l.level == level && l.text.find(text) != std::string::npos;
  });
}

bool HasText(const std::vector<HostLogLine>& lines, const std::string& text) {
  return std::any_of(lines.begin(), lines.end(),
                     [&](const HostLogLine& l) { return l.text.find(text) != std::string::npos; });
}

class HostConfigTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    assets_ = new testing::TempDir();
    const std::vector<int16_t> sweep = testing::MakeSweep(*assets_, kRate, 1.0);
    testing::WriteRawS16(assets_->File("answer.raw"), sweep);
    answer_ok_ =
        !sweep.empty() &&
        testing::RunCommand({"opusenc", "--quiet", "--raw", "--raw-rate", "16000", "--raw-chan",
                             "1", assets_->File("answer.raw"), assets_->File("answer.opus")}) == 0;
  }
  static void TearDownTestSuite() {
    delete assets_;
    assets_ = nullptr;
  }

  // The log file belongs to the process: it stays in the folder the first
  // Connect opened it in, so every case of the process names this one.
  static testing::TempDir& LogFolder() {
    static testing::TempDir folder;
    return folder;
  }

  void SetUp() override { ASSERT_TRUE(answer_ok_) << "sox and opusenc make the service's answer"; }

  void TearDown() override {
    if (conversation_ != nullptr) {
      conversation_->DestroyConversation();
      delete conversation_;
      conversation_ = nullptr;
    }
  }

  // A service that listens after Started and answers the end of the
  // user's speech, whether the client stops it or the service ends it
  // after `end_bytes`.
  std::string Script(int ws_version, size_t end_bytes = 0, const std::string& more_replies = "") {
    const ModeNames n = NamesOf(ws_version);
    const std::string turn = std::string("[") + R"({"event":")" + n.speech_ended + R"("},)" +
                             R"({"event":")" + n.content +
                             R"(","payload":{"text":"hello service","finished":true}},)" +
                             R"({"event":"DialogStateChanged","state":"Thinking"},)" +
                             R"({"event":"DialogStateChanged","state":"Responding"},)" +
                             R"({"event":"RespondingStarted"},)" + R"({"event":")" + n.answer +
                             R"(","payload":{"text":"hello user"}},)" + R"({"audio_file":)" +
                             Quoted(assets_->File("answer.opus")) + R"(,"pages_per_frame":2},)" +
                             R"({"event":"RespondingEnded"},)" +
                             R"({"event":"DialogStateChanged","state":"Listening"}])";
    std::string script = std::string(R"({"expect_token":")") +
                         (ws_version == 3 ? kApiKey : kToken) + R"(","save_audio":)" +
                         Quoted(dir_.File("uplink.bin"));
    if (end_bytes > 0) script += R"(,"end_of_speech_bytes":)" + std::to_string(end_bytes);
    return script + R"(,"replies":{)" + more_replies +
           R"("Start":[{"event":"Started"},{"event":"DialogStateChanged","state":"Listening"}],)" +
           "\"" + n.send + R"(":[{"event":"SpeechStarted"}],)" + "\"" + n.stop + "\":" + turn +
           R"(,"EndOfSpeech":)" + turn + "}}";
  }

  // PCM up, Opus down, at 16 kHz, where each protocol mode reads them.
  static std::string Formats(int ws_version) {
    if (ws_version == 1) {
      return R"("format":"pcm","sample_rate":16000,"outbound_format":"opus",)"
             R"("outbound_sample_rate":16000)";
    }
    if (ws_version == 2) {
      return R"("dialog_attributes":{"inbound_format":"pcm","outbound_format":"opus",)"
             R"("outbound_sample_rate":16000})";
    }
    return R"("upstream":{"audio_format":"pcm","sample_rate":16000},)"
           R"("downstream":{"audio_format":"opus","sample_rate":16000})";
  }

  // A configuration a host would write, with `members` added (and no
  // "mode" when `mode` is empty).
  std::string Config(int ws_version, const std::string& mode, const std::string& members = "") {
    const std::string mode_member = mode.empty() ? "" : R"("mode":")" + mode + R"(",)";
    std::string json = std::string(R"({"url":")") + sim_.Url("/ws/v1/dialog") +
                       R"(","ws_version":)" + std::to_string(ws_version) + R"(,"apikey":")" +
                       kApiKey + R"(","app_id":"app-1","workspace_id":"ws-1","token":")" + kToken +
                       R"(","appkey":")" + kAppKey + R"(","device_id":"dev-1",)" + mode_member +
                       Formats(ws_version) + R"(,"recv_timeout":5000,"workspace":")" + dir_.path() +
                       R"(","debug_path":")" + LogFolder().path() +
                       R"(","save_log":true,"log_level":"verbose")";
    if (!members.empty()) json += "," + members;
    return json + "}";
  }

  void Create(ConvEventCallback callback = &E2eHost::OnEvent) {
    conversation_ = Conversation::CreateConversation(callback, &E2eHost::OnLog, &host_);
    ASSERT_NE(conversation_, nullptr);
  }

  void Teardown() {
    EXPECT_EQ(conversation_->Disconnect(), 0);
    EXPECT_EQ(conversation_->DestroyConversation(), 0);
    delete conversation_;
    conversation_ = nullptr;
  }

  // One push-to-talk turn of a second of noise on a started conversation,
  // until the service's answer has ended.
  void PushToTalkTurn() {
    ASSERT_TRUE(host_.WaitFor(ConvEvent::kConversationStarted));
    ASSERT_TRUE(host_.WaitForDialog(kDialogIdle, 0, milliseconds(5000)));
    const size_t before = host_.Size();
    ASSERT_EQ(conversation_->SetAction(kStartHumanSpeech), 0);
    ASSERT_TRUE(host_.WaitForDialog(kDialogListening, before, milliseconds(5000)));
    std::mt19937 rng(7);
    std::normal_distribution<float> noise(0.0f, 300.0f);
    std::vector<int16_t> speech(kRate);
    for (int16_t& s : speech) s = static_cast<int16_t>(noise(rng));
    const auto* bytes = reinterpret_cast<const unsigned char*>(speech.data());
    for (size_t at = 0; at + kFrameSamples <= speech.size(); at += kFrameSamples) {
      ASSERT_EQ(conversation_->SendAudioData(bytes + 2 * at, 2 * kFrameSamples, kEncoderTypePcm),
                0);
      std::this_thread::sleep_for(milliseconds(5));
    }
    ASSERT_EQ(conversation_->SetAction(kStopHumanSpeech), 0);
    ASSERT_TRUE(host_.WaitFor(ConvEvent::kDataOutputCompleted, 1, milliseconds(15000)));
    ASSERT_TRUE(host_.WaitForDialog(kDialogIdle, before + 1, milliseconds(5000)));
  }

  // Every line the host received and every file of the log folder.
  std::vector<std::string> AllLogTexts() {
    std::vector<std::string> texts;
    for (const HostLogLine& line : host_.LogLines()) texts.push_back(line.text);
    std::string listing;
    testing::RunCommand({"find", LogFolder().path(), "-type", "f", "-name", "debug.log*"},
                        &listing);
    size_t pos = 0;
    while (pos < listing.size()) {
      const size_t nl = listing.find('\n', pos);
      const std::string path = listing.substr(pos, nl - pos);
      pos = nl == std::string::npos ? listing.size() : nl + 1;
      if (!path.empty()) texts.push_back(testing::ReadFile(path));
    }
    return texts;
  }

  // A normal run's log: errors only where something failed (here nothing
  // but the keep-alive's end, at every stop), and not four characters in a
  // row of any credential, in the host's lines or in the log file.
  void CheckCleanLog() {
    size_t ping_lines = 0;
    for (const HostLogLine& line : host_.LogLines()) {
      if (line.level < kConvLogLevelError) continue;
      if (line.text.find(kPingThreadLine) != std::string::npos) {
        ++ping_lines;
        continue;
      }
      ADD_FAILURE() << "error line in a normal run: " << line.text;
    }
    EXPECT_GE(ping_lines, 1u) << "the stop logs the keep-alive's end";
    const std::vector<std::string> texts = AllLogTexts();
    ASSERT_GT(texts.size(), host_.LogLines().size()) << "no log file to read";
    for (const char* secret : {kApiKey, kToken, kAppKey}) {
      const std::string s = secret;
      for (size_t i = 0; i + 4 <= s.size(); ++i) {
        const std::string piece = s.substr(i, 4);
        for (const std::string& text : texts) {
          const size_t at = text.find(piece);
          ASSERT_EQ(at, std::string::npos)
              << "characters of a key in the log: "
              << text.substr(text.rfind('\n', at) + 1, text.find('\n', at) - text.rfind('\n', at));
        }
      }
    }
  }

  static testing::TempDir* assets_;
  static bool answer_ok_;

  testing::TempDir dir_;
  DialogSimPeer sim_;
  E2eHost host_;
  Conversation* conversation_ = nullptr;
};

testing::TempDir* HostConfigTest::assets_ = nullptr;
bool HostConfigTest::answer_ok_ = false;

struct MistakeCase {
  const char* label;
  const char* text;     // the whole text Connect gets, or
  const char* members;  // members added to a valid configuration; neither: a null pointer
  int code;
  const char* logged;  // the error line names the mistake
  int ws_version = 3;  // the protocol mode of the configuration the members go into
};

// Every mistake is refused before anything is built: no engine, no
// connection to the service, an error line that names it.
TEST_F(HostConfigTest, ConnectRefusesEachMistakeWithItsCodeAndALineNamingIt) {
  const MistakeCase cases[] = {
      {"not JSON", "{bad", nullptr, kInvalidParameters, "wrong json format"},
      {"an array", "[1,2]", nullptr, kInvalidParameters, "the root is not an object"},
      {"null", "null", nullptr, kInvalidParameters, "the root is not an object"},
      {"empty text", "", nullptr, kInvalidParameters, "wrong json format"},
      {"null pointer", nullptr, nullptr, kNullPointer, "the configuration is a null pointer"},
      {"misspelt mode", nullptr, R"("mode":"push_to_tlak")", kInvalidConvMode,
       "invalid conv_mode \"push_to_tlak\", refused: it takes 0..6 or tap2talk, tap_to_talk"},
      {"empty mode", nullptr, R"("mode":"")", kInvalidConvMode, "invalid conv_mode \"\", refused"},
      {"array mode", nullptr, R"("mode":[])", kInvalidConvMode,
       "invalid conv_mode an array, refused"},
      {"mode number", nullptr, R"("mode":9)", kInvalidConvMode, "Invalid mode(9)."},
      {"number as text", nullptr, R"("recv_timeout":"5000")", kInvalidParameters,
       "recv_timeout takes an int, not \"5000\""},
      {"flag as number", nullptr,
       R"("voice_activity_detection_attributes":{"enable_vad_module":0})", kInvalidParameters,
       "voice_activity_detection_attributes.enable_vad_module takes true or false"},
      {"chain name", nullptr, R"("chain_mode":"rct")", kInvalidParameters,
       "invalid chain_mode \"rct\""},
      {"key as number", nullptr, R"("apikey":123456789)", kInvalidParameters,
       "apikey takes a string, not a value of type integer"},
      {"PCM at 7 Hz", nullptr, R"("upstream":{"audio_format":"pcm","sample_rate":7})",
       kInvalidParameters,
       "upstream.sample_rate 7 Hz is not a sample rate the library takes (8000, 16000, 22050, "
       "24000, 32000, 44100, 48000; 0 for the default)."},
      {"answer at 96 kHz", nullptr, R"("downstream":{"sample_rate":96000})", kInvalidParameters,
       "downstream.sample_rate 96000 Hz is not"},
      // Opus answers are decoded at their rate: without one, or at one Opus
      // does not code at, no answer could be heard.
      {"Opus answer without its rate", nullptr, R"("downstream":{"audio_format":"opus"})",
       kInvalidParameters,
       "downstream.audio_format opus needs downstream.sample_rate (8000, 16000, 24000 or "
       "48000): refused."},
      {"Opus answer at 22050 Hz", nullptr,
       R"("downstream":{"audio_format":"raw-opus","sample_rate":22050})", kInvalidParameters,
       "downstream.sample_rate 22050 Hz cannot come down as raw-opus, which takes 8000, 16000, "
       "24000 or 48000: refused."},
      {"Opus answer at 44100 Hz, mode 1", nullptr, R"("outbound_sample_rate":44100)",
       kInvalidParameters, "outbound_sample_rate 44100 Hz cannot come down as opus", 1},
      {"Opus answer at 32000 Hz, mode 2", nullptr,
       R"("dialog_attributes":{"inbound_format":"pcm","outbound_format":"opu",)"
       R"("outbound_sample_rate":32000})",
       kInvalidParameters,
       "dialog_attributes.outbound_sample_rate 32000 Hz cannot come down as opu", 2},
      {"frame length 0", nullptr, R"("inbound_frame_len":0)", kInvalidParameters,
       "inbound_frame_len 0 is not a frame length: it takes 1 to "},
      {"negative frame length", nullptr, R"("inbound_frame_len":-320)", kInvalidParameters,
       "inbound_frame_len -320 is not a frame length"},
  };
  ASSERT_TRUE(sim_.Start(Script(3))) << sim_.error();
  for (const MistakeCase& c : cases) {
    SCOPED_TRACE(c.label);
    E2eHost host;
    Conversation* conversation =
        Conversation::CreateConversation(&E2eHost::OnEvent, &E2eHost::OnLog, &host);
    ASSERT_NE(conversation, nullptr);
    // The mistaken members replace the mode where they name one.
    const bool names_mode = c.members != nullptr && std::string(c.members).find("\"mode\"") == 0;
    const std::string text = c.text != nullptr ? c.text
                             : c.members != nullptr
                                 ? Config(c.ws_version, names_mode ? "" : "push_to_talk", c.members)
                                 : "";
    const bool null_text = c.text == nullptr && c.members == nullptr;
    EXPECT_EQ(conversation->Connect(null_text ? nullptr : text.c_str()), c.code);
    const std::vector<HostLogLine> lines = host.LogLines();
    EXPECT_TRUE(HasLine(lines, kConvLogLevelError, c.logged)) << "no error line: " << c.logged;
    EXPECT_FALSE(HasText(lines, kEngineBuiltLine)) << "an engine was built";
    const unsigned char frame[640] = {1};
    EXPECT_EQ(conversation->SendAudioData(frame, sizeof(frame), kEncoderTypePcm), kNotInitialized);
    EXPECT_EQ(conversation->DestroyConversation(), 0);
    delete conversation;
  }
  sim_.Stop();
  EXPECT_TRUE(sim_.Connection(0).isNull()) << "the service was contacted";
}

// Without an event callback nothing the conversation does could reach the
// host: refused at once, before the service is contacted.
TEST_F(HostConfigTest, NullEventCallbackIsRefusedAtOnce) {
  ASSERT_TRUE(sim_.Start(Script(3))) << sim_.error();
  Create(nullptr);
  EXPECT_EQ(conversation_->Connect(Config(3, "push_to_talk").c_str()), kNullPointer);
  const std::vector<HostLogLine> lines = host_.LogLines();
  EXPECT_TRUE(HasLine(lines, kConvLogLevelError, "the conversation has no event callback"));
  EXPECT_FALSE(HasText(lines, kEngineBuiltLine));
  sim_.Stop();
  EXPECT_TRUE(sim_.Connection(0).isNull()) << "the service was contacted";
}

// In protocol mode 1 the service names the rate of its audio in its
// Initialized message, so an Opus answer without a configured rate is
// decoded once it has; until then, and when it never does, each packet of
// the answer is dropped with a warning.
class Mode1AnswerRateTest : public HostConfigTest, public ::testing::WithParamInterface<bool> {};

TEST_P(Mode1AnswerRateTest, OpusAnswerWithoutARateTakesTheServicesRate) {
  const bool service_names_rate = GetParam();
  const std::string initialized =
      service_names_rate
          ? R"("Initialize":[{"event":"Initialized","payload":{"outbound_format":"opus",)"
            R"("outbound_sample_rate":16000}}],)"
          : "";
  ASSERT_TRUE(sim_.Start(Script(1, 0, initialized))) << sim_.error();
  Create();
  // An outbound rate of 0 after the one of Formats(1) replaces it: none set.
  ASSERT_EQ(
      conversation_->Connect(Config(1, "push_to_talk", R"("outbound_sample_rate":0)").c_str()), 0);
  PushToTalkTurn();
  if (HasFatalFailure()) return;
  Teardown();
  const std::vector<HostLogLine> lines = host_.LogLines();
  if (service_names_rate) {
    EXPECT_GT(host_.Pcm().size(), 0u) << "the answer was decoded at the service's rate";
    EXPECT_FALSE(HasText(lines, "not decoded"));
  } else {
    EXPECT_EQ(host_.Pcm().size(), 0u);
    EXPECT_TRUE(HasLine(lines, kConvLogLevelWarning, "of service audio: not decoded"));
  }
}

INSTANTIATE_TEST_SUITE_P(Initialized, Mode1AnswerRateTest, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& info) {
                           return info.param ? "NamesTheRate" : "NamesNone";
                         });

// A key no part reads is named once, at warning level, and the rest of the
// configuration is read and connects.
TEST_F(HostConfigTest, UnknownKeyIsNamedOnceAndTheRestGoesOn) {
  ASSERT_TRUE(sim_.Start(Script(3))) << sim_.error();
  Create();
  ASSERT_EQ(
      conversation_->Connect(Config(3, "push_to_talk", R"("enable_aec_modul":false)").c_str()), 0);
  ASSERT_TRUE(host_.WaitFor(ConvEvent::kConversationStarted));
  std::vector<HostLogLine> unknown;
  for (const HostLogLine& line : host_.LogLines()) {
    if (line.text.find("unknown key") != std::string::npos) unknown.push_back(line);
  }
  ASSERT_EQ(unknown.size(), 1u);
  EXPECT_EQ(unknown[0].level, kConvLogLevelWarning);
  EXPECT_NE(unknown[0].text.find("unknown key enable_aec_modul, ignored."), std::string::npos)
      << unknown[0].text;
  EXPECT_TRUE(HasText(host_.LogLines(), "conv_mode is 2 ")) << "the mode after it was read";
  Teardown();
}

class CleanLogTest : public HostConfigTest, public ::testing::WithParamInterface<int> {};

// A push-to-talk turn in each protocol mode: the host's speech goes up, the
// answer comes down, the conversation ends.
TEST_P(CleanLogTest, PushToTalkTurn) {
  const int ws_version = GetParam();
  ASSERT_TRUE(sim_.Start(Script(ws_version))) << sim_.error();
  Create();
  ASSERT_EQ(conversation_->Connect(Config(ws_version, "push_to_talk").c_str()), 0);
  PushToTalkTurn();
  if (HasFatalFailure()) return;
  EXPECT_GT(host_.Pcm().size(), 0u) << "the answer was heard";
  Teardown();
  CheckCleanLog();
}

// Mix duplex with the library's own canceller and detector from the starter
// workspace: the host feeds microphone and reference, the detector opens
// the turn, the service ends it and answers.
TEST_P(CleanLogTest, DuplexTurnWithTheLocalEngines) {
  const int ws_version = GetParam();
  std::string out;
  ASSERT_TRUE(testing::MakeStarterWorkspace(dir_.path(), &out)) << out;
  const size_t turn_bytes = 2 * kRate;  // the service ends the speech after 1 s
  ASSERT_TRUE(sim_.Start(Script(ws_version, turn_bytes))) << sim_.error();
  Create();
  ASSERT_EQ(conversation_->Connect(Config(ws_version, "mix_duplex").c_str()), 0);
  ASSERT_TRUE(host_.WaitFor(ConvEvent::kConversationStarted));
  ASSERT_TRUE(host_.WaitForDialog(kDialogListening, 0, milliseconds(5000)));
  // A microphone's noise floor, 2 s of a warbling tone the energy detector
  // hears, and noise again; nothing plays, so the reference is silence.
  std::mt19937 rng(11);
  std::normal_distribution<float> noise(0.0f, 30.0f);
  std::vector<int16_t> mic;
  for (int i = 0; i < kRate / 2; ++i) mic.push_back(static_cast<int16_t>(noise(rng)));
  for (int i = 0; i < 2 * kRate; ++i) {
    const double t = static_cast<double>(i) / kRate;
    const double hz = 300 + 120 * std::sin(2 * M_PI * 3 * t);
    mic.push_back(static_cast<int16_t>(7000 * std::sin(2 * M_PI * hz * t) + noise(rng)));
  }
  for (int i = 0; i < kRate; ++i) mic.push_back(static_cast<int16_t>(noise(rng)));
  const std::vector<unsigned char> silence(2 * kFrameSamples, 0);
  const auto* bytes = reinterpret_cast<const unsigned char*>(mic.data());
  for (size_t at = 0; at + kFrameSamples <= mic.size(); at += kFrameSamples) {
    ASSERT_EQ(conversation_->SendRefData(silence.data(), silence.size()), 0);
    ASSERT_EQ(conversation_->SendAudioData(bytes + 2 * at, 2 * kFrameSamples, kEncoderTypePcm), 0);
    std::this_thread::sleep_for(milliseconds(20));
  }
  ASSERT_TRUE(host_.WaitFor(ConvEvent::kDataOutputCompleted, 1, milliseconds(15000)))
      << "the detector opened the turn and the service answered";
  Teardown();
  CheckCleanLog();
}

INSTANTIATE_TEST_SUITE_P(Modes, CleanLogTest, ::testing::Values(1, 2, 3),
                         [](const ::testing::TestParamInfo<int>& info) {
                           return "Mode" + std::to_string(info.param);
                         });

// A workspace with only the canceller's file: the detector cannot be made,
// Connect says so, and the teardown of the engine that failed to start is
// as quiet as any other.
TEST_F(HostConfigTest, FailedDetectorStartTearsDownWithoutALostThread) {
  std::string out;
  ASSERT_TRUE(testing::MakeStarterWorkspace(dir_.path(), &out)) << out;
  for (const char* name : {"vq_vad.bin", "vq_vad/vq_vad.cfg", "vq_cei.json"}) {
    std::remove(dir_.File(name).c_str());
  }
  ASSERT_TRUE(sim_.Start(Script(3))) << sim_.error();
  Create();
  EXPECT_EQ(conversation_->Connect(Config(3, "mix_duplex").c_str()), 115);
  // A host that gives up at once: the teardown follows the failure closely.
  EXPECT_EQ(conversation_->DestroyConversation(), 0);
  EXPECT_TRUE(HasLine(host_.LogLines(), kConvLogLevelError, "vq_vad.bin"))
      << "the line names the detector's files";
  delete conversation_;
  conversation_ = nullptr;
  for (const HostLogLine& line : host_.LogLines()) {
    EXPECT_EQ(line.text.find("Thread still running"), std::string::npos) << line.text;
    EXPECT_EQ(line.text.find("without explicit Uninitialize"), std::string::npos) << line.text;
  }
}

}  // namespace
}  // namespace redezur
