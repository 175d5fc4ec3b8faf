// Hostile host and service texts through the public calls: every one ends
// in a named code, nothing throws out of the library, and the engine's
// thread still answers the next waited call at once. A handler that throws
// on the engine's thread is logged with its text and fails the
// conversation cleanly.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "engine/conversation/policy_factory.h"
#include "engine/policy/modes/multimodal_duplex_process_policy.h"
#include "redezur/conv_event.h"
#include "redezur/conversation.h"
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

// depth arrays inside one another.
std::string HostileNestedArrays(size_t depth) {
  return std::string(depth, '[') + std::string(depth, ']');
}

// An object whose member holds arrays nested so that the whole text is
// depth levels deep.
std::string HostileObjectOfDepth(const std::string& head, size_t depth) {
  return "{" + head + "\"payload\":" + HostileNestedArrays(depth - 1) + "}";
}

const char kHostileCustom[] = R"("type":"update_custom_message",)";
const char kHostileLocalModules[] = R"({"type":"update_local_modules"})";

// A waited call behind a 10 MB text may outlast its own 4 s bound on a busy
// machine: 63 says the engine is still at the text, so ask again. A thread
// that is gone answers nothing, however long the test asks.
int LocalModulesAnswer(Conversation* conversation) {
  int code = kWaitTimeout;
  for (int round = 0; round < 15 && code == kWaitTimeout; ++round) {
    code = conversation->UpdateMessage(kHostileLocalModules);
  }
  return code;
}

constexpr size_t kHostileLongText = 10u << 20;

// Likewise the waited call that carries the 10 MB text itself can outlast
// its bound while the engine is still at it: its 63 counts as taken once the
// engine is through and the protocol has had a call carrying the whole text.
int TakenAnswer(int code, Conversation* conversation, size_t calls_before) {
  if (code != kWaitTimeout || LocalModulesAnswer(conversation) != 0) return code;
  const std::vector<std::string> calls = GetControl().Calls();
  for (size_t i = calls_before; i < calls.size(); ++i) {
    if (calls[i].size() >= kHostileLongText) return 0;
  }
  return code;
}

struct HostileCase {
  const char* name;
  std::string update_message;  // UpdateMessage's text
  int update_code;
  std::string response;  // SendResponseData's text
  int response_code;
};

std::vector<HostileCase> HostileCases() {
  const std::string ten_mb(kHostileLongText, 'a');
  return {
      {"Depth999", HostileObjectOfDepth(kHostileCustom, 999), 0, HostileObjectOfDepth("", 999), 0},
      {"Depth1000", HostileObjectOfDepth(kHostileCustom, 1000), 0, HostileObjectOfDepth("", 1000),
       0},
      {"Depth1001", HostileObjectOfDepth(kHostileCustom, 1001), kInvalidParameters,
       HostileObjectOfDepth("", 1001), kInvalidParameters},
      {"Depth100000", HostileObjectOfDepth(kHostileCustom, 100000), kInvalidParameters,
       HostileObjectOfDepth("", 100000), kInvalidParameters},
      {"UnclosedBrackets", std::string(1001, '['), kInvalidParameters, std::string(100000, '{'),
       kInvalidParameters},
      {"TenMegabyteText", std::string("{") + kHostileCustom + "\"text\":\"" + ten_mb + "\"}", 0,
       "{\"text\":\"" + ten_mb + "\"}", 0},
      {"TenMegabyteBrackets", std::string(10u << 20, '['), kInvalidParameters,
       std::string(10u << 20, '['), kInvalidParameters},
      // Bytes that are no UTF-8 inside a string are carried as they are.
      {"BadUtf8", std::string("{") + kHostileCustom + "\"text\":\"\xff\xfe\xc3(\xed\xa0\x80\"}", 0,
       "{\"text\":\"\xc0\xaf\xff\"}", 0},
      {"BadUtf8OutsideStrings", "{\xff:1}", kInvalidParameters, "[\xfe]", kInvalidParameters},
      {"NameNotAString", R"({"header":{"name":5}})", kInvalidParameters, R"({"text":5})", 0},
      {"TypeNotAString", R"({"type":["update_info"]})", kInvalidParameters, R"([1,2])", 0},
      {"HeaderNotAnObject", R"({"header":"AvatarStateChanged"})", kInvalidParameters,
       R"("just a string")", 0},
      {"RootNotAnObject", R"([{"type":"update_info"}])", kInvalidParameters, "null", 0},
  };
}

class HostileTextTest : public ::testing::Test {
 protected:
  void SetUp() override {
    InstallDoubles();
    GetControl().Reset();
    conversation_ = Conversation::CreateConversation(&testing::DiscardEvent, nullptr, nullptr);
    ASSERT_EQ(conversation_->Connect(TestConfig().c_str()), 0);
  }
  void TearDown() override {
    delete conversation_;
    GetControl().Reset();
  }
  LogCapture logs_;
  Conversation* conversation_ = nullptr;
};

TEST_F(HostileTextTest, EveryTextEndsInANamedCodeAndTheEngineStillAnswers) {
  for (const HostileCase& c : HostileCases()) {
    SCOPED_TRACE(c.name);
    size_t calls = GetControl().CallCount();
    EXPECT_EQ(c.update_code, TakenAnswer(conversation_->UpdateMessage(c.update_message.c_str()),
                                         conversation_, calls));
    EXPECT_EQ(0, LocalModulesAnswer(conversation_)) << "engine thread gone";
    calls = GetControl().CallCount();
    EXPECT_EQ(c.response_code, TakenAnswer(conversation_->SendResponseData(c.response.c_str()),
                                           conversation_, calls));
    EXPECT_EQ(0, LocalModulesAnswer(conversation_)) << "engine thread gone";
    // Posted to the policy, which parses it there: always taken.
    EXPECT_EQ(0, conversation_->GetResponse(c.update_message.c_str()));
    EXPECT_EQ(0, LocalModulesAnswer(conversation_)) << "engine thread gone";
  }
  EXPECT_FALSE(logs_.Contains("threw")) << "an exception reached a loop";
}

// A settings file of the detector in the workspace is outside text too: a
// hostile one leaves the detector at its defaults, says why, and the
// conversation answers.
TEST_F(HostileTextTest, DetectorSettingsFileThatDoesNotReadKeepsTheDefaults) {
  struct Case {
    const char* name;
    std::string text;
    const char* log;  // null: read without complaint
  };
  const Case cases[] = {
      {"Depth1000",
       R"({"vad":{"vad_param_work_stage":"awake"},"x":)" + HostileNestedArrays(998) + "}", nullptr},
      {"Depth1001", R"({"vad":)" + HostileNestedArrays(1000) + "}", "nested too deep"},
      {"Depth100000", std::string(100000, '{'), "nested too deep"},
      {"NotJson", "vad = 1", "syntax error"},
      {"RootNotAnObject", "[1]", "not an object"},
      {"WrongTypes", R"({"vad":{"vad_param_awake_block_size":{},"vad_param_work_stage":[1]}})",
       "value is not a scalar"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir ws;
    std::string made;
    ASSERT_TRUE(MakeStarterWorkspace(ws.path(), &made)) << made;
    WriteFile(ws.File("vq_cei.json"), c.text);
    logs_.Clear();
    Conversation* conversation =
        Conversation::CreateConversation(&testing::DiscardEvent, nullptr, nullptr);
    const std::string extra =
        R"("mode":"tap_to_talk","enable_vad_module":true,"workspace":")" + ws.path() + "\"";
    EXPECT_EQ(0, conversation->Connect(TestConfig(extra).c_str()));
    EXPECT_FALSE(logs_.Contains("VAD create failed."));
    if (c.log != nullptr) {
      EXPECT_TRUE(logs_.Contains(c.log)) << logs_.Text();
    } else {
      EXPECT_FALSE(logs_.Contains("wrong json format in")) << logs_.Text();
    }
    EXPECT_EQ(0, LocalModulesAnswer(conversation)) << "engine thread gone";
    EXPECT_EQ(0, conversation->Disconnect());
    delete conversation;
  }
  EXPECT_FALSE(logs_.Contains("threw")) << "an exception reached a loop";
}

// Failure events the host received.
struct HostileFailureSink {
  std::mutex mutex;
  std::condition_variable cv;
  std::vector<std::pair<int, std::string>> failures;

  static void OnEvent(ConvEvent* event, void* user) {
    auto* self = static_cast<HostileFailureSink*>(user);
    if (event->GetMsgType() != ConvEvent::kConversationFailed) return;
    std::lock_guard<std::mutex> lock(self->mutex);
    const char* text = event->GetErrorMessage();
    self->failures.emplace_back(event->GetStatusCode(), text != nullptr ? text : "");
    self->cv.notify_all();
  }
  bool WaitFor(const std::string& needle) {
    std::unique_lock<std::mutex> lock(mutex);
    return cv.wait_for(lock, std::chrono::seconds(10), [&] {
      return std::any_of(failures.begin(), failures.end(), [&](const auto& f) {
        return f.first == kInvalidState && f.second.find(needle) != std::string::npos;
      });
    });
  }
};

bool HostileSawCall(const std::string& prefix) {
  const std::vector<std::string> calls = GetControl().Calls();
  return std::any_of(calls.begin(), calls.end(), [&](const std::string& c) {
    return c.compare(0, prefix.size(), prefix) == 0;
  });
}

TEST(ThrowingEngineHandlerTest, IsLoggedFailsTheConversationAndTeardownStillStops) {
  InstallDoubles();
  GetControl().Reset();
  LogCapture logs;
  HostileFailureSink sink;
  Conversation* conversation =
      Conversation::CreateConversation(&HostileFailureSink::OnEvent, nullptr, &sink);
  ASSERT_EQ(conversation->Connect(TestConfig().c_str()), 0);
  {
    std::lock_guard<std::mutex> lock(GetControl().hook_mutex);
    GetControl().on_send_human_speech = [] { throw std::runtime_error("protocol gave up"); };
  }
  // The waiting caller is answered with the code at once, not at its bound.
  EXPECT_EQ(kInvalidState, conversation->SetAction(kStartHumanSpeech));
  EXPECT_TRUE(logs.Contains("threw: protocol gave up")) << logs.Text();
  EXPECT_TRUE(sink.WaitFor("protocol gave up"));
  {
    std::lock_guard<std::mutex> lock(GetControl().hook_mutex);
    GetControl().on_send_human_speech = nullptr;
  }
  // The thread lives on: the next waited call is handled.
  EXPECT_EQ(0, LocalModulesAnswer(conversation));
  EXPECT_EQ(0, conversation->DestroyConversation());
  EXPECT_TRUE(HostileSawCall("Stop")) << "teardown skipped the Stop request";
  delete conversation;
  GetControl().Reset();
}

// The RTC chain parses what the host relays with GetResponse on the
// engine's threads: hostile relayed texts leave it answering.
class HostileRtcTest : public DialogSimTest {
 protected:
  void SetUp() override {
    PolicyFactory::Register("MultiModalDuplexProcessPolicy",
                            &MultiModalDuplexProcessPolicy::Create);
  }
};

TEST_F(HostileRtcTest, RelayedTextsLeaveTheConversationAnswering) {
  ASSERT_TRUE(StartSim(R"({"replies":{"Start":[{"event":"Started"},)"
                       R"({"event":"DialogStateChanged","state":"Listening"}]}})",
                       false));
  TempDir workspace;
  const std::string url = sim_.Url("/ws/v1/rtc");
  const std::string config =
      R"({"chain_mode":1,"mode":"tap_to_talk","ws_version":2,"rtc_version":1,"url":")" + url +
      R"(","token":"tok-rtc","appkey":"ak-1","apikey":"sk-rtc","app_id":"app-1",)"
      R"("workspace_id":"ws-1","device_id":"dev-1","user_agent":"ua","format":"pcm",)"
      R"("sample_rate":16000,"enable_vad_module":false,"enable_aec_module":false,)"
      R"("enable_kws_module":false,"workspace":")" +
      workspace.path() + "\"}";
  LogCapture logs;
  RtcRelayHost host;
  ASSERT_TRUE(host.Open(url, "tok-rtc", SimOptions()));
  Conversation* conversation = host.conversation();
  ASSERT_EQ(conversation->Connect(config.c_str()), 0);
  ASSERT_TRUE(host.WaitFor(ConvEvent::kConversationStarted));

  const std::string head = R"("header":{"namespace":"VoiceChat","name":"DialogStateChanged"},)";
  const std::string texts[] = {
      HostileNestedArrays(999),
      HostileNestedArrays(1000),
      HostileNestedArrays(1001),
      HostileNestedArrays(100000),
      HostileObjectOfDepth(head, 1000),
      HostileObjectOfDepth(head, 1001),
      std::string(10u << 20, '{'),
      "{" + head + R"("payload":{"text":")" + std::string(10u << 20, 'b') + "\"}}",
      "{" + head + "\"payload\":{\"text\":\"\xff\xfe\xed\xa0\x80\"}}",
      R"({"header":5,"payload":[]})",
      R"({"header":{"name":["x"]},"payload":"y"})",
  };
  for (const std::string& text : texts) {
    SCOPED_TRACE(text.substr(0, 40));
    EXPECT_EQ(0, conversation->GetResponse(text.c_str()));
    EXPECT_EQ(0, LocalModulesAnswer(conversation)) << "engine thread gone";
  }
  // The extend and custom parameters, info and custom messages reach the
  // RTC protocol, which parses their texts again on its own thread.
  struct Update {
    std::string text;
    int code;
  };
  std::vector<Update> updates;
  for (const char* type : {"update_orv_parameters", "update_custom_orv_parameters", "update_info",
                           "update_custom_message"}) {
    const std::string head = std::string(R"("type":")") + type + "\",";
    for (size_t depth : {999, 1000}) updates.push_back({HostileObjectOfDepth(head, depth), 0});
    for (size_t depth : {1001, 100000}) {
      updates.push_back({HostileObjectOfDepth(head, depth), kInvalidParameters});
    }
    updates.push_back({"{" + head + "\"payload\":{\"text\":\"\xff\xc0\xaf\"}}", 0});
    updates.push_back({"{" + head + R"("payload":[1,"x",{"parameters":5}]})", 0});
    updates.push_back({"{" + head + R"("payload":")" + std::string(10u << 20, 'c') + "\"}", 0});
  }
  for (const Update& u : updates) {
    SCOPED_TRACE(u.text.substr(0, 50));
    EXPECT_EQ(u.code, conversation->UpdateMessage(u.text.c_str()));
    EXPECT_EQ(0, LocalModulesAnswer(conversation)) << "engine thread gone";
  }
  EXPECT_FALSE(logs.Contains("threw")) << "an exception reached a loop";
  EXPECT_EQ(0, conversation->Disconnect());
  EXPECT_EQ(0, conversation->GetState(kStateTypeConnection));
}

}  // namespace
}  // namespace testing
}  // namespace redezur
