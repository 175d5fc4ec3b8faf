// The hands-free modes through the public API against the simulated
// service: barge-in in mix duplex, the cloud and full duplex turns, and the
// wake-word mode driven by the scripted spotter and detector, and by the
// spotting service with the oracle keyword model.
#include <gtest/gtest.h>
#include <json/json.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "engine/audio/audio_engine_codes.h"
#include "engine/conversation/conv_engine.h"
#include "engine/conversation/interaction_protocol.h"
#include "engine/conversation/policy_factory.h"
#include "engine/policy/modes/mode_table.h"
#include "engine/protocol/ws_interaction_protocol.h"
#include "redezur/conv_event.h"
#include "redezur/conversation.h"
#include "redezur/log.h"
#include "testing/base/log_capture.h"
#include "testing/base/python_json.h"
#include "testing/base/temp_dir.h"
#include "testing/dialog/dialog_sim_peer.h"
#include "testing/dialog/dialog_sim_test.h"
#include "testing/engine/engine_doubles.h"
#include "testing/engine/kws_doubles.h"
#include "testing/engine/quiet_kws_policy.h"
#include "testing/kwsr/oracle_input.h"

namespace redezur {
namespace testing {
namespace {

using Clock = std::chrono::steady_clock;

struct Seen {
  int type;
  std::string text;
  int bytes;
};

// What the host's callback received; it can hold the callback thread at
// the first synthesised audio so that the rest queues up behind it.
class Host {
 public:
  static void OnEvent(ConvEvent* event, void* user) {
    Host* self = static_cast<Host*>(user);
    std::unique_lock<std::mutex> lock(self->mutex_);
    self->seen_.push_back({event->GetMsgType(),
                           event->GetAllResponse() ? event->GetAllResponse() : "",
                           event->GetBinaryDataSize()});
    self->cv_.notify_all();
    if (event->GetMsgType() == ConvEvent::kBinary && self->hold_binary_) {
      self->hold_binary_ = false;
      self->held_ = true;
      self->cv_.notify_all();
      self->cv_.wait_for(lock, std::chrono::seconds(10), [self] { return !self->held_; });
    }
  }
  void HoldFirstBinary() {
    std::lock_guard<std::mutex> lock(mutex_);
    hold_binary_ = true;
  }
  bool WaitHeld() {
    std::unique_lock<std::mutex> lock(mutex_);
    return cv_.wait_for(lock, std::chrono::seconds(10), [this] { return held_; });
  }
  void Release() {
    std::lock_guard<std::mutex> lock(mutex_);
    held_ = false;
    cv_.notify_all();
  }
  // Waits until `count` events of the type arrived (dialog state `state`
  // for DialogStateChanged, any when negative).
  bool Wait(int type, int count = 1, const std::string& state = "") {
    std::unique_lock<std::mutex> lock(mutex_);
    return cv_.wait_for(lock, std::chrono::seconds(10),
                        [&] { return CountLocked(type, state) >= count; });
  }
  int Count(int type, const std::string& state = "") {
    std::lock_guard<std::mutex> lock(mutex_);
    return CountLocked(type, state);
  }
  std::vector<Seen> All() {
    std::lock_guard<std::mutex> lock(mutex_);
    return seen_;
  }
  void Clear() {
    std::lock_guard<std::mutex> lock(mutex_);
    seen_.clear();
  }

 private:
  int CountLocked(int type, const std::string& state) const {
    int n = 0;
    for (const Seen& s : seen_) {
      if (s.type == type &&
          (state.empty() || s.text.find("\"" + state + "\"") != std::string::npos)) {
        ++n;
      }
    }
    return n;
  }
  std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<Seen> seen_;
  bool hold_binary_ = false;
  bool held_ = false;
};

// 16 kHz mono 16-bit tone blocks of 20 ms.
std::vector<uint8_t> ToneBlock() {
  std::vector<uint8_t> bytes(640);
  for (size_t i = 0; i < 320; ++i) {
    const int16_t v = static_cast<int16_t>(6000 * std::sin(i * 0.2) + 1);
    bytes[2 * i] = static_cast<uint8_t>(v & 0xff);
    bytes[2 * i + 1] = static_cast<uint8_t>((v >> 8) & 0xff);
  }
  return bytes;
}

// The library's own policies and WebSocket protocol, whatever doubles an
// earlier test of this process installed; the doubles come back after.
void RegisterLibraryParts() {
  size_t count = 0;
  const BuiltinPolicy* builtins = BuiltinPolicies(&count);
  for (size_t i = 0; i < count; ++i) PolicyFactory::Register(builtins[i].name, builtins[i].creator);
  InteractionProtocol::RegisterCreator(kChainModeWebsocket, [](ConvEngine* engine) {
    return std::unique_ptr<BaseInteractionProtocol>(
        new WsInteractionProtocol(engine != nullptr ? engine->handle : nullptr));
  });
}

class DuplexSimTest : public DialogSimTest {
 protected:
  void SetUp() override {
    RegisterLibraryParts();
    quiet_kws_.emplace();
  }
  void TearDown() override {
    if (conversation_ != nullptr) {
      conversation_->Disconnect();
      conversation_->DestroyConversation();
      delete conversation_;
      conversation_ = nullptr;
    }
    if (DoublesInstalled()) RegisterDoubles();
  }
  void Connect(const std::string& script, const std::string& mode, int ws_version,
               const std::string& extra = "") {
    ASSERT_TRUE(StartSim(script)) << script;
    conversation_ = Conversation::CreateConversation(&Host::OnEvent, nullptr, &host_);
    std::string json = R"({"url":")" + sim_.Url("/ws/v1/dialog") + R"(","ws_version":)" +
                       std::to_string(ws_version) +
                       R"(,"apikey":"key-1","app_id":"app-1","workspace_id":"ws-1",)"
                       R"("token":"tk-1","appkey":"ak-1","device_id":"dev-1","mode":")" +
                       mode + R"(","out_format":"pcm","format":"pcm","enable_aec_module":false)";
    if (!extra.empty()) json += "," + extra;
    json += "}";
    ASSERT_EQ(conversation_->Connect(json.c_str()), 0) << json;
    ASSERT_TRUE(host_.Wait(ConvEvent::kConversationStarted));
    ASSERT_TRUE(host_.Wait(ConvEvent::kDialogStateChanged, 1, "Listening"));
  }
  // Pushes n blocks of tone; the blocks the library took.
  int Push(int blocks) {
    const std::vector<uint8_t> block = ToneBlock();
    int taken = 0;
    for (int i = 0; i < blocks; ++i) {
      if (conversation_->SendAudioData(block.data(), block.size(), kEncoderTypePcm) == 0) ++taken;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return taken;
  }
  Json::Value Record() {
    conversation_->Disconnect();
    conversation_->DestroyConversation();
    delete conversation_;
    conversation_ = nullptr;
    return sim_.Record();
  }
  bool WaitLog(const std::string& text) {
    for (int i = 0; i < 400; ++i) {
      if (logs_.Contains(text)) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }

  LogCapture logs_;
  ScriptedEnginesScope engines_;
  std::optional<QuietKwsPolicyScope> quiet_kws_;
  Host host_;
  Conversation* conversation_ = nullptr;
};

const char* const kListeningStart =
    R"("Start":[{"event":"Started"},{"event":"DialogStateChanged","state":"Listening"}])";

// Answers the user's speech with 20 audio frames at once and waits; the
// answer to the request to speak then ends the turn.
std::string BargeInScript(const std::string& request_reply) {
  return std::string(R"({"mode":2,"replies":{)") + kListeningStart +
         R"(,"SendSpeech":[{"event":"SpeechStarted"},{"delay_ms":800},{"event":"SpeechEnded"},)"
         R"({"event":"DialogStateChanged","state":"Thinking"},)"
         R"({"event":"DialogStateChanged","state":"Responding"},{"event":"RespondingStarted"},)"
         R"({"audio":32000,"frames":20}],)"
         R"("RequestToSpeak":)" +
         request_reply + "}}";
}

struct BargeInCase {
  const char* name;
  const char* reply;   // the service's actions on the request to speak
  int host_event;      // what the host is told of the service's answer
  bool audio_dropped;  // queued audio dropped
};

class BargeInTest : public DuplexSimTest, public ::testing::WithParamInterface<BargeInCase> {};

TEST_P(BargeInTest, VoiceWhileRespondingRequestsTheFloor) {
  const BargeInCase& c = GetParam();
  Connect(BargeInScript(c.reply), "duplex", 2, R"("enable_vad_module":true)");
  ScriptedDetector* detector = ScriptedEnginesScope::detector();
  ASSERT_NE(detector, nullptr);
  Push(10);
  detector->VoiceStart(20, 30);  // the user's turn
  // The local SentenceBegin: the turn is open and the uplink with it.
  ASSERT_TRUE(host_.Wait(ConvEvent::kSentenceBegin));
  host_.HoldFirstBinary();
  EXPECT_GT(Push(20), 0);
  ASSERT_TRUE(host_.WaitHeld());
  // The rest of the answer's audio queues behind the held callback.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  detector->VoiceStart(50, 60);  // the user talks over the answer
  ASSERT_TRUE(
      WaitLog(c.audio_dropped ? "pending binary callbacks" : "reject this voice interruption"))
      << logs_.Text();
  host_.Release();
  ASSERT_TRUE(host_.Wait(c.host_event));
  ASSERT_TRUE(host_.Wait(ConvEvent::kDialogStateChanged, 2, "Listening"));
  const int audio = host_.Count(ConvEvent::kBinary);
  if (c.audio_dropped) {
    EXPECT_LT(audio, 20);
  } else {
    EXPECT_EQ(audio, 20);
  }
  const Json::Value record = Record();
  const std::vector<std::string> names = CommandNames(record);
  // An accepted request owes the service human speech at the next Listening.
  EXPECT_EQ(std::count(names.begin(), names.end(), "SendSpeech"), c.audio_dropped ? 2 : 1);
  ASSERT_EQ(std::count(names.begin(), names.end(), "RequestToSpeak"), 1);
  for (const Json::Value& command : record["commands"]) {
    if (command["name"].asString() == "RequestToSpeak") {
      EXPECT_NE(command["text"].asString().find("Speak"), std::string::npos);
    }
  }
  EXPECT_GT(record["speech_bytes"].asInt(), 0);
}

const BargeInCase kBargeIns[] = {
    {"accepted",
     R"([{"event":"RequestAccepted"},{"event":"DialogStateChanged","state":"Listening"}])",
     ConvEvent::kVoiceRequestAccepted, true},
    {"denied",
     R"([{"event":"RequestDenied"},{"event":"RespondingEnded"},)"
     R"({"event":"DialogStateChanged","state":"Listening"}])",
     ConvEvent::kVoiceRequestDenied, false},
};

INSTANTIATE_TEST_SUITE_P(Mix, BargeInTest, ::testing::ValuesIn(kBargeIns),
                         [](const ::testing::TestParamInfo<BargeInCase>& info) {
                           return std::string(info.param.name);
                         });

// A turn the service opens and closes by itself a while after Listening.
std::string ServiceTurnScript(int after_ms) {
  return std::string(R"({"mode":2,"replies":{"Start":[{"event":"Started"},)"
                     R"({"event":"DialogStateChanged","state":"Listening"},{"delay_ms":)") +
         std::to_string(after_ms) +
         R"(},{"event":"SpeechStarted"},{"event":"SpeechEnded"},)"
         R"({"event":"DialogStateChanged","state":"Thinking"},)"
         R"({"event":"DialogStateChanged","state":"Responding"},{"event":"RespondingStarted"},)"
         R"({"audio":6400,"frames":2},{"event":"RespondingEnded"},)"
         R"({"event":"DialogStateChanged","state":"Listening"}]}})";
}

TEST_F(DuplexSimTest, CloudDuplexStreamsWithoutSpeechCommandsAcrossTurns) {
  Connect(ServiceTurnScript(600), "cloud_duplex", 2);
  const int before = Push(20);
  ASSERT_TRUE(host_.Wait(ConvEvent::kDialogStateChanged, 2, "Listening"));
  EXPECT_EQ(host_.Count(ConvEvent::kBinary), 2);
  const int after = Push(20);  // the uplink stays open after the answer
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  const Json::Value record = Record();
  const std::vector<std::string> names = CommandNames(record);
  EXPECT_EQ(std::count(names.begin(), names.end(), "SendSpeech"), 0);
  EXPECT_EQ(std::count(names.begin(), names.end(), "RequestToSpeak"), 0);
  EXPECT_EQ(before, 20);
  EXPECT_GT(after, 0);
  EXPECT_GE(record["speech_bytes"].asInt(), (before + after - 2) * 640);
}

TEST_F(DuplexSimTest, FullDuplexDetectorOnlyOpensTheUplink) {
  Connect(ServiceTurnScript(1200), "full_duplex", 2);
  ScriptedDetector* detector = ScriptedEnginesScope::detector();
  ASSERT_NE(detector, nullptr);
  const int before = Push(20);  // before the detector fired: not sent
  // The notice comes once the detector has heard every block: a block still
  // on its way when the uplink opens would be sent too.
  const uint64_t heard = static_cast<uint64_t>(before) * 320;
  for (int i = 0; i < 1000 && detector->fed_samples() < heard; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ASSERT_GE(detector->fed_samples(), heard);
  // 100 ms of valid speech before the notice move to the uplink.
  detector->VoiceStart(30, 30);
  // No event tells the host the uplink opened; give the policy its turn.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  const int after = Push(30);
  ASSERT_TRUE(host_.Wait(ConvEvent::kDialogStateChanged, 2, "Listening"));
  const Json::Value record = Record();
  const std::vector<std::string> names = CommandNames(record);
  EXPECT_EQ(std::count(names.begin(), names.end(), "SendSpeech"), 0);
  EXPECT_EQ(std::count(names.begin(), names.end(), "RequestToSpeak"), 0);
  EXPECT_EQ(host_.Count(ConvEvent::kSentenceBegin), 1);  // the service's, not a local one
  const int sent = record["speech_bytes"].asInt();
  EXPECT_GE(sent, after / 2 * 640);
  EXPECT_LE(sent, after * 640 + 3200);  // before the notice: the valid 100 ms only
}

// The wake-word local events as an independent reader sees them: event,
// stage, keyword, whether a dialog id and a local task id came along.
std::vector<std::string> KwsLocalEvents(const std::vector<Seen>& all) {
  std::vector<std::string> local;
  for (const Seen& seen : all) {
    if (seen.type < ConvEvent::kKeywordSpotted || seen.type > ConvEvent::kSpeechRecognizing) {
      continue;
    }
    std::string out;
    if (!PythonCompactJson(
            seen.text,
            "h = obj['header']; o = obj['payload']['output']\n"
            "assert h['status_code'] == 200 and len(h['request_id']) == 32\n"
            "obj = [o['event'], o.get('stage', ''), o.get('keyword_str', ''), o['dialog_id'] != '',"
            " 'local_task_id' in h]",
            &out)) {
      ADD_FAILURE() << "not a local event: " << seen.text;
      out = seen.text;
    }
    local.push_back(out);
  }
  return local;
}

// A wake-word conversation's script in protocol mode 3: the user's speech
// is answered with two audio frames and the dialog listens again.
std::string WakeWordScript() {
  return std::string(R"({"mode":3,"replies":{)") + kListeningStart +
         R"(,"SendSpeech":[{"event":"SpeechStarted"},{"delay_ms":1000},{"event":"SpeechEnded"},)"
         R"({"event":"DialogStateChanged","state":"Thinking"},)"
         R"({"event":"DialogStateChanged","state":"Responding"},{"event":"RespondingStarted"},)"
         R"({"audio":6400,"frames":2},{"event":"RespondingEnded"},)"
         R"({"event":"DialogStateChanged","state":"Listening"}]}})";
}

// The wake-word mode, protocol mode 3: asleep, a keyword, an awake turn,
// the answer, the awake time-out and the host's return to keyword listening.
TEST_F(DuplexSimTest, WakeWordModeWakesAnswersTimesOutAndReturnsToKeywordListening) {
  Connect(WakeWordScript(), "mix_kws_duplex", 3,
          R"("enable_vad_module":true,"enable_kws_module":true,)"
          R"("key_words_spotting_attributes":{"word_list":[{"name":"hello robot"}]})");
  ScriptedDetector* detector = ScriptedEnginesScope::detector();
  ScriptedSpotter* spotter = ScriptedEnginesScope::spotter();
  ASSERT_NE(detector, nullptr);
  ASSERT_NE(spotter, nullptr);
  ASSERT_TRUE(host_.Wait(ConvEvent::kWaitingForWakeUp));
  Push(15);  // asleep: kept for the spotter, nothing to the service
  detector->VoiceStart(20, 30);
  Push(10);
  spotter->Spot("hello robot", "greet", 1, 3, 0.75f);
  spotter->Trust("hello robot", "greet", 1, 3, 0.75f);
  spotter->End();
  ASSERT_TRUE(host_.Wait(ConvEvent::kKeywordTrusted));
  for (int i = 0; i < 200 && spotter->running(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_FALSE(spotter->running());
  EXPECT_GT(spotter->fed_bytes(), 0u);
  detector->VoiceStart(40, 50);                        // awake: the user's turn
  ASSERT_TRUE(host_.Wait(ConvEvent::kSentenceBegin));  // the service took the speech
  const int turn = Push(15);
  ASSERT_TRUE(host_.Wait(ConvEvent::kSpeechRecognizing));
  detector->Timeout(500, 500);
  ASSERT_TRUE(host_.Wait(ConvEvent::kWaitingForWakeUp, 2));
  EXPECT_EQ(conversation_->SetAction(kReturnToKwsListening), 0);
  ASSERT_TRUE(host_.Wait(ConvEvent::kWaitingForWakeUp, 3));

  EXPECT_EQ(KwsLocalEvents(host_.All()),
            (std::vector<std::string>{R"(["WaitingForWakeUp","kws_asleep","",true,true])",
                                      R"(["KeywordSpotted","","hello robot",true,false])",
                                      R"(["KeywordTrusted","","hello robot",true,false])",
                                      R"(["SpeechRecognizing","kws_awake","",true,true])",
                                      R"(["VoiceTimeout","kws_awake","",true,true])",
                                      R"(["WaitingForWakeUp","kws_awake","",true,true])",
                                      R"(["WaitingForWakeUp","vad_asleep","",true,true])"}));
  const Json::Value record = Record();
  const std::vector<std::string> names = CommandNames(record);
  EXPECT_EQ(std::count(names.begin(), names.end(), "SendSpeech"), 1);
  EXPECT_GT(turn, 0);
  EXPECT_GT(record["speech_bytes"].asInt(), 0);
  EXPECT_LE(record["speech_bytes"].asInt(), turn * 640 + 6400);
}

// The same conversation with the spotting service itself, loading the
// oracle keyword model from the workspace: the keyword "ba" in the pushed
// audio wakes the dialog, and after the time-out the service spots the
// keyword again. The detector stays scripted: its notices place the turn.
class OracleWakeWordTest : public DuplexSimTest {
 protected:
  void SetUp() override {
    DuplexSimTest::SetUp();
    voredurera::Kws::SetFactory(nullptr);  // the service, not the scripted spotter
    WriteFile(workspace_.File("vq_kws.bin"), ReadFile(deradudo::testing::OraclePack("audio")));
    logsdk::Log::SetLevel(logsdk::Log::kDebug);
  }
  void TearDown() override {
    DuplexSimTest::TearDown();
    logsdk::Log::SetLevel(logsdk::Log::kInfo);
  }
  // Pushes the oracle audio of the script in 20 ms blocks; the blocks taken.
  int PushOracle(const std::string& script) {
    const std::vector<int16_t> pcm =
        deradudo::testing::OracleAudio(deradudo::testing::OracleScript(script, 9));
    const uint8_t* bytes = reinterpret_cast<const uint8_t*>(pcm.data());
    int taken = 0;
    for (size_t at = 0; at + 640 <= pcm.size() * 2; at += 640) {
      if (conversation_->SendAudioData(bytes + at, 640, kEncoderTypePcm) == 0) ++taken;
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    oracle_blocks_ += taken;
    return taken;
  }
  // Until the detector has heard every oracle block pushed so far: a block
  // still on its way when the detector's notice comes belongs to the turn.
  void WaitDetectorFed(ScriptedDetector* detector) {
    const uint64_t heard = static_cast<uint64_t>(oracle_blocks_) * 320;
    for (int i = 0; i < 2000 && detector->fed_samples() < heard; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ASSERT_GE(detector->fed_samples(), heard);
  }
  // Asleep, the detector hears a voice in what the keyword ring holds, and
  // the audio from then on goes to the spotter; the keyword blocks taken.
  int SpeakKeyword(ScriptedDetector* detector) {
    PushOracle("sil:20");
    detector->VoiceStart(20, 30);
    return PushOracle("sil:30 ba sil:90");
  }
  // Waits until the log holds the text at least count times.
  bool WaitLogCount(const std::string& text, int count) {
    for (int i = 0; i < 500; ++i) {
      if (Occurrences(logs_.Text(), text) >= count) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }
  static int Occurrences(const std::string& haystack, const std::string& text) {
    int n = 0;
    for (size_t at = haystack.find(text); at != std::string::npos;
         at = haystack.find(text, at + text.size())) {
      ++n;
    }
    return n;
  }

  TempDir workspace_;
  int oracle_blocks_ = 0;
};

TEST_F(OracleWakeWordTest, SpokenKeywordOpensTheDialogAndListeningResumesAfterTheTimeout) {
  Connect(WakeWordScript(), "mix_kws_duplex", 3,
          R"("enable_vad_module":true,"enable_kws_module":true,"log_level":"debug",)"
          R"("key_words_spotting_attributes":{"word_list":[{"name":"ba"}]},"workspace":")" +
              workspace_.path() + "\"");
  ScriptedDetector* detector = ScriptedEnginesScope::detector();
  ASSERT_NE(detector, nullptr);
  ASSERT_EQ(ScriptedEnginesScope::spotter(), nullptr);
  ASSERT_TRUE(host_.Wait(ConvEvent::kWaitingForWakeUp));
  EXPECT_FALSE(logs_.Contains("KWS create failed")) << logs_.Text();

  EXPECT_GT(SpeakKeyword(detector), 0);
  ASSERT_TRUE(host_.Wait(ConvEvent::kKeywordSpotted)) << logs_.Text();
  // The service trusts it, stops by itself (the policy tells the host it
  // recognises speech) and ends the keyword: the policy wakes and restarts
  // the detector.
  ASSERT_TRUE(WaitLogCount("KWS callback, keyword end", 1)) << logs_.Text();
  ASSERT_TRUE(WaitLogCount("restart VAD engine done", 1)) << logs_.Text();

  WaitDetectorFed(detector);
  if (HasFatalFailure()) return;
  detector->VoiceStart(40, 50);                        // awake: the user's turn
  ASSERT_TRUE(host_.Wait(ConvEvent::kSentenceBegin));  // the service took the speech
  const int turn = Push(15);
  // The answer, and the awake Listening after it.
  ASSERT_TRUE(host_.Wait(ConvEvent::kDialogStateChanged, 2, "Listening"));
  ASSERT_TRUE(host_.Wait(ConvEvent::kSpeechRecognizing, 2));
  detector->Timeout(500, 500);
  ASSERT_TRUE(host_.Wait(ConvEvent::kWaitingForWakeUp, 2));
  EXPECT_EQ(conversation_->SetAction(kReturnToKwsListening), 0);
  ASSERT_TRUE(host_.Wait(ConvEvent::kWaitingForWakeUp, 3));

  // Listening for the keyword again: the service spots it a second time.
  EXPECT_GT(SpeakKeyword(detector), 0);
  ASSERT_TRUE(host_.Wait(ConvEvent::kKeywordTrusted, 2)) << logs_.Text();

  EXPECT_EQ(
      KwsLocalEvents(host_.All()),
      (std::vector<std::string>{
          R"(["WaitingForWakeUp","kws_asleep","",true,true])",
          R"(["KeywordSpotted","","ba",true,false])", R"(["KeywordTrusted","","ba",true,false])",
          R"(["SpeechRecognizing","kws_awake","",true,true])",
          R"(["SpeechRecognizing","kws_awake","",true,true])",
          R"(["VoiceTimeout","kws_awake","",true,true])",
          R"(["WaitingForWakeUp","kws_awake","",true,true])",
          R"(["WaitingForWakeUp","vad_asleep","",true,true])",
          R"(["KeywordSpotted","","ba",true,false])", R"(["KeywordTrusted","","ba",true,false])"}));
  // The service's turn sits between the wake-up and the time-out.
  std::vector<int> order;
  for (const Seen& seen : host_.All()) {
    if (seen.type == ConvEvent::kKeywordTrusted || seen.type == ConvEvent::kSentenceBegin ||
        seen.type == ConvEvent::kBinary || seen.type == ConvEvent::kVoiceTimeout) {
      order.push_back(seen.type);
    }
  }
  EXPECT_EQ(order, (std::vector<int>{ConvEvent::kKeywordTrusted, ConvEvent::kSentenceBegin,
                                     ConvEvent::kBinary, ConvEvent::kBinary,
                                     ConvEvent::kVoiceTimeout, ConvEvent::kKeywordTrusted}));

  const Json::Value record = Record();
  const std::vector<std::string> names = CommandNames(record);
  ASSERT_FALSE(names.empty());
  EXPECT_EQ(names.front(), "Start");
  // One turn: the keyword audio itself never went up, only the turn's.
  EXPECT_EQ(std::count(names.begin(), names.end(), "SendSpeech"), 1);
  EXPECT_GT(turn, 0);
  EXPECT_GT(record["speech_bytes"].asInt(), 0);
  EXPECT_LE(record["speech_bytes"].asInt(), turn * 640 + 6400);
}

// How the host's return to keyword listening meets the policy's awake
// time-out: done before the time-out arrives, or asked for as soon as the
// host hears the time-out, while its handler still restarts the detector
// and the spotter (a race, so it is run for several conversations).
struct ReturnCase {
  const char* name;
  bool before_timeout;
  int rounds;
};

class ReturnAtTimeoutTest : public OracleWakeWordTest,
                            public ::testing::WithParamInterface<ReturnCase> {
 protected:
  void CloseConversation() {
    conversation_->Disconnect();
    conversation_->DestroyConversation();
    delete conversation_;
    conversation_ = nullptr;
    sim_.Stop();
    host_.Clear();
  }
};

TEST_P(ReturnAtTimeoutTest, TheSpotterStillHearsTheKeyword) {
  const ReturnCase& c = GetParam();
  for (int round = 0; round < c.rounds; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    logs_.Clear();
    Connect(WakeWordScript(), "mix_kws_duplex", 3,
            R"("enable_vad_module":true,"enable_kws_module":true,"log_level":"debug",)"
            R"("key_words_spotting_attributes":{"word_list":[{"name":"ba"}]},"workspace":")" +
                workspace_.path() + "\"");
    ScriptedDetector* detector = ScriptedEnginesScope::detector();
    ASSERT_NE(detector, nullptr);
    ASSERT_TRUE(host_.Wait(ConvEvent::kWaitingForWakeUp));
    EXPECT_GT(SpeakKeyword(detector), 0);
    ASSERT_TRUE(host_.Wait(ConvEvent::kKeywordTrusted)) << logs_.Text();
    // Awake, with the spotter stopped at the keyword's end.
    ASSERT_TRUE(WaitLogCount("restart VAD engine done", 1)) << logs_.Text();

    if (c.before_timeout) {
      EXPECT_EQ(conversation_->SetAction(kReturnToKwsListening), 0);
      ASSERT_TRUE(host_.Wait(ConvEvent::kWaitingForWakeUp, 2));
      detector->Timeout(500, 500);
      ASSERT_TRUE(host_.Wait(ConvEvent::kVoiceTimeout));
    } else {
      detector->Timeout(500, 500);
      ASSERT_TRUE(host_.Wait(ConvEvent::kWaitingForWakeUp, 2));
      EXPECT_EQ(conversation_->SetAction(kReturnToKwsListening), 0);
    }
    ASSERT_TRUE(host_.Wait(ConvEvent::kWaitingForWakeUp, 3));

    EXPECT_GT(SpeakKeyword(detector), 0);
    ASSERT_TRUE(host_.Wait(ConvEvent::kKeywordTrusted, 2)) << logs_.Text();
    // Neither side started the spotter over the other's start.
    EXPECT_FALSE(logs_.Contains("KWS start failed")) << logs_.Text();
    CloseConversation();
  }
}

INSTANTIATE_TEST_SUITE_P(Kws, ReturnAtTimeoutTest,
                         ::testing::Values(ReturnCase{"before_the_timeout", true, 1},
                                           ReturnCase{"at_the_timeout", false, 8}),
                         [](const ::testing::TestParamInfo<ReturnCase>& info) {
                           return std::string(info.param.name);
                         });

}  // namespace
}  // namespace testing
}  // namespace redezur

namespace redezur {
namespace testing {
namespace {

// Without a keyword model in the workspace there is no spotter to make:
// the wake-word mode with the local spotter is refused at connect with the
// spotter's creation code, and nothing is left running.
TEST(WakeWordWithoutSpotterTest, ConnectIsRefusedWithTheSpotterCode) {
  RegisterLibraryParts();
  QuietKwsPolicyScope quiet_kws;
  LogCapture logs;
  Conversation* conversation =
      Conversation::CreateConversation(&testing::DiscardEvent, nullptr, nullptr);
  const std::string json =
      R"({"url":"ws://127.0.0.1:9/ws","ws_version":2,"apikey":"k","app_id":"a",)"
      R"("workspace_id":"w","token":"t","appkey":"ak","mode":"mix_kws_duplex",)"
      R"("enable_aec_module":false,)"
      R"("enable_vad_module":false,"enable_kws_module":true})";
  EXPECT_EQ(conversation->Connect(json.c_str()), kKwsCreateFailed);
  EXPECT_TRUE(logs.Contains("KWS create failed")) << logs.Text();
  EXPECT_EQ(conversation->DestroyConversation(), 0);
  delete conversation;
  if (DoublesInstalled()) RegisterDoubles();
}

}  // namespace
}  // namespace testing
}  // namespace redezur
