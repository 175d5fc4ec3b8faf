// A whole conversation on the RTC chain through the public API: the host
// relays each command to the simulated service over its own connection and
// hands the service's messages back through GetResponse. For every mode the
// chain allows and every rtc_version: the dialog states and events the host
// sees, the commands the service got, and the echo-cancelled audio handed
// to the host with its channel extracted.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "engine/audio/aec_canceller_impl.h"
#include "engine/conversation/policy_factory.h"
#include "engine/policy/modes/multimodal_duplex_process_policy.h"
#include "runtime/util/data_utils.h"
#include "testing/base/log_capture.h"
#include "testing/base/temp_dir.h"
#include "testing/dialog/dialog_sim_peer.h"
#include "testing/dialog/dialog_sim_test.h"
#include "testing/engine/engine_doubles.h"
#include "testing/engine/rtc_relay_host.h"
#include "testing/workspace/starter_workspace.h"

namespace redezur {
namespace testing {
namespace {

struct RtcCase {
  const char* mode;
  int conv_mode;
  const char* extra;  // configuration members the mode needs
  int rtc_version;
  int channel_select;
  bool tls;
};

std::string CaseName(const ::testing::TestParamInfo<RtcCase>& info) {
  const RtcCase& c = info.param;
  return std::string(c.mode) + "_rtc" + std::to_string(c.rtc_version) + "_ch" +
         std::to_string(c.channel_select) + (c.tls ? "_wss" : "_ws");
}

// The service answers a request to respond with a whole answer turn.
const char* kScript =
    R"({"replies":{)"
    R"("Start":[{"event":"Started"},{"event":"DialogStateChanged","state":"Listening"}],)"
    R"("RequestToRespond":[{"event":"DialogStateChanged","state":"Thinking"},)"
    R"({"event":"DialogStateChanged","state":"Responding"},{"event":"RespondingStarted"},)"
    R"({"event":"RespondingContent","payload":{"text":"hello user"}},)"
    R"({"audio":3200,"frames":1},{"event":"RespondingEnded"},)"
    R"({"event":"DialogStateChanged","state":"Listening"}]}})";

// 10-ms blocks of 16-bit stereo: distinct ramps on the two channels.
std::vector<uint8_t> StereoInput(int blocks) {
  std::vector<uint8_t> pcm;
  for (int i = 0; i < blocks * 80; ++i) {
    for (int16_t v : {static_cast<int16_t>(i * 3 + 1), static_cast<int16_t>(-i * 5 - 2)}) {
      pcm.push_back(static_cast<uint8_t>(v & 0xff));
      pcm.push_back(static_cast<uint8_t>((v >> 8) & 0xff));
    }
  }
  return pcm;
}

std::vector<uint8_t> Expected(const std::vector<uint8_t>& input, int channel) {
  if (channel == kChannelSelectStereo) return input;
  std::vector<uint8_t> out(input.size() / 2);
  DataUtils::ExtractChannel(input.data(), static_cast<int>(input.size()), 2,
                            reinterpret_cast<char*>(out.data()), channel);
  return out;
}

std::vector<int> DialogStates(const std::vector<RelayedEvent>& events) {
  std::vector<int> states;
  for (const RelayedEvent& e : events) {
    if (e.type == ConvEvent::kDialogStateChanged) states.push_back(e.dialog_state);
  }
  return states;
}

size_t IndexOf(const std::vector<RelayedEvent>& events, int type, int sub_type = -1) {
  for (size_t i = 0; i < events.size(); ++i) {
    if (events[i].type == type && (sub_type < 0 || events[i].sub_type == sub_type)) return i;
  }
  return events.size();
}

class RtcConversationTest : public DialogSimTest, public ::testing::WithParamInterface<RtcCase> {
 protected:
  void SetUp() override {
    // Other tests of this binary may have registered a double instead.
    PolicyFactory::Register("MultiModalDuplexProcessPolicy",
                            &MultiModalDuplexProcessPolicy::Create);
  }
};

TEST_P(RtcConversationTest, HostRelaysAWholeConversation) {
  const RtcCase& c = GetParam();
  ASSERT_TRUE(StartSim(kScript, c.tls));
  const int ws_version = c.rtc_version == 3 ? 3 : 2;
  TempDir workspace;
  std::string made;
  ASSERT_TRUE(MakeStarterWorkspace(workspace.path(), &made)) << made;
  const std::string url = sim_.Url("/ws/v1/rtc");
  const std::string config =
      std::string(R"({"chain_mode":1,"mode":")") + c.mode + R"(","ws_version":)" +
      std::to_string(ws_version) + R"(,"rtc_version":)" + std::to_string(c.rtc_version) +
      R"(,"url":")" + url +
      R"(","token":"tok-rtc","appkey":"ak-1","apikey":"sk-rtc","app_id":"app-1",)"
      R"("workspace_id":"ws-1","device_id":"dev-1","user_agent":"ua","format":"pcm",)"
      R"("sample_rate":16000,"channel_select":)" +
      std::to_string(c.channel_select) +
      R"(,"enable_vad_module":false,"enable_aec_module":false,"enable_kws_module":false,)"
      R"("workspace":")" +
      workspace.path() + "\"" + c.extra + "}";

  RtcRelayHost host;
  ASSERT_TRUE(host.Open(url, "tok-rtc", SimOptions()));
  Conversation* conversation = host.conversation();
  ASSERT_EQ(conversation->Connect(config.c_str()), 0);
  if (c.rtc_version == 2) {
    // This version leaves the opening to the host's own channel.
    EXPECT_FALSE(
        host.WaitFor(ConvEvent::kRTCMessage, ConvEvent::kStart, 1, std::chrono::milliseconds(200)));
    const std::string start =
        R"({"header":{"namespace":"VoiceChat","name":"Start","task_id":"host-task",)"
        R"("message_id":"m-1"},"payload":{}})";
    ASSERT_TRUE(host.Send(start));
  }
  ASSERT_TRUE(host.WaitFor(ConvEvent::kConversationStarted));
  ASSERT_TRUE(host.WaitFor(ConvEvent::kDialogStateChanged));
  EXPECT_EQ(conversation->GetState(kStateTypeConnection), 1);

  const bool push_to_talk = c.conv_mode == kModePushToTalk;
  if (push_to_talk) {
    ASSERT_EQ(conversation->SetAction(kStartHumanSpeech), 0);
    ASSERT_TRUE(host.WaitFor(ConvEvent::kRTCMessage, ConvEvent::kSendSpeech));
  }
  const std::vector<uint8_t> input = StereoInput(30);
  for (size_t at = 0; at < input.size(); at += 320) {
    ASSERT_EQ(conversation->SendAudioData(input.data() + at, 320, kEncoderTypePcm), 0);
  }
  const std::vector<uint8_t> expected = Expected(input, c.channel_select);
  ASSERT_TRUE(host.WaitForUserAudio(expected.size(), std::chrono::seconds(10)))
      << host.UserAudio().size() << " of " << expected.size();
  EXPECT_EQ(host.UserAudio(), expected);

  if (push_to_talk) {
    ASSERT_EQ(conversation->SetAction(kStopHumanSpeech), 0);
  } else {
    ASSERT_EQ(conversation->SendResponseData(R"({"type":"transcript","text":"hi"})"), 0);
  }
  ASSERT_TRUE(host.WaitFor(ConvEvent::kDialogStateChanged, -1, push_to_talk ? 5 : 4));
  ASSERT_TRUE(host.WaitFor(ConvEvent::kDataOutputCompleted));

  EXPECT_TRUE(host.FailedResponses().empty()) << ::testing::PrintToString(host.FailedResponses());

  // Disconnect hands the Stop to the host and tears the engine down; the
  // service's late Stopped finds no engine any more. Events still queued for
  // the host at teardown are dropped by design, so on a loaded machine the
  // Stop may never reach the host; what reached it must reach the service.
  ASSERT_EQ(conversation->Disconnect(), 0);
  // Disconnect has joined the callback thread: what the host got is final.
  const bool stop_relayed =
      host.WaitFor(ConvEvent::kRTCMessage, ConvEvent::kStop, 1, std::chrono::milliseconds(0));
  EXPECT_EQ(conversation->GetState(kStateTypeConnection), 0);
  const std::vector<RelayedEvent> events = host.Events();
  // The service closes after Stop; closing the relay's link before that could
  // reset the connection and lose the Stop still unread on the service's side.
  const Json::Value record = sim_.Record(3000);
  host.Close();

  // What the host saw, in order.
  if (c.rtc_version != 2) {
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events[0].type, ConvEvent::kRTCMessage);
    EXPECT_EQ(events[0].sub_type, ConvEvent::kStart);
  }
  EXPECT_LT(IndexOf(events, ConvEvent::kConnectionConnected),
            IndexOf(events, ConvEvent::kConversationStarted));
  if (push_to_talk) {
    // The service's Listening is held back as Idle until the host's turn,
    // which replays it.
    EXPECT_EQ(DialogStates(events),
              (std::vector<int>{kDialogIdle, kDialogListening, kDialogThinking, kDialogResponding,
                                kDialogIdle}));
    // Local in modes 1 and 2; in mode 3 the service's SpeechStarted.
    EXPECT_LT(IndexOf(events, ConvEvent::kSentenceBegin), events.size());
    EXPECT_LT(IndexOf(events, ConvEvent::kSentenceEnd), events.size());
  } else {
    EXPECT_EQ(DialogStates(events), (std::vector<int>{kDialogListening, kDialogThinking,
                                                      kDialogResponding, kDialogListening}));
  }
  EXPECT_LT(IndexOf(events, ConvEvent::kRespondingContent), events.size());
  for (const RelayedEvent& e : events) {
    if (e.type == ConvEvent::kUserBinary) {
      ASSERT_EQ(e.channel_select, c.channel_select);
    }
  }

  std::vector<std::string> wanted = {"Start"};
  if (push_to_talk) {
    wanted.push_back("SendSpeech");
    wanted.push_back("StopSpeech");
  } else {
    wanted.push_back("RequestToRespond");
  }
  if (stop_relayed) wanted.push_back("Stop");
  std::vector<std::string> names;
  for (const std::string& name : CommandNames(record)) {
    if (name != "StartedReceived") names.push_back(name);
  }
  EXPECT_EQ(names, wanted);
  EXPECT_EQ(record["token_header"].asString(), "tok-rtc");
  if (ws_version == 3 && c.rtc_version != 2) {
    // The mode-3 Start the library built names the application in its
    // input, and carries no credential.
    Json::Value start;
    for (const Json::Value& command : record["commands"]) {
      if (command["name"].asString() == "Start") {
        Json::CharReaderBuilder reader;
        std::string errors;
        std::istringstream in(command["text"].asString());
        ASSERT_TRUE(Json::parseFromStream(reader, in, &start, &errors)) << errors;
      }
    }
    const Json::Value& input = start["payload"]["input"];
    EXPECT_EQ(input["app_id"].asString(), "app-1") << start;
    EXPECT_EQ(input["workspace_id"].asString(), "ws-1") << start;
    EXPECT_EQ(Json::writeString(Json::StreamWriterBuilder(), start).find("sk-rtc"),
              std::string::npos)
        << start;
  }
}

std::vector<RtcCase> AllCases() {
  struct Mode {
    const char* name;
    int conv_mode;
    const char* extra;
    int channel_select;
  };
  // Full duplex always makes a local detector, from the workspace's model.
  const Mode modes[] = {
      {"tap_to_talk", kModeTapToTalk, "", 0},   {"duplex", kModeMixDuplex, "", 1},
      {"push_to_talk", kModePushToTalk, "", 1}, {"cloud_duplex", kModeCloudDuplex, "", 2},
      {"full_duplex", kModeFullDuplex, "", 0},  {"tap_to_talk_once", kModeTapToTalkOnce, "", 2}};
  std::vector<RtcCase> cases;
  for (const Mode& m : modes) {
    for (int rtc = 1; rtc <= 3; ++rtc) {
      // ws:// and wss:// alternate so that each version and mode sees both.
      cases.push_back(
          {m.name, m.conv_mode, m.extra, rtc, m.channel_select, ((m.conv_mode + rtc) % 2) == 1});
    }
  }
  return cases;
}

INSTANTIATE_TEST_SUITE_P(ModesAndVersions, RtcConversationTest, ::testing::ValuesIn(AllCases()),
                         CaseName);

}  // namespace
}  // namespace testing
}  // namespace redezur

namespace redezur {
namespace testing {
namespace {

// With the local canceller on, the host receives its stereo output (both
// signals interleaved, twice the microphone's bytes), frame by frame from
// the canceller's thread; nothing is lost on the way.
TEST(RtcConversationCanceller, CancellerOutputReachesTheHost) {
  PolicyFactory::Register("MultiModalDuplexProcessPolicy", &MultiModalDuplexProcessPolicy::Create);
  TempDir workspace;
  std::string made;
  ASSERT_TRUE(MakeStarterWorkspace(workspace.path(), &made)) << made;
  RtcRelayHost host;
  Conversation* conversation = host.conversation();
  const std::string config =
      R"({"chain_mode":1,"mode":"duplex","ws_version":2,"rtc_version":2,)"
      R"("url":"ws://127.0.0.1:9/ws","token":"t","appkey":"a","format":"pcm",)"
      R"("sample_rate":16000,"channel_select":2,"enable_vad_module":false,)"
      R"("enable_aec_module":true,"enable_kws_module":false,"workspace":")" +
      workspace.path() + "\"}";
  ASSERT_EQ(conversation->Connect(config.c_str()), 0);
  // The host's channel opened the dialog; its replies come back as usual.
  ASSERT_EQ(conversation->GetResponse(
                R"({"header":{"namespace":"VoiceChat","name":"Started","dialog_id":"d-1"},)"
                R"("payload":{}})"),
            0);
  ASSERT_EQ(conversation->GetResponse(
                R"({"header":{"namespace":"VoiceChat","name":"DialogStateChanged"},)"
                R"("payload":{"state":"Listening"}})"),
            0);
  ASSERT_TRUE(host.WaitFor(ConvEvent::kDialogStateChanged));
  const std::vector<uint8_t> mic = StereoInput(50);  // 50 blocks of 10 ms, read as mono
  std::vector<uint8_t> ref(960, 0);
  for (size_t at = 0; at < mic.size(); at += 320) {
    ASSERT_EQ(conversation->SendRefData(ref.data(), ref.size()), 0);
    ASSERT_EQ(conversation->SendAudioData(mic.data() + at, 320, kEncoderTypePcm), 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(10));  // as a microphone would
  }
  // The canceller keeps a few frames in flight.
  EXPECT_TRUE(host.WaitForUserAudio(2 * mic.size() - 10 * 640, std::chrono::seconds(10)))
      << host.UserAudio().size();
  ASSERT_EQ(conversation->Disconnect(), 0);
  int frames = 0;
  for (const RelayedEvent& e : host.Events()) {
    if (e.type != ConvEvent::kUserBinary) continue;
    ++frames;
    EXPECT_EQ(e.bytes, 640);
    EXPECT_EQ(e.channel_select, kChannelSelectStereo);
  }
  const int blocks = static_cast<int>(mic.size() / 320);
  EXPECT_GE(frames, blocks - 10);
  EXPECT_LE(frames, blocks);
}

// The wake-word mode has no policy on this chain: Connect is refused.
TEST(RtcConversationRefusal, WakeWordModeIsRefused) {
  LogCapture logs;
  Conversation* conversation =
      Conversation::CreateConversation(&testing::DiscardEvent, nullptr, nullptr);
  const int code = conversation->Connect(
      R"({"chain_mode":1,"mode":"kws_duplex","rtc_version":1,"url":"ws://127.0.0.1:9/ws",)"
      R"("token":"t","appkey":"a","enable_vad_module":false,"enable_kws_module":false})");
  EXPECT_EQ(code, kUnsupportedMode);
  EXPECT_TRUE(logs.Contains("unsupport this mode MixKwsDuplex with invalid chain_mode(1)!"));
  EXPECT_EQ(conversation->GetState(kStateTypeConnection), kNotInitialized) << "no policy was made";
  delete conversation;
}

}  // namespace
}  // namespace testing
}  // namespace redezur
