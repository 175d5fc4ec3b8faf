// Whole turn-based conversations through the public API against the
// simulated dialog service, over ws:// and wss:// in protocol modes 1, 2
// and 3: what the host receives, in which order, and what reached the
// service.

#include <gtest/gtest.h>
#include <opus/opusfile.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "conversation_e2e/e2e_host.h"
#include "redezur/conversation.h"
#include "testing/audio/codec_test_util.h"
#include "testing/base/child_process.h"
#include "testing/dialog/dialog_sim_peer.h"
#include "testing/transport/tls_test_certs.h"

namespace redezur {
namespace {

using testing::DialogSimPeer;
using testing::E2eHost;
using testing::HostSeen;
using testing::IndexOf;
using testing::ModeNames;
using testing::NamesOf;
using testing::Quoted;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

const char kToken[] = "tok-E2eTurn-0123456789abcdef";
const char kApiKey[] = "sk-E2eTurn-kestrum-0123456789abcdef";
constexpr int kFrameBytes = 640;  // 20 ms at 16 kHz
// Bounds of the teardown calls: the engine's own waits plus slack for a
// loaded machine. Reaching them means a call hung.
constexpr int kDisconnectBoundMs = 4000 + 3000;
constexpr int kDestroyBoundMs = 10000 + 3000;

// Decodes a whole Ogg Opus stream to 16 kHz-rated... opusfile decodes at
// 48 kHz; every third sample is kept.
std::vector<int16_t> DecodeOggOpus16k(const std::string& stream) {
  std::vector<int16_t> out;
  int error = 0;
  OggOpusFile* file =
      op_open_memory(reinterpret_cast<const unsigned char*>(stream.data()), stream.size(), &error);
  if (file == nullptr) return out;
  std::vector<int16_t> buffer(5760 * 2);
  std::vector<int16_t> full;
  for (;;) {
    const int n = op_read(file, buffer.data(), static_cast<int>(buffer.size()), nullptr);
    if (n <= 0) break;
    full.insert(full.end(), buffer.begin(), buffer.begin() + n);
  }
  op_free(file);
  for (size_t i = 0; i < full.size(); i += 3) out.push_back(full[i]);
  return out;
}

struct ModeCase {
  const char* name;
  int ws_version;
  bool tls;
  const char* format;  // uplink
};

class TurnConversationTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    certs_ = new testing::TlsTestCerts();
    certs_ok_ = certs_->Create();
    speech_dir_ = new testing::TempDir();
    speech_ = new std::vector<int16_t>(testing::MakeSpeech(*speech_dir_, 16000));
    // The service's answer: a sweep made into Ogg Opus by opusenc.
    const std::vector<int16_t> sweep = testing::MakeSweep(*speech_dir_, 16000, 1.5);
    testing::WriteRawS16(speech_dir_->File("answer.raw"), sweep);
    answer_ok_ =
        !sweep.empty() && testing::RunCommand({"opusenc", "--quiet", "--raw", "--raw-rate", "16000",
                                               "--raw-chan", "1", speech_dir_->File("answer.raw"),
                                               speech_dir_->File("answer.opus")}) == 0;
    answer_pcm_ = new std::vector<int16_t>(sweep);
  }
  static void TearDownTestSuite() {
    delete certs_;
    delete speech_;
    delete answer_pcm_;
    delete speech_dir_;
    certs_ = nullptr;
  }

  void SetUp() override {
    ASSERT_TRUE(certs_ok_) << certs_->error();
    ASSERT_FALSE(speech_->empty()) << "espeak-ng and sox make the input speech";
    ASSERT_TRUE(answer_ok_) << "opusenc makes the service's answer";
  }

  void TearDown() override {
    if (conversation_ != nullptr) {
      conversation_->DestroyConversation();
      delete conversation_;
      conversation_ = nullptr;
    }
    if (!secret_checked_) CheckNoSecretInLogs();
    unsetenv("SSL_CERT_FILE");
  }

  // The script of a well-behaved service that listens after Started and
  // answers the end of speech with audio; `extra` adds script members and
  // `replies` reply entries.
  std::string Script(int ws_version, const std::string& extra = "",
                     const std::string& replies = "") {
    const ModeNames names = NamesOf(ws_version);
    const std::string speech_ended = ws_version == 1 ? "HumanSpeakingEnded" : "SpeechEnded";
    const std::string content = ws_version == 1 ? "HumanSpeakingDetail" : "SpeechContent";
    const std::string answer = ws_version == 1 ? "RespondingDetail" : "RespondingContent";
    const std::string turn = std::string("[") + R"({"event":")" + speech_ended + R"("},)" +
                             R"({"event":")" + content +
                             R"(","payload":{"text":"hello service","finished":true}},)" +
                             R"({"event":"DialogStateChanged","state":"Thinking"},)" +
                             R"({"event":"DialogStateChanged","state":"Responding"},)" +
                             R"({"event":"RespondingStarted"},)" + R"({"event":")" + answer +
                             R"(","payload":{"text":"hello user"}},)" + R"({"audio_file":)" +
                             Quoted(speech_dir_->File("answer.opus")) +
                             R"(,"pages_per_frame":2},)" + R"({"event":"RespondingEnded"},)" +
                             R"({"event":"DialogStateChanged","state":"Listening"}])";
    std::string script =
        std::string(R"({"expect_token":")") + (ws_version == 3 ? kApiKey : kToken) +
        R"(","save_audio":)" + Quoted(dir_.File("uplink.bin")) + R"(,"replies":{)" +
        R"("Start":[{"event":"Started"},{"event":"DialogStateChanged","state":"Listening"}],)" +
        "\"" + names.send + R"(":[{"event":"SpeechStarted"}],)" + "\"" + names.stop + "\":" + turn +
        R"(,"EndOfSpeech":)" + turn;
    if (!replies.empty()) script += "," + replies;
    script += "}";
    if (!extra.empty()) script += "," + extra;
    return script + "}";
  }

  // Uplink format and the service's Opus at 16 kHz, where each protocol
  // mode reads them.
  static std::string Formats(int ws_version, const std::string& format) {
    const std::string f = Quoted(format);
    if (ws_version == 1) {
      return R"("format":)" + f +
             R"(,"sample_rate":16000,"outbound_format":"opus",)"
             R"("outbound_sample_rate":16000)";
    }
    if (ws_version == 2) {
      return R"("sample_rate":16000,"dialog_attributes":{"inbound_format":)" + f +
             R"(,"outbound_format":"opus","outbound_sample_rate":16000})";
    }
    return R"("sample_rate":16000,"upstream":{"audio_format":)" + f +
           R"(,"sample_rate":16000},"downstream":{"audio_format":"opus","sample_rate":16000})";
  }

  std::string Config(int ws_version, const std::string& mode, const std::string& format,
                     const std::string& extra = "") {
    std::string json = std::string(R"({"url":")") + sim_.Url("/ws/v1/dialog", "localhost") +
                       R"(","ws_version":)" + std::to_string(ws_version) + R"(,"apikey":")" +
                       kApiKey + R"(","app_id":"app-1","workspace_id":"ws-1","token":")" + kToken +
                       R"(","appkey":"appkey-1","device_id":"dev-1","mode":")" + mode + R"(",)" +
                       Formats(ws_version, format) +
                       R"(,"recv_timeout":1500,)"
                       R"("enable_vad_module":false,"enable_aec_module":false,)"
                       R"("enable_kws_module":false,"workspace":")" +
                       dir_.path() + R"(","debug_path":")" + dir_.File("debug") +
                       R"(","save_log":true,"log_level":"debug")";
    if (!extra.empty()) json += "," + extra;
    return json + "}";
  }

  void StartSim(const std::string& script, bool tls) {
    if (tls) {
      ASSERT_TRUE(sim_.Start(script, certs_->trusted().cert, certs_->trusted().key))
          << sim_.error();
      // The library trusts the system's roots; the test CA is made one here.
      setenv("SSL_CERT_FILE", certs_->ca_file().c_str(), 1);
    } else {
      ASSERT_TRUE(sim_.Start(script)) << sim_.error();
    }
  }

  void Connect(const std::string& config) {
    conversation_ = Conversation::CreateConversation(&E2eHost::OnEvent, &E2eHost::OnLog, &host_);
    ASSERT_NE(conversation_, nullptr);
    ASSERT_EQ(conversation_->Connect(config.c_str()), 0);
    ASSERT_TRUE(host_.WaitFor(ConvEvent::kConversationStarted));
  }

  // Streams pcm in 20 ms frames; returns the bytes the calls accepted.
  void Stream(const std::vector<int16_t>& pcm, size_t from_sample = 0, size_t samples = 0) {
    const size_t end = samples == 0 ? pcm.size() : std::min(pcm.size(), from_sample + samples);
    const unsigned char* bytes = reinterpret_cast<const unsigned char*>(pcm.data());
    for (size_t at = from_sample * 2; at + kFrameBytes <= end * 2; at += kFrameBytes) {
      ASSERT_EQ(conversation_->SendAudioData(bytes + at, kFrameBytes, kEncoderTypePcm), 0);
      std::this_thread::sleep_for(milliseconds(2));
    }
  }

  // Waits until the service holds at least `bytes` of uplink audio.
  bool WaitUplink(size_t bytes, milliseconds timeout = milliseconds(10000)) {
    const auto until = Clock::now() + timeout;
    while (Clock::now() < until) {
      if (testing::ReadFile(dir_.File("uplink.bin")).size() >= bytes) return true;
      std::this_thread::sleep_for(milliseconds(20));
    }
    return false;
  }

  // Disconnect and DestroyConversation, each within its bound.
  // `await`: an event the disconnect makes, which the host has once
  // Disconnect returns.
  void Teardown(int await = -1) {
    const auto t0 = Clock::now();
    conversation_->Disconnect();
    const auto t1 = Clock::now();
    EXPECT_LT(std::chrono::duration_cast<milliseconds>(t1 - t0).count(), kDisconnectBoundMs);
    if (await >= 0) {
      EXPECT_EQ(host_.Count(await), 1u) << "event " << await;
    }
    EXPECT_EQ(conversation_->DestroyConversation(), 0);
    EXPECT_LT(std::chrono::duration_cast<milliseconds>(Clock::now() - t1).count(), kDestroyBoundMs);
    delete conversation_;
    conversation_ = nullptr;
  }

  // No token or key whole, neither in the host's log lines nor in files.
  void CheckNoSecretInLogs() {
    secret_checked_ = true;
    std::vector<std::string> texts = host_.Logs();
    std::string listing;
    testing::RunCommand({"find", dir_.File("debug"), "-type", "f"}, &listing);
    size_t pos = 0;
    while (pos < listing.size()) {
      const size_t nl = listing.find('\n', pos);
      const std::string path = listing.substr(pos, nl - pos);
      pos = nl == std::string::npos ? listing.size() : nl + 1;
      if (path.empty()) continue;
      texts.push_back(testing::ReadFile(path));
    }
    // The log file belongs to the process and lives in the first test's
    // folder: the first test of a process (every test under ctest) must find it.
    static int checks = 0;
    if (++checks == 1) {
      EXPECT_GT(texts.size(), host_.Logs().size()) << "no log file to check";
    }
    for (const std::string& text : texts) {
      EXPECT_EQ(text.find(kToken), std::string::npos) << "token in the log";
      EXPECT_EQ(text.find(kApiKey), std::string::npos) << "api key in the log";
    }
  }

  // The uplink the service received, as 16 kHz PCM.
  std::vector<int16_t> UplinkPcm(const std::string& format) {
    const std::string bytes = testing::ReadFile(dir_.File("uplink.bin"));
    return format == "pcm" ? testing::BytesToPcm(bytes) : DecodeOggOpus16k(bytes);
  }

  // The decoded answer reached the host whole: it follows the sweep.
  void CheckAnswerAudio() {
    const std::vector<int16_t> got = testing::BytesToPcm(host_.Pcm());
    ASSERT_GT(got.size(), answer_pcm_->size() * 9 / 10) << "decoded answer audio";
    int lag = 0;
    EXPECT_GT(testing::BestCorrelation(*answer_pcm_, got, 2000, &lag), 0.9);
  }

  // The host's own voice start opens each turn; the service ends it after
  // `kTurnBytes` of audio. `once`: tap-to-talk-once, whose every turn waits
  // for the host's Continue.
  void TapTurn(const ModeCase& c, bool once) {
    const bool pcm = std::string(c.format) == "pcm";
    const int turn_bytes = pcm ? 16000 * 2 * 2 : 4000;  // 2 s of PCM, or some Opus
    StartSim(Script(c.ws_version, R"("end_of_speech_bytes":)" + std::to_string(turn_bytes)), c.tls);
    Connect(Config(c.ws_version, once ? "tap2talk_once" : "tap2talk", c.format,
                   R"("enable_external_vad_module":true)"));
    const int expect_dialog = once ? kDialogIdle : kDialogListening;
    ASSERT_TRUE(host_.WaitForDialog(expect_dialog, 0, milliseconds(5000)));
    if (once) {
      // Idle: the audio is skipped, nothing reaches the service.
      Stream(*speech_, 0, 16000 / 5);
      std::this_thread::sleep_for(milliseconds(200));
      EXPECT_TRUE(testing::ReadFile(dir_.File("uplink.bin")).empty());
      const size_t before = host_.Size();
      ASSERT_EQ(conversation_->SetAction(kContinue), 0);
      ASSERT_TRUE(host_.WaitForDialog(kDialogListening, before, milliseconds(3000)))
          << "Continue hands the held Listening to the host";
    }
    EXPECT_EQ(conversation_->GetState(kStateTypeDialog), kDialogListening);

    // The host detected 200 ms of speech before the call; the rest follows.
    const size_t pre = 16000 / 5;
    const size_t before_turn = host_.Size();
    ASSERT_EQ(
        conversation_->SetAction(kVoiceDetectedBegin,
                                 reinterpret_cast<const unsigned char*>(speech_->data()), pre * 2),
        0);
    Stream(*speech_, pre);
    // This mode leaves the end to the service: the host's voice end is a no-op.
    EXPECT_EQ(conversation_->SetAction(kVoiceDetectedEnd), 0);
    ASSERT_TRUE(host_.WaitFor(ConvEvent::kDataOutputCompleted, 1, milliseconds(10000)));
    ASSERT_TRUE(host_.WaitForDialog(expect_dialog, before_turn + 1, milliseconds(5000)));
    EXPECT_EQ(conversation_->GetState(kStateTypeDialog), expect_dialog);
    CheckAnswerAudio();

    // The uplink is the start of what the host gave, in order, up to the
    // service's end of speech.
    const std::vector<int16_t> uplink = UplinkPcm(c.format);
    if (pcm) {
      ASSERT_GE(uplink.size() * 2, static_cast<size_t>(turn_bytes));
      ASSERT_LE(uplink.size(), speech_->size());
      EXPECT_TRUE(std::equal(uplink.begin(), uplink.end(), speech_->begin()))
          << "uplink differs from the host's audio";
    } else {
      ASSERT_GT(uplink.size(), 16000 / 5u);
      const std::vector<int16_t> head(speech_->begin(),
                                      speech_->begin() + std::min(speech_->size(), uplink.size()));
      int lag = 0;
      EXPECT_GT(testing::BestCorrelation(head, uplink, 2000, &lag), 0.9);
    }
    const std::vector<HostSeen> events = host_.Events();
    const int begin = IndexOf(events, ConvEvent::kSentenceBegin, before_turn);
    const int output_done = IndexOf(events, ConvEvent::kDataOutputCompleted, before_turn);
    ASSERT_GE(begin, 0);
    EXPECT_LT(begin, output_done);
    Teardown();
    const Json::Value record = sim_.Record();
    int sends = 0;
    for (const std::string& name : testing::CommandNames(record)) {
      sends += name == NamesOf(c.ws_version).send;
    }
    EXPECT_EQ(sends, 1);
    EXPECT_TRUE(record["command_problems"].empty()) << record["command_problems"];
  }

  // The service's answer to the first turn's end (`trigger`, with its
  // "#1"), running on until the host barges in, and its acceptance of the
  // request to speak.
  static std::string BargeInAnswer(const char* trigger) {
    return std::string(R"(")") + trigger +
           R"(#1":[{"event":"SpeechEnded"},)"
           R"({"event":"SpeechContent","payload":{"text":"hello service","finished":true}},)"
           R"({"event":"DialogStateChanged","state":"Thinking"},)"
           R"({"event":"DialogStateChanged","state":"Responding"},{"event":"RespondingStarted"},)"
           R"({"audio_file":)" +
           Quoted(speech_dir_->File("answer.opus")) +
           R"(,"pages_per_frame":2}],)"
           R"("RequestToSpeak":[{"delay_ms":100},{"event":"RequestAccepted"},)"
           R"({"event":"DialogStateChanged","state":"Listening"}])";
  }

  static testing::TlsTestCerts* certs_;
  static bool certs_ok_;
  static testing::TempDir* speech_dir_;
  static std::vector<int16_t>* speech_;
  static std::vector<int16_t>* answer_pcm_;
  static bool answer_ok_;

  testing::TempDir dir_;
  DialogSimPeer sim_;
  E2eHost host_;
  Conversation* conversation_ = nullptr;
  bool secret_checked_ = false;
};

testing::TlsTestCerts* TurnConversationTest::certs_ = nullptr;
bool TurnConversationTest::certs_ok_ = false;
testing::TempDir* TurnConversationTest::speech_dir_ = nullptr;
std::vector<int16_t>* TurnConversationTest::speech_ = nullptr;
std::vector<int16_t>* TurnConversationTest::answer_pcm_ = nullptr;
bool TurnConversationTest::answer_ok_ = false;

const ModeCase kModeCases[] = {
    {"Mode1Ws", 1, false, "pcm"},  {"Mode1Wss", 1, true, "opus"}, {"Mode2Ws", 2, false, "pcm"},
    {"Mode2Wss", 2, true, "opus"}, {"Mode3Ws", 3, false, "opus"}, {"Mode3Wss", 3, true, "pcm"},
};

class TurnModeTest : public TurnConversationTest, public ::testing::WithParamInterface<ModeCase> {};

TEST_P(TurnModeTest, PushToTalkTurnThenCancel) {
  const ModeCase& c = GetParam();
  // The service stays silent on the second turn's end.
  const std::string quiet = "\"" + std::string(NamesOf(c.ws_version).stop) + "#2\":[]";
  StartSim(Script(c.ws_version, "", quiet), c.tls);
  Connect(Config(c.ws_version, "push_to_talk", c.format));
  // The service's Listening waits as Idle until the host starts a turn.
  ASSERT_TRUE(host_.WaitForDialog(kDialogIdle, 0, milliseconds(5000)));
  EXPECT_EQ(conversation_->GetState(kStateTypeDialog), kDialogIdle);

  const size_t before_turn = host_.Size();
  ASSERT_EQ(conversation_->SetAction(kStartHumanSpeech), 0);
  EXPECT_TRUE(host_.WaitForDialog(kDialogListening, before_turn, milliseconds(3000)))
      << "the held Listening reaches the host at the start of the turn";
  EXPECT_EQ(conversation_->SetAction(kStartHumanSpeech), kAlreadyInvoked);
  Stream(*speech_);
  const size_t whole = speech_->size() * 2 / kFrameBytes * kFrameBytes;
  // Opus keeps up to one 100 ms block until more audio comes.
  const size_t expected = std::string(c.format) == "pcm" ? whole : 1;
  ASSERT_TRUE(WaitUplink(expected)) << "uplink audio reached the service";
  if (std::string(c.format) != "pcm") std::this_thread::sleep_for(milliseconds(500));
  ASSERT_EQ(conversation_->SetAction(kStopHumanSpeech), 0);
  ASSERT_TRUE(host_.WaitFor(ConvEvent::kDataOutputCompleted, 1, milliseconds(10000)));
  ASSERT_TRUE(host_.WaitForDialog(kDialogIdle, before_turn + 1, milliseconds(5000)));

  // Uplink: complete and in order.
  const std::vector<int16_t> uplink = UplinkPcm(c.format);
  if (std::string(c.format) == "pcm") {
    const std::vector<int16_t> sent(speech_->begin(), speech_->begin() + whole / 2);
    EXPECT_TRUE(uplink == sent) << "uplink " << uplink.size() << " of " << sent.size();
  } else {
    EXPECT_GT(uplink.size() + 16000 / 5, speech_->size()) << "at most 200 ms missing";
    int lag = 0;
    EXPECT_GT(testing::BestCorrelation(*speech_, uplink, 2000, &lag), 0.9);
  }
  CheckAnswerAudio();

  // A second turn, cancelled while Listening: the host is told Idle.
  const size_t before_cancel = host_.Size();
  ASSERT_EQ(conversation_->SetAction(kStartHumanSpeech), 0);
  Stream(*speech_, 0, 16000 / 2);
  ASSERT_EQ(conversation_->SetAction(kCancelHumanSpeech), 0);
  EXPECT_TRUE(host_.WaitForDialog(kDialogIdle, before_cancel + 1, milliseconds(3000)));
  EXPECT_EQ(conversation_->GetState(kStateTypeDialog), kDialogIdle);
  EXPECT_EQ(conversation_->SetAction(kStopHumanSpeech), kInvalidState);

  Teardown(ConvEvent::kConversationCompleted);
  const Json::Value record = sim_.Record();
  const std::vector<std::string> commands = testing::CommandNames(record);
  const ModeNames names = NamesOf(c.ws_version);
  int sends = 0;
  int stops = 0;
  int cancels = 0;
  for (const std::string& name : commands) {
    sends += name == names.send;
    stops += name == names.stop;
    cancels += name == names.cancel;
  }
  EXPECT_EQ(sends, 2);
  if (std::string(names.stop) == names.cancel) {
    EXPECT_EQ(stops, 2);
  } else {
    EXPECT_EQ(stops, 1);
    EXPECT_EQ(cancels, 1);
  }
  EXPECT_TRUE(record["command_problems"].empty()) << record["command_problems"];

  // Order as the host saw it.
  const std::vector<HostSeen> events = host_.Events();
  const int connected = IndexOf(events, ConvEvent::kConnectionConnected);
  const int started = IndexOf(events, ConvEvent::kConversationStarted);
  ASSERT_GE(connected, 0);
  EXPECT_LT(connected, started);
  const int sentence_end = IndexOf(events, ConvEvent::kSentenceEnd);
  const int output_started = IndexOf(events, ConvEvent::kDataOutputStarted);
  const int first_audio = IndexOf(events, ConvEvent::kBinary);
  const int output_done = IndexOf(events, ConvEvent::kDataOutputCompleted);
  if (c.ws_version != 1) {
    ASSERT_GE(sentence_end, 0);
    EXPECT_LT(sentence_end, output_started);
  }
  ASSERT_GE(output_started, 0);
  EXPECT_LT(output_started, first_audio);
  EXPECT_LT(first_audio, output_done);
  const int disconnected = IndexOf(events, ConvEvent::kConnectionDisconnected);
  const int completed = IndexOf(events, ConvEvent::kConversationCompleted);
  ASSERT_GE(completed, 0) << "the service's Stopped reaches the host";
  ASSERT_GE(disconnected, 0);
  EXPECT_LT(disconnected, completed);
}

TEST_P(TurnModeTest, TapToTalkWithManualVoiceTriggers) { TapTurn(GetParam(), false); }

TEST_P(TurnModeTest, TapToTalkOnceWithContinue) { TapTurn(GetParam(), true); }

INSTANTIATE_TEST_SUITE_P(Modes, TurnModeTest, ::testing::ValuesIn(kModeCases),
                         [](const ::testing::TestParamInfo<ModeCase>& info) {
                           return std::string(info.param.name);
                         });

// The service misbehaves in the middle of an utterance.
struct FaultCase {
  const char* name;
  int ws_version;
  bool tls;
  const char* action;  // script action after the service heard the speech start
  // What the host must receive, in this order, after the fault; none for
  // a silent service, which only the teardown bounds catch.
  std::vector<int> events;
};

const FaultCase kFaultCases[] = {
    {"TaskFailed",
     2,
     false,
     R"({"fail":{"code":44000001,"message":"boom","terminate":true}})",
     {ConvEvent::kConnectionDisconnected, ConvEvent::kConversationFailed}},
    // A close with an error code fails the conversation; its completion
    // comes with the teardown.
    {"Close",
     3,
     true,
     R"({"close":1011,"reason":"going away"})",
     {ConvEvent::kConnectionDisconnected, ConvEvent::kConversationFailed}},
    {"Drop", 1, false, R"({"drop":true})", {ConvEvent::kConversationFailed}},
    {"Silence", 2, true, R"({"freeze":true})", {}},
};

class TurnFaultTest : public TurnConversationTest,
                      public ::testing::WithParamInterface<FaultCase> {};

TEST_P(TurnFaultTest, FailureMidUtteranceReachesTheHostAndTeardownIsBounded) {
  const FaultCase& c = GetParam();
  const std::string send = NamesOf(c.ws_version).send;
  StartSim(
      Script(c.ws_version, "",
             "\"" + send + R"(":[{"event":"SpeechStarted"},{"delay_ms":300},)" + c.action + "]"),
      c.tls);
  Connect(Config(c.ws_version, "push_to_talk", "pcm"));
  ASSERT_TRUE(host_.WaitForDialog(kDialogIdle, 0, milliseconds(5000)));
  const size_t before = host_.Size();
  ASSERT_EQ(conversation_->SetAction(kStartHumanSpeech), 0);
  // The host goes on talking while the service fails; calls keep answering.
  const auto until = Clock::now() + milliseconds(c.events.empty() ? 1500 : 6000);
  size_t at = 0;
  while (Clock::now() < until && (c.events.empty() || host_.Count(c.events.back()) == 0)) {
    const unsigned char* bytes = reinterpret_cast<const unsigned char*>(speech_->data());
    conversation_->SendAudioData(bytes + at, kFrameBytes, kEncoderTypePcm);
    at = (at + kFrameBytes) % (speech_->size() * 2 - kFrameBytes);
    std::this_thread::sleep_for(milliseconds(20));
  }
  const std::vector<HostSeen> events = host_.Events();
  size_t from = before;
  for (int type : c.events) {
    const int index = IndexOf(events, type, from);
    ASSERT_GE(index, 0) << "event " << type << " missing or out of order";
    from = static_cast<size_t>(index) + 1;
  }
  // Whatever ended it, the started conversation ends with one completion.
  Teardown(ConvEvent::kConversationCompleted);
}

// Mode 1 opens with Initialize inside Connect: the service's answer reaches
// the host before the connect's ConversationConnected, every time. Each
// round is a conversation of its own, over a service that answers at once.
TEST_F(TurnConversationTest, Mode1InitializedReachesTheHostBeforeConnected) {
  StartSim(Script(1), false);
  for (int round = 0; round < 5; ++round) {
    SCOPED_TRACE(round);
    E2eHost host;
    Conversation* conversation =
        Conversation::CreateConversation(&E2eHost::OnEvent, &E2eHost::OnLog, &host);
    ASSERT_NE(conversation, nullptr);
    ASSERT_EQ(conversation->Connect(Config(1, "push_to_talk", "pcm").c_str()), 0);
    ASSERT_TRUE(host.WaitFor(ConvEvent::kConversationStarted));
    const std::vector<HostSeen> events = host.Events();
    const int initialized = IndexOf(events, ConvEvent::kConversationInitialized);
    const int connected = IndexOf(events, ConvEvent::kConversationConnected);
    ASSERT_GE(initialized, 0);
    ASSERT_GE(connected, 0);
    EXPECT_LT(initialized, connected);
    EXPECT_EQ(IndexOf(events, ConvEvent::kConversationInitialized, initialized + 1), -1);
    EXPECT_EQ(conversation->DestroyConversation(), 0);
    delete conversation;
  }
}

// The push-to-talk policy's own Idle event carries the service's session
// id as a value: quotes in it add no members and a long one is not cut.
TEST_F(TurnConversationTest, SimulatedIdleKeepsServiceIdentifiersAsValues) {
  const std::string hostile = "s\\\"},\\\"injected\\\":{\\\"x\\\":\\\"" + std::string(600, 'k');
  const std::string expected = "s\"},\"injected\":{\"x\":\"" + std::string(600, 'k');
  StartSim(Script(1, "",
                  R"("Start":[{"event":"Started","header":{"session_id":")" + hostile +
                      R"("}},{"event":"DialogStateChanged","state":"Listening"}])"),
           false);
  Connect(Config(1, "push_to_talk", "pcm"));
  ASSERT_TRUE(host_.WaitForDialog(kDialogIdle, 0, milliseconds(5000)));
  ASSERT_EQ(conversation_->SetAction(kStartHumanSpeech), 0);
  const size_t before = host_.Size();
  ASSERT_EQ(conversation_->SetAction(kCancelHumanSpeech), 0);
  ASSERT_TRUE(host_.WaitForDialog(kDialogIdle, before, milliseconds(3000)));
  // The service answers the cancel with Listening too (told as Idle): the
  // policy's own event is the one of the task protocol's shape.
  Json::Value root;
  Json::CharReaderBuilder builder;
  std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
  // Either Idle may come first; wait for the policy's own.
  bool found = false;
  const auto deadline = std::chrono::steady_clock::now() + milliseconds(3000);
  while (!found && std::chrono::steady_clock::now() < deadline) {
    for (const HostSeen& e : host_.Events()) {
      if (e.type != ConvEvent::kDialogStateChanged || e.dialog_state != kDialogIdle) continue;
      Json::Value parsed;
      ASSERT_TRUE(reader->parse(e.text.data(), e.text.data() + e.text.size(), &parsed, nullptr))
          << e.text;
      if (parsed["header"]["event"].asString() == "result-generated") {
        root = parsed;
        found = true;
      }
    }
    if (!found) std::this_thread::sleep_for(milliseconds(20));
  }
  ASSERT_TRUE(found) << "the policy's own Idle event reached the host";
  EXPECT_EQ(root["payload"]["output"]["dialog_id"].asString(), expected);
  EXPECT_EQ(root["payload"]["output"]["state"].asString(), "Idle");
  EXPECT_EQ(root["payload"]["output"]["event"].asString(), "DialogStateChanged");
  EXPECT_EQ(root.getMemberNames(), (std::vector<std::string>{"header", "payload"}));
  EXPECT_FALSE(root["payload"].isMember("injected"));
  EXPECT_FALSE(root["payload"]["output"].isMember("injected"));
  Teardown();
}

// A host that pushes a whole utterance at once, far faster than real time
// (a file, or frames queued while the library's threads were late): the
// service gets every frame, in order.
TEST_F(TurnConversationTest, PushToTalkAudioPushedInOneBurstReachesTheServiceWhole) {
  StartSim(Script(3), false);
  Connect(Config(3, "push_to_talk", "pcm"));
  ASSERT_TRUE(host_.WaitForDialog(kDialogIdle, 0, milliseconds(5000)));
  ASSERT_EQ(conversation_->SetAction(kStartHumanSpeech), 0);
  ASSERT_TRUE(host_.WaitFor(ConvEvent::kSentenceBegin, 1, milliseconds(3000)))
      << "the service's SpeechStarted";
  const size_t whole = speech_->size() * 2 / kFrameBytes * kFrameBytes;
  const unsigned char* bytes = reinterpret_cast<const unsigned char*>(speech_->data());
  for (size_t at = 0; at + kFrameBytes <= whole; at += kFrameBytes) {
    ASSERT_EQ(conversation_->SendAudioData(bytes + at, kFrameBytes, kEncoderTypePcm), 0);
  }
  ASSERT_TRUE(WaitUplink(whole)) << testing::ReadFile(dir_.File("uplink.bin")).size() << " of "
                                 << whole << " bytes reached the service";
  ASSERT_EQ(conversation_->SetAction(kStopHumanSpeech), 0);
  const std::vector<int16_t> uplink = UplinkPcm("pcm");
  const std::vector<int16_t> sent(speech_->begin(), speech_->begin() + whole / 2);
  EXPECT_TRUE(uplink == sent) << "uplink " << uplink.size() << " of " << sent.size();
  Teardown();
}

// A short turn pushed at once while the uplink waits for the service's late
// SpeechStarted: no frame comes after the wait to release what it held, so
// the end of speech must send it.
TEST_F(TurnConversationTest, PushToTalkTurnEndedAfterTheSpeechStartedWaitSendsItsAudio) {
  StartSim(Script(3, "", R"("SendSpeech":[{"delay_ms":150},{"event":"SpeechStarted"}])"), false);
  Connect(Config(3, "push_to_talk", "pcm"));
  ASSERT_TRUE(host_.WaitForDialog(kDialogIdle, 0, milliseconds(5000)));
  ASSERT_EQ(conversation_->SetAction(kStartHumanSpeech), 0);
  const size_t whole = 10 * kFrameBytes;
  const unsigned char* bytes = reinterpret_cast<const unsigned char*>(speech_->data());
  for (size_t at = 0; at < whole; at += kFrameBytes) {
    ASSERT_EQ(conversation_->SendAudioData(bytes + at, kFrameBytes, kEncoderTypePcm), 0);
  }
  ASSERT_TRUE(host_.WaitFor(ConvEvent::kSentenceBegin, 1, milliseconds(3000)));
  std::this_thread::sleep_for(milliseconds(300));  // past the 200 ms bound too
  ASSERT_EQ(conversation_->SetAction(kStopHumanSpeech), 0);
  ASSERT_TRUE(WaitUplink(whole, milliseconds(3000)))
      << testing::ReadFile(dir_.File("uplink.bin")).size() << " of " << whole
      << " bytes reached the service";
  const std::vector<int16_t> sent(speech_->begin(), speech_->begin() + whole / 2);
  EXPECT_TRUE(UplinkPcm("pcm") == sent);
  Teardown();
}

// Push-to-talk barge-in: the host starts the next turn while the service
// is still answering and pushes its audio at once or in real time; the
// request to speak is accepted a moment later. Whether the host tells the
// player's stop or not (the policy then waits for it), the service gets
// both turns whole.
struct BargeInCase {
  const char* name;
  bool player_started;  // the host tells PlayerStarted at the answer
  bool player_stopped;  // and PlayerStopped right after the barge-in
  bool real_time;       // the second turn at 20 ms per frame, else at once
};

class PushToTalkBargeInTest : public TurnConversationTest,
                              public ::testing::WithParamInterface<BargeInCase> {};

TEST_P(PushToTalkBargeInTest, BothTurnsReachTheServiceWhole) {
  const BargeInCase& c = GetParam();
  // The first turn's answer goes on until the host barges in.
  const std::string answering = BargeInAnswer("StopSpeech");
  StartSim(Script(3, "", answering), false);
  Connect(Config(3, "push_to_talk", "pcm"));
  ASSERT_TRUE(host_.WaitForDialog(kDialogIdle, 0, milliseconds(5000)));
  const size_t frames = speech_->size() * 2 / kFrameBytes;
  const size_t first = frames / 2 * kFrameBytes;
  const size_t whole = frames * kFrameBytes;
  const unsigned char* bytes = reinterpret_cast<const unsigned char*>(speech_->data());

  ASSERT_EQ(conversation_->SetAction(kStartHumanSpeech), 0);
  ASSERT_TRUE(host_.WaitFor(ConvEvent::kSentenceBegin, 1, milliseconds(3000)));
  for (size_t at = 0; at < first; at += kFrameBytes) {
    ASSERT_EQ(conversation_->SendAudioData(bytes + at, kFrameBytes, kEncoderTypePcm), 0);
  }
  ASSERT_TRUE(WaitUplink(first)) << "the first turn reached the service";
  ASSERT_EQ(conversation_->SetAction(kStopHumanSpeech), 0);
  ASSERT_TRUE(host_.WaitFor(ConvEvent::kBinary, 1, milliseconds(10000))) << "the answer plays";
  if (c.player_started) {
    ASSERT_EQ(conversation_->SetAction(kPlayerStarted), 0);
  }

  ASSERT_EQ(conversation_->GetState(kStateTypeDialog), kDialogResponding);
  const size_t before_barge_in = host_.Size();
  ASSERT_EQ(conversation_->SetAction(kStartHumanSpeech), 0);
  for (size_t at = first; at < whole; at += kFrameBytes) {
    ASSERT_EQ(conversation_->SendAudioData(bytes + at, kFrameBytes, kEncoderTypePcm), 0);
    if (c.real_time) std::this_thread::sleep_for(milliseconds(20));
    if (c.player_stopped && at == first) {
      ASSERT_EQ(conversation_->SetAction(kPlayerStopped), 0);
    }
  }
  // The user lets go of the button once the turn is open.
  ASSERT_TRUE(host_.WaitForDialog(kDialogListening, before_barge_in, milliseconds(5000)));
  ASSERT_EQ(conversation_->SetAction(kStopHumanSpeech), 0);
  ASSERT_TRUE(WaitUplink(whole)) << testing::ReadFile(dir_.File("uplink.bin")).size() - first
                                 << " of " << whole - first
                                 << " bytes of the second turn reached the service";
  const std::vector<int16_t> uplink = UplinkPcm("pcm");
  const std::vector<int16_t> sent(speech_->begin(), speech_->begin() + whole / 2);
  EXPECT_TRUE(uplink == sent) << "uplink " << uplink.size() << " of " << sent.size()
                              << " samples, or not in order";
  Teardown();
  const std::vector<std::string> commands = testing::CommandNames(sim_.Record());
  EXPECT_EQ(std::count(commands.begin(), commands.end(), "RequestToSpeak"), 1);
  EXPECT_EQ(std::count(commands.begin(), commands.end(), "SendSpeech"), 2);
}

const BargeInCase kBargeInCases[] = {
    {"BurstPlayerStopped", true, true, false},
    {"BurstPlayerStillPlaying", true, false, false},
    {"BurstNoPlayerEvents", false, false, false},
    {"RealTimePlayerStopped", true, true, true},
    {"RealTimePlayerStillPlaying", true, false, true},
};

INSTANTIATE_TEST_SUITE_P(PushToTalk, PushToTalkBargeInTest, ::testing::ValuesIn(kBargeInCases),
                         [](const ::testing::TestParamInfo<BargeInCase>& info) {
                           return std::string(info.param.name);
                         });

// Push-to-talk: the host starts its next turn the moment the answer ends,
// while the service's Listening is still on its way (a few rows of delay
// between the two). Whether the Listening is handled before the start or
// during the request to speak that the start makes, the turn opens and
// all its audio reaches the service.
class PushToTalkTurnAtTheAnswersEndTest : public TurnConversationTest,
                                          public ::testing::WithParamInterface<int> {};

TEST_P(PushToTalkTurnAtTheAnswersEndTest, TheNextTurnOpensAndReachesTheService) {
  const int listening_delay_ms = GetParam();
  const std::string answer =
      std::string(R"("StopSpeech#1":[{"event":"SpeechEnded"},)"
                  R"({"event":"DialogStateChanged","state":"Thinking"},)"
                  R"({"event":"DialogStateChanged","state":"Responding"},)"
                  R"({"event":"RespondingStarted"},{"audio":6400,"frames":2},)"
                  R"({"event":"RespondingEnded"},{"delay_ms":)") +
      std::to_string(listening_delay_ms) +
      R"(},{"event":"DialogStateChanged","state":"Listening"}],"StopSpeech#2":[])";
  StartSim(Script(3, "", answer), false);
  Connect(Config(3, "push_to_talk", "pcm"));
  ASSERT_TRUE(host_.WaitForDialog(kDialogIdle, 0, milliseconds(5000)));
  const unsigned char* bytes = reinterpret_cast<const unsigned char*>(speech_->data());
  constexpr size_t kTurnBytes = 25 * kFrameBytes;

  ASSERT_EQ(conversation_->SetAction(kStartHumanSpeech), 0);
  ASSERT_TRUE(host_.WaitFor(ConvEvent::kSentenceBegin, 1, milliseconds(3000)));
  for (size_t at = 0; at < kTurnBytes; at += kFrameBytes) {
    ASSERT_EQ(conversation_->SendAudioData(bytes + at, kFrameBytes, kEncoderTypePcm), 0);
  }
  ASSERT_TRUE(WaitUplink(kTurnBytes)) << "the first turn reached the service";
  ASSERT_EQ(conversation_->SetAction(kStopHumanSpeech), 0);
  ASSERT_TRUE(host_.WaitFor(ConvEvent::kDataOutputCompleted, 1, milliseconds(10000)));

  const size_t before = host_.Size();
  ASSERT_EQ(conversation_->SetAction(kStartHumanSpeech), 0);
  for (size_t at = kTurnBytes; at < 2 * kTurnBytes; at += kFrameBytes) {
    ASSERT_EQ(conversation_->SendAudioData(bytes + at, kFrameBytes, kEncoderTypePcm), 0);
  }
  ASSERT_TRUE(host_.WaitForDialog(kDialogListening, before, milliseconds(5000)))
      << "the second turn opened";
  ASSERT_TRUE(WaitUplink(2 * kTurnBytes))
      << testing::ReadFile(dir_.File("uplink.bin")).size() - kTurnBytes << " of " << kTurnBytes
      << " bytes of the second turn reached the service";
  ASSERT_EQ(conversation_->SetAction(kStopHumanSpeech), 0);
  const std::vector<int16_t> uplink = UplinkPcm("pcm");
  const std::vector<int16_t> sent(speech_->begin(), speech_->begin() + kTurnBytes);
  EXPECT_TRUE(uplink == sent) << "uplink " << uplink.size() << " of " << sent.size()
                              << " samples, or not in order";
  Teardown();
  const std::vector<std::string> commands = testing::CommandNames(sim_.Record());
  EXPECT_EQ(std::count(commands.begin(), commands.end(), "SendSpeech"), 2);
}

INSTANTIATE_TEST_SUITE_P(PushToTalk, PushToTalkTurnAtTheAnswersEndTest,
                         ::testing::Values(0, 0, 1, 1, 3, 3, 10, 10),
                         [](const ::testing::TestParamInfo<int>& info) {
                           return "Listening" + std::to_string(info.param) + "msLaterRound" +
                                  std::to_string(info.index % 2);
                         });

// Mix-duplex barge-in with the host's own voice detection: the host talks
// over the answer, its voice start requests the floor and the turn's audio
// waits for the service's Listening. The service ends each turn after a
// second of speech; the host's microphone goes on with silence after the
// words, as a live one does.
class MixDuplexBargeInTest : public TurnConversationTest,
                             public ::testing::WithParamInterface<bool> {};

TEST_P(MixDuplexBargeInTest, BothTurnsReachTheServiceWhole) {
  const bool real_time = GetParam();
  constexpr size_t kTurnBytes = 32000;
  const std::string answering = BargeInAnswer("EndOfSpeech");
  StartSim(Script(3, R"("end_of_speech_bytes":)" + std::to_string(kTurnBytes), answering), false);
  Connect(Config(3, "duplex", "pcm", R"("enable_external_vad_module":true)"));
  ASSERT_TRUE(host_.WaitForDialog(kDialogListening, 0, milliseconds(5000)));
  ASSERT_GE(speech_->size() * 2, 2 * kTurnBytes);
  const unsigned char* bytes = reinterpret_cast<const unsigned char*>(speech_->data());
  const size_t pre = 16000 / 5 * 2;  // the host's detector saw 200 ms before its call
  const std::vector<unsigned char> silence(kFrameBytes, 0);
  // One turn from `from`: the voice start with its first 200 ms, the rest
  // streamed, then silence until `done` holds.
  auto turn = [&](size_t from, bool paced, const std::function<bool()>& done) {
    ASSERT_EQ(conversation_->SetAction(kVoiceDetectedBegin, bytes + from, pre), 0);
    for (size_t at = from + pre; at < from + kTurnBytes; at += kFrameBytes) {
      ASSERT_EQ(conversation_->SendAudioData(bytes + at, kFrameBytes, kEncoderTypePcm), 0);
      if (paced) std::this_thread::sleep_for(milliseconds(20));
    }
    const auto until = Clock::now() + milliseconds(10000);
    while (!done() && Clock::now() < until) {
      conversation_->SendAudioData(silence.data(), silence.size(), kEncoderTypePcm);
      std::this_thread::sleep_for(milliseconds(20));
    }
  };
  turn(0, true, [this] { return conversation_->GetState(kStateTypeDialog) == kDialogResponding; });
  ASSERT_EQ(conversation_->GetState(kStateTypeDialog), kDialogResponding);
  ASSERT_TRUE(host_.WaitFor(ConvEvent::kBinary, 1, milliseconds(10000))) << "the answer plays";
  const size_t before_barge_in = host_.Size();
  turn(kTurnBytes, real_time, [this, before_barge_in] {
    return host_.WaitForDialog(kDialogListening, before_barge_in, milliseconds(1)) &&
           testing::ReadFile(dir_.File("uplink.bin")).size() >= 2 * kTurnBytes;
  });
  ASSERT_TRUE(WaitUplink(2 * kTurnBytes))
      << testing::ReadFile(dir_.File("uplink.bin")).size() - kTurnBytes << " of " << kTurnBytes
      << " bytes of the second turn reached the service";
  const std::vector<int16_t> uplink = UplinkPcm("pcm");
  // Both turns: 2 * kTurnBytes bytes from the start of the speech.
  const std::vector<int16_t> sent(speech_->begin(), speech_->begin() + 2 * kTurnBytes / 2);
  EXPECT_TRUE(uplink == sent) << "uplink " << uplink.size() << " of " << sent.size()
                              << " samples, or not in order";
  Teardown();
  const std::vector<std::string> commands = testing::CommandNames(sim_.Record());
  EXPECT_EQ(std::count(commands.begin(), commands.end(), "RequestToSpeak"), 1);
}

INSTANTIATE_TEST_SUITE_P(MixDuplex, MixDuplexBargeInTest, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& info) {
                           return std::string(info.param ? "RealTime" : "Burst");
                         });

INSTANTIATE_TEST_SUITE_P(Faults, TurnFaultTest, ::testing::ValuesIn(kFaultCases),
                         [](const ::testing::TestParamInfo<FaultCase>& info) {
                           return std::string(info.param.name);
                         });

}  // namespace
}  // namespace redezur
