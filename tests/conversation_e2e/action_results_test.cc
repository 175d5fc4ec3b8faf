// What the host's actions and messages answer, through the public API
// against the simulated dialog service: a call answers 0 when it did what it
// asked for, and a code when it could not, never 0 for nothing done. The
// service's record shows what was sent.

#include <gtest/gtest.h>
#include <json/json.h>

#include <algorithm>
#include <chrono>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "conversation_e2e/e2e_host.h"
#include "redezur/conversation.h"
#include "testing/base/temp_dir.h"
#include "testing/dialog/dialog_sim_peer.h"
#include "testing/workspace/starter_workspace.h"

namespace redezur {
namespace {

using std::chrono::milliseconds;
using testing::CommandNames;
using testing::DialogSimPeer;
using testing::E2eHost;
using testing::IndexOf;

const char kApiKey[] = "sk-E2eActions-kestrum-0123456789abcdef";
const char kToken[] = "tok-E2eActions-0123456789abcdef";
constexpr int kRate = 16000;
constexpr int kFrameSamples = 320;  // 20 ms
// The code of a command the dialog layer could not send.
constexpr int kCommandNotSent = 361;
// The spotter's code for a keyword list it does not take.
constexpr int kKeywordsRefused = 171;

std::string SendName(int ws_version) { return ws_version == 1 ? "SendHumanSpeech" : "SendSpeech"; }

size_t Occurrences(const std::vector<std::string>& names, const std::string& name) {
  return static_cast<size_t>(std::count(names.begin(), names.end(), name));
}

// One conversation against its own simulated service.
class Session {
 public:
  ~Session() {
    if (conversation_ != nullptr) {
      conversation_->DestroyConversation();
      delete conversation_;
    }
  }

  // A service that listens after Started and, when `end_bytes` is not 0,
  // ends the user's speech by itself after that much audio.
  static std::string Script(int ws_version, size_t end_bytes = 0) {
    std::string script =
        std::string(R"({"expect_token":")") + (ws_version == 3 ? kApiKey : kToken) + "\"";
    if (end_bytes > 0) script += R"(,"end_of_speech_bytes":)" + std::to_string(end_bytes);
    return script + R"(,"replies":{)" +
           R"("Start":[{"event":"Started"},{"event":"DialogStateChanged","state":"Listening"}],")" +
           SendName(ws_version) + R"(":[{"event":"SpeechStarted"}]}})";
  }

  // PCM both ways at 16 kHz, where each protocol mode reads it.
  static std::string Formats(int ws_version) {
    if (ws_version == 1) {
      return R"("format":"pcm","sample_rate":16000,"outbound_format":"pcm",)"
             R"("outbound_sample_rate":16000)";
    }
    if (ws_version == 2) {
      return R"("sample_rate":16000,"dialog_attributes":{"inbound_format":"pcm",)"
             R"("outbound_format":"pcm","outbound_sample_rate":16000})";
    }
    return R"("upstream":{"audio_format":"pcm","sample_rate":16000},)"
           R"("downstream":{"audio_format":"pcm","sample_rate":16000})";
  }

  std::string Config(int ws_version, const std::string& mode, const std::string& members) {
    return std::string(R"({"url":")") + sim_.Url("/ws/v1/dialog") + R"(","ws_version":)" +
           std::to_string(ws_version) + R"(,"apikey":")" + kApiKey +
           R"(","app_id":"app-1","workspace_id":"ws-1","token":")" + kToken +
           R"(","appkey":"appkey-1","device_id":"dev-1","mode":")" + mode + R"(",)" +
           Formats(ws_version) + R"(,"recv_timeout":5000,"workspace":")" + dir_.path() +
           R"(","log_level":"debug",)" + members + "}";
  }

  // Connects and waits until the service listens.
  void Start(int ws_version, const std::string& mode, const std::string& members,
             size_t end_bytes = 0) {
    ASSERT_TRUE(sim_.Start(Script(ws_version, end_bytes))) << sim_.error();
    conversation_ = Conversation::CreateConversation(&E2eHost::OnEvent, &E2eHost::OnLog, &host_);
    ASSERT_NE(conversation_, nullptr);
    ASSERT_EQ(conversation_->Connect(Config(ws_version, mode, members).c_str()), 0);
    ASSERT_TRUE(host_.WaitFor(ConvEvent::kConversationStarted));
  }

  // 20 ms frames of noise the service takes for speech, `ms` long.
  void SendSpeech(int ms) {
    std::mt19937 rng(5);
    std::normal_distribution<float> noise(0.0f, 300.0f);
    std::vector<int16_t> frame(kFrameSamples);
    for (int at = 0; at < ms; at += 20) {
      for (int16_t& s : frame) s = static_cast<int16_t>(noise(rng));
      ASSERT_EQ(conversation_->SendAudioData(reinterpret_cast<const unsigned char*>(frame.data()),
                                             2 * kFrameSamples, kEncoderTypePcm),
                0);
      std::this_thread::sleep_for(milliseconds(5));
    }
  }

  // Disconnects and returns the service's record of the connection.
  Json::Value Finish() {
    EXPECT_EQ(conversation_->Disconnect(), 0);
    EXPECT_EQ(conversation_->DestroyConversation(), 0);
    delete conversation_;
    conversation_ = nullptr;
    return sim_.Record();
  }

  bool Logged(const std::string& text) {
    const std::vector<std::string> logs = host_.Logs();
    return std::any_of(logs.begin(), logs.end(),
                       [&](const std::string& l) { return l.find(text) != std::string::npos; });
  }

  Conversation* conversation() { return conversation_; }
  E2eHost& host() { return host_; }
  const testing::TempDir& dir() const { return dir_; }

 private:
  testing::TempDir dir_;
  DialogSimPeer sim_;
  E2eHost host_;
  Conversation* conversation_ = nullptr;
};

// Protocol mode 1 has an AvatarStateChanged command; the WebSocket commands
// of modes 2 and 3 have none, so the message is refused there instead of
// being queued for nothing.
TEST(ActionResultsTest, AvatarStateIsSentOrRefusedByTheProtocolMode) {
  struct Case {
    const char* label;
    int ws_version;
    const char* text;
    int code;
  };
  const char kTyped[] = R"({"type":"rtc","seq_id":"3","from_state":"1","to_state":"2"})";
  const char kNamed[] =
      R"({"header":{"name":"AvatarStateChanged"},"payload":{"seq_id":4,"from_state":2,)"
      R"("to_state":1}})";
  const Case cases[] = {
      {"mode 1, type rtc", 1, kTyped, 0},
      {"mode 1, header name", 1, kNamed, 0},
      {"mode 2, type rtc", 2, kTyped, kCommandNotSent},
      {"mode 3, type rtc", 3, kTyped, kCommandNotSent},
      {"mode 3, header name", 3, kNamed, kCommandNotSent},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    Session s;
    ASSERT_NO_FATAL_FAILURE(s.Start(c.ws_version, "push_to_talk", R"("enable_vad_module":false)"));
    EXPECT_EQ(s.conversation()->UpdateMessage(c.text), c.code);
    if (c.code != 0) {
      EXPECT_TRUE(s.Logged("has no AvatarStateChanged command: nothing sent."));
    }
    const std::vector<std::string> names = CommandNames(s.Finish());
    EXPECT_EQ(Occurrences(names, "AvatarStateChanged"), c.code == 0 ? 1u : 0u)
        << ::testing::PrintToString(names);
  }
}

// VoiceDetectedBegin opens a turn only for a host that detects voice itself
// (enable_external_vad_module): in any other configuration it could never do
// anything, and says so instead of answering 0.
TEST(ActionResultsTest, VoiceDetectedBeginNeedsTheHostsOwnDetector) {
  struct Case {
    const char* label;
    const char* mode;
    const char* members;
    int code;
  };
  const char kNoDetector[] =
      R"("enable_aec_module":false,"enable_vad_module":false,"enable_external_vad_module":false)";
  const char kHostsDetector[] =
      R"("enable_aec_module":false,"enable_vad_module":false,"enable_external_vad_module":true)";
  const Case cases[] = {
      {"tap2talk without a detector", "tap2talk", kNoDetector, kInvalidState},
      {"mix duplex without a detector", "mix_duplex", kNoDetector, kInvalidState},
      {"tap2talk_once without a detector", "tap2talk_once", kNoDetector, kInvalidState},
      {"push-to-talk", "push_to_talk", kHostsDetector, kInvalidState},
      {"tap2talk with the host's detector", "tap2talk", kHostsDetector, 0},
      {"mix duplex with the host's detector", "mix_duplex", kHostsDetector, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    Session s;
    ASSERT_NO_FATAL_FAILURE(s.Start(3, c.mode, c.members));
    // The service listens (the modes that hold Listening back tell Idle).
    ASSERT_TRUE(s.host().WaitFor(ConvEvent::kDialogStateChanged, 1, milliseconds(5000)));
    const std::vector<unsigned char> speech(2 * kFrameSamples, 1);
    EXPECT_EQ(s.conversation()->SetAction(kVoiceDetectedBegin, speech.data(), speech.size()),
              c.code);
    if (c.code != 0) {
      EXPECT_TRUE(s.Logged("VoiceDetectedBegin needs enable_external_vad_module true, refused."));
    }
    const std::vector<std::string> names = CommandNames(s.Finish());
    EXPECT_EQ(Occurrences(names, "SendSpeech"), c.code == 0 ? 1u : 0u)
        << ::testing::PrintToString(names);
  }
}

// With the host's own detector, VoiceDetectedEnd ends the turn in the duplex
// modes, where the library ends it locally; in tap-to-talk the service ends
// every turn, and the host's end changes nothing. Neither sends a command.
TEST(ActionResultsTest, VoiceDetectedEndEndsTheTurnWhereTheLibraryEndsIt) {
  struct Case {
    const char* mode;
    bool ends_turn;
  };
  const Case cases[] = {{"mix_duplex", true}, {"tap2talk", false}};
  // The service ends the speech itself after 1 s.
  const size_t service_end = 2 * kRate;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mode);
    Session s;
    ASSERT_NO_FATAL_FAILURE(s.Start(
        3, c.mode,
        R"("enable_aec_module":false,"enable_vad_module":false,"enable_external_vad_module":true)",
        service_end));
    ASSERT_TRUE(s.host().WaitForDialog(kDialogListening, 0, milliseconds(5000)));
    ASSERT_EQ(s.conversation()->SetAction(kVoiceDetectedBegin), 0);
    ASSERT_NO_FATAL_FAILURE(s.SendSpeech(400));
    EXPECT_EQ(s.conversation()->SetAction(kVoiceDetectedEnd), 0);
    ASSERT_NO_FATAL_FAILURE(s.SendSpeech(1200));
    EXPECT_TRUE(s.host().WaitFor(ConvEvent::kSentenceEnd, 1, milliseconds(10000)));
    const Json::Value record = s.Finish();
    const std::vector<std::string> names = CommandNames(record);
    EXPECT_EQ(Occurrences(names, "StopSpeech"), 0u) << ::testing::PrintToString(names);
    const uint64_t speech_bytes = record["speech_bytes"].asUInt64();
    if (c.ends_turn) {
      EXPECT_LT(speech_bytes, service_end) << "the uplink closed at the host's end";
    } else {
      EXPECT_GE(speech_bytes, service_end) << "the uplink ran until the service ended the turn";
    }
  }
}

// Muting ends an open turn; without one the mute alone is the action, and
// it is done: both answer 0, and no audio reaches the service after it.
TEST(ActionResultsTest, VoiceMuteAnswersZeroOnceMuted) {
  for (const bool turn_open : {false, true}) {
    SCOPED_TRACE(turn_open ? "a turn is open" : "no turn is open");
    Session s;
    ASSERT_NO_FATAL_FAILURE(s.Start(3, "push_to_talk", R"("enable_vad_module":false)"));
    ASSERT_TRUE(s.host().WaitForDialog(kDialogIdle, 0, milliseconds(5000)));
    if (turn_open) {
      ASSERT_EQ(s.conversation()->SetAction(kStartHumanSpeech), 0);
      ASSERT_NO_FATAL_FAILURE(s.SendSpeech(200));
    }
    EXPECT_EQ(s.conversation()->SetAction(kVoiceMute), 0);
    EXPECT_EQ(s.conversation()->SetAction(kVoiceMute), 0) << "already muted";
    if (!turn_open) {
      ASSERT_EQ(s.conversation()->SetAction(kStartHumanSpeech), 0);
      ASSERT_NO_FATAL_FAILURE(s.SendSpeech(200));
    }
    const Json::Value record = s.Finish();
    const std::vector<std::string> names = CommandNames(record);
    EXPECT_EQ(Occurrences(names, "StopSpeech"), turn_open ? 1u : 0u)
        << ::testing::PrintToString(names);
    if (!turn_open) {
      EXPECT_EQ(record["speech_bytes"].asUInt64(), 0u) << "muted audio was sent";
    }
  }
}

// The keyword list of the local spotter: an update the spotter took answers
// 0, one it refused answers its code, and a text that names no update it
// takes answers 53; each was waited for.
TEST(ActionResultsTest, KeywordListUpdateAnswersWhatTheSpotterDid) {
  struct Case {
    const char* label;
    const char* text;
    int code;
  };
  const Case cases[] = {
      {"a list the spotter takes",
       R"({"type":"update_local_modules","work":"update_keywords_list","wuw":{"word_list":[)"
       R"({"name":"cab","type":"wakeup","activation":true,"threshold1":-0.02}]}})",
       0},
      {"a list the spotter refuses",
       R"({"type":"update_local_modules","work":"update_keywords_list","wuw":{"word_list":5}})",
       kKeywordsRefused},
      {"no work", R"({"type":"update_local_modules","wuw":{"word_list":[]}})", kInvalidParameters},
      {"another work", R"({"type":"update_local_modules","work":"update_vad","wuw":{}})",
       kInvalidParameters},
      {"no list", R"({"type":"update_local_modules","work":"update_keywords_list"})",
       kInvalidParameters},
      {"a list that is an array",
       R"({"type":"update_local_modules","work":"update_keywords_list","wuw":[]})",
       kInvalidParameters},
  };
  Session s;
  std::string made;
  ASSERT_TRUE(testing::MakeStarterWorkspace(s.dir().path(), &made)) << made;
  ASSERT_NO_FATAL_FAILURE(s.Start(3, "mix_kws_duplex", R"("enable_kws_module":true)"));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    const std::string before = s.conversation()->GetParameter("keywords_list");
    EXPECT_EQ(s.conversation()->UpdateMessage(c.text), c.code);
    const std::string after = s.conversation()->GetParameter("keywords_list");
    if (c.code == 0) {
      EXPECT_NE(after.find("\"name\":\"cab\""), std::string::npos) << after;
      EXPECT_EQ(after.find("\"name\":\"ba\""), std::string::npos) << after;
    } else {
      EXPECT_EQ(after, before) << "a refused update changed the list";
    }
  }
  s.Finish();
}

}  // namespace
}  // namespace redezur
