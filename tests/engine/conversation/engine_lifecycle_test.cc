// The engine's lifecycle: policy choice, waited messages and their time-outs,
// bounded teardown, local engines that cannot be created.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <typeindex>
#include <typeinfo>
#include <vector>

#include "dialog/session/dialog_codes.h"
#include "engine/audio/audio_process_handler.h"
#include "engine/conversation/conv_engine.h"
#include "engine/conversation/conv_engine_codes.h"
#include "engine/conversation/interaction_protocol.h"
#include "engine/conversation/policy_factory.h"
#include "engine/policy/modes/cloud_duplex_policy.h"
#include "engine/policy/modes/full_duplex_policy.h"
#include "engine/policy/modes/mix_duplex_policy.h"
#include "engine/policy/modes/mix_kws_duplex_process_policy.h"
#include "engine/policy/modes/mode_table.h"
#include "engine/policy/modes/multimodal_duplex_process_policy.h"
#include "engine/policy/modes/push_to_talk_policy.h"
#include "engine/policy/modes/tap_to_talk_once_policy.h"
#include "engine/policy/modes/tap_to_talk_policy.h"
#include "engine/protocol/protocol_codes.h"
#include "engine/protocol/rtc_interaction_protocol.h"
#include "redezur/conversation.h"
#include "redezur/log.h"
#include "testing/base/log_capture.h"
#include "testing/base/temp_dir.h"
#include "testing/engine/engine_doubles.h"
#include "testing/engine/quiet_kws_policy.h"
#include "testing/workspace/starter_workspace.h"

namespace redezur {
namespace testing {
namespace {

class EngineLifecycleTest : public ::testing::Test {
 protected:
  void SetUp() override {
    InstallDoubles();
    GetControl().Reset();
  }
  void TearDown() override { GetControl().Reset(); }
  LogCapture logs_;
};

struct FactoryCase {
  int mode;
  int chain;
  int code;
  int voice_interrupt;  // -1: no policy made
  const char* log;
};

TEST_F(EngineLifecycleTest, PolicyFactoryByModeAndChain) {
  const FactoryCase cases[] = {
      {0, 0, 0, 0, nullptr},
      {0, 1, 0, 0, nullptr},
      {1, 1, 0, 1, nullptr},
      {4, 1, 0, 1, nullptr},
      {6, 1, 0, 0, nullptr},
      {3, 0, 0, 0, nullptr},
      {3, 1, 54, -1, "unsupport this mode MixKwsDuplex with invalid chain_mode(1)!"},
      {0, 2, 54, -1, "unsupport this mode TapToTalk with invalid chain_mode(2)!"},
      {2, 5, 54, -1, "unsupport this mode PushToTalk with invalid chain_mode(5)!"},
      {6, 7, 54, -1, "unsupport this mode TapToTalkOnce with invalid chain_mode(7)!"},
      {7, 0, 50, -1, "new process policy failed."},
      {-1, 0, 50, -1, "new process policy failed."},
  };
  ConvEngine engine(nullptr, nullptr, nullptr, nullptr);
  for (const FactoryCase& c : cases) {
    GetControl().Reset();
    logs_.Clear();
    std::shared_ptr<ConvProcessPolicy> policy;
    EXPECT_EQ(PolicyFactory::Create(&engine, c.mode, c.chain, &policy), c.code)
        << c.mode << "/" << c.chain;
    EXPECT_EQ(policy != nullptr, c.voice_interrupt >= 0) << c.mode << "/" << c.chain;
    if (c.voice_interrupt >= 0) {
      EXPECT_EQ(policy->enable_voice_interrupt.load(), c.voice_interrupt == 1);
    }
    if (c.log != nullptr) {
      EXPECT_TRUE(logs_.Contains(c.log)) << c.log;
    }
  }
}

// With the library's own policies: each mode gets its own class on the
// WebSocket chain and the one multimodal class on the RTC chain.
TEST_F(EngineLifecycleTest, EachModeMakesItsOwnPolicyClass) {
  size_t count = 0;
  const BuiltinPolicy* builtins = BuiltinPolicies(&count);
  for (size_t i = 0; i < count; ++i) PolicyFactory::Register(builtins[i].name, builtins[i].creator);
  QuietKwsPolicyScope quiet_kws;  // gives the doubles back when it goes
  struct ClassCase {
    int mode;
    int chain;
    std::type_index type;
  };
  const ClassCase cases[] = {
      {kModeTapToTalk, kChainModeWebsocket, typeid(Tap2TalkProcessPolicy)},
      {kModeMixDuplex, kChainModeWebsocket, typeid(MixDuplexProcessPolicy)},
      {kModePushToTalk, kChainModeWebsocket, typeid(Push2TalkProcessPolicy)},
      {kModeMixKwsDuplex, kChainModeWebsocket, typeid(MixKwsDuplexProcessPolicy)},
      {kModeCloudDuplex, kChainModeWebsocket, typeid(CloudDuplexProcessPolicy)},
      {kModeFullDuplex, kChainModeWebsocket, typeid(FullDuplexProcessPolicy)},
      {kModeTapToTalkOnce, kChainModeWebsocket, typeid(Tap2TalkOnceProcessPolicy)},
      {kModeTapToTalk, kChainModeRTC, typeid(MultiModalDuplexProcessPolicy)},
      {kModePushToTalk, kChainModeRTC, typeid(MultiModalDuplexProcessPolicy)},
      {kModeFullDuplex, kChainModeRTC, typeid(MultiModalDuplexProcessPolicy)},
  };
  ConvEngine engine(nullptr, nullptr, nullptr, nullptr);
  for (const ClassCase& c : cases) {
    SCOPED_TRACE(std::to_string(c.mode) + "/" + std::to_string(c.chain));
    std::shared_ptr<ConvProcessPolicy> policy;
    ASSERT_EQ(PolicyFactory::Create(&engine, c.mode, c.chain, &policy), 0);
    ASSERT_NE(policy, nullptr);
    const ConvProcessPolicy& made = *policy;
    EXPECT_EQ(std::type_index(typeid(made)), c.type)
        << "made " << typeid(made).name() << ", wanted " << c.type.name();
  }
}

TEST_F(EngineLifecycleTest, AMissingPolicyIsRefusedLikeAnUnsupportedMode) {
  PolicyFactory::Register("Tap2TalkProcessPolicy", nullptr);
  ConvEngine engine(nullptr, nullptr, nullptr, nullptr);
  std::shared_ptr<ConvProcessPolicy> policy;
  EXPECT_EQ(PolicyFactory::Create(&engine, 0, 0, &policy), kUnsupportedMode);
  EXPECT_EQ(policy, nullptr);
  EXPECT_TRUE(logs_.Contains("Tap2TalkProcessPolicy is not available"));
  // Put the double back for the other tests.
  PolicyFactory::Register("Tap2TalkProcessPolicy",
                          [](ConvEngine* e, bool v) -> std::shared_ptr<ConvProcessPolicy> {
                            return std::make_shared<TestPolicy>(e, v);
                          });
}

void RestoreRtcProtocol() {
  InteractionProtocol::RegisterCreator(1, [](ConvEngine*) {
    return std::unique_ptr<BaseInteractionProtocol>(new RtcInteractionProtocol());
  });
}

TEST_F(EngineLifecycleTest, FacadeAnswersWithoutAProtocol) {
  InteractionProtocol facade;
  EXPECT_EQ(facade.SendHumanSpeech(), kNoInteractionProtocol);
  EXPECT_EQ(facade.SendAudioData("x", 1), 0);
  EXPECT_EQ(facade.UpdateResponseData("x"), 0);
  EXPECT_EQ(facade.SetExtendParams("{}"), 0);
  EXPECT_EQ(facade.SetCustomParams("{}"), 0);
  EXPECT_EQ(facade.SetParam("OutboundFormat", "pcm"), kNoInteractionProtocol);
  EXPECT_EQ(facade.Connect(OrvConfig(), 0), kNoInteractionProtocol);
  EXPECT_EQ(facade.GetCallback().fn, nullptr);

  // A chain without a registered protocol leaves the facade empty; the
  // WebSocket double is made and released.
  ConvEngine engine(nullptr, nullptr, nullptr, nullptr);
  engine.config.UpdateConvConfig(nullptr, TestConfig(R"("chain_mode":1)").c_str(), false);
  InteractionProtocol::RegisterCreator(1, nullptr);
  facade.Init(ProtocolEventCallback(), engine.config.orv_config, &engine);
  EXPECT_FALSE(facade.HasProtocol());
  RestoreRtcProtocol();
  engine.config.UpdateConvConfig(nullptr, TestConfig(R"("chain_mode":0)").c_str(), false);
  facade.Init(ProtocolEventCallback(), engine.config.orv_config, &engine);
  ASSERT_TRUE(facade.HasProtocol());
  EXPECT_EQ(facade.SendHumanSpeech(), 0);
  facade.Release(false);
  EXPECT_FALSE(facade.HasProtocol());
  EXPECT_EQ(facade.UpdateResponseData("x"), 0);
  EXPECT_EQ(facade.SetParam("k", "v"), kNoInteractionProtocol);
}

struct Recorder {
  std::mutex mutex;
  std::vector<std::string> events;  // "<type>:<error text>:<status>"
  static void Callback(ConvEvent* event, void* user) {
    Recorder* self = static_cast<Recorder*>(user);
    std::lock_guard<std::mutex> lock(self->mutex);
    self->events.push_back(std::to_string(event->GetMsgType()) + ":" + event->GetErrorMessage() +
                           ":" + std::to_string(event->GetStatusCode()));
  }
  bool WaitFor(const std::string& entry, int ms = 3000) {
    for (int i = 0; i < ms / 5; ++i) {
      {
        std::lock_guard<std::mutex> lock(mutex);
        for (const std::string& e : events) {
          if (e == entry) return true;
        }
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
  }
};

TEST_F(EngineLifecycleTest, ConnectWithoutAProtocolFailsWithConnectFailed) {
  // A chain without an interaction protocol: CONNECT answers 350.
  InteractionProtocol::RegisterCreator(1, nullptr);
  Conversation* conversation =
      Conversation::CreateConversation(&testing::DiscardEvent, nullptr, nullptr);
  EXPECT_EQ(conversation->Connect(TestConfig(R"("chain_mode":1)").c_str()), kConnectFailed);
  EXPECT_TRUE(logs_.Contains("handle MSG_CONV_CMD_CONNECT error 350"));
  EXPECT_EQ(conversation->GetState(kStateTypeConnection), 0);
  EXPECT_EQ(conversation->Disconnect(), 0);
  delete conversation;
  RestoreRtcProtocol();
}

TEST_F(EngineLifecycleTest, InitTimeoutZeroAnswersAtOnce) {
  Conversation* conversation =
      Conversation::CreateConversation(&testing::DiscardEvent, nullptr, nullptr);
  EXPECT_EQ(conversation->Connect(TestConfig(R"("init_timeout":0)").c_str()), kWaitTimeout);
  EXPECT_TRUE(logs_.Contains("wait MSG_CONV_CMD_INIT timeout"));
  EXPECT_EQ(conversation->Disconnect(), 0);
  delete conversation;
}

TEST_F(EngineLifecycleTest, ConnectTimeoutRestoresTheStateAndTellsTheHost) {
  Recorder recorder;
  GetControl().connect_delay_ms = 5600;
  Conversation* conversation =
      Conversation::CreateConversation(&Recorder::Callback, nullptr, &recorder);
  EXPECT_EQ(conversation->Connect(TestConfig().c_str()), kConnectFailed);
  EXPECT_TRUE(logs_.Contains("wait MSG_CONV_CMD_CONNECT timeout"));
  EXPECT_TRUE(recorder.WaitFor("0:Connection timeout:51"));
  EXPECT_EQ(conversation->GetState(kStateTypeConnection), 0);
  EXPECT_EQ(conversation->Disconnect(), 0);
  delete conversation;
}

TEST_F(EngineLifecycleTest, ConnectWithoutStartedTimesOutAndDisconnectSkipsStop) {
  GetControl().report_started = false;  // connection state stays 0
  Conversation* conversation =
      Conversation::CreateConversation(&testing::DiscardEvent, nullptr, nullptr);
  // No turn could start: Connect says so instead of 0.
  ASSERT_EQ(conversation->Connect(TestConfig().c_str()), kWaitTimeout);
  EXPECT_TRUE(logs_.Contains("wait ConversationStarted timeout"));
  EXPECT_EQ(conversation->Disconnect(), 0);
  EXPECT_TRUE(logs_.Contains("Disconnect: network already disconnected, skip Stop."));
  const std::vector<std::string> calls = GetControl().Calls();
  EXPECT_EQ(std::count(calls.begin(), calls.end(), "Stop"), 0);
  EXPECT_EQ(std::count(calls.begin(), calls.end(), "Release"), 1);
  delete conversation;
}

// The engine is torn down whatever the stop answered, and the host gets the
// stop's failure instead of a success.
TEST_F(EngineLifecycleTest, DisconnectReturnsWhatTheStopAnswered) {
  for (const int stop : {0, kOrvRequestStopFailed, kIntProWaitTimeout}) {
    SCOPED_TRACE(stop);
    GetControl().Reset();
    GetControl().stop_result = stop;
    Conversation* conversation =
        Conversation::CreateConversation(&testing::DiscardEvent, nullptr, nullptr);
    ASSERT_EQ(conversation->Connect(TestConfig().c_str()), 0);
    EXPECT_EQ(conversation->Disconnect(), stop);
    const std::vector<std::string> calls = GetControl().Calls();
    EXPECT_EQ(std::count(calls.begin(), calls.end(), "Stop"), 1);
    EXPECT_EQ(std::count(calls.begin(), calls.end(), "Release"), 1);
    EXPECT_EQ(conversation->GetState(kStateTypeConnection), 0) << "no engine after Disconnect";
    ASSERT_EQ(conversation->Connect(TestConfig().c_str()), 0) << "a new engine after it";
    delete conversation;
  }
}

TEST_F(EngineLifecycleTest, DisconnectDeliversCompletedOnceAndTheNextConnectStartsAfresh) {
  Recorder recorder;
  Conversation* conversation =
      Conversation::CreateConversation(&Recorder::Callback, nullptr, &recorder);
  ASSERT_EQ(conversation->Connect(TestConfig().c_str()), 0);
  EXPECT_EQ(conversation->Connect(TestConfig().c_str()), kAlreadyInvoked);
  EXPECT_EQ(conversation->GetState(kStateTypeConnection), 1);
  ASSERT_EQ(conversation->Disconnect(), 0);
  // Already delivered when Disconnect returns, once each, in this order.
  {
    std::lock_guard<std::mutex> lock(recorder.mutex);
    const std::vector<std::string>& seen = recorder.events;
    EXPECT_EQ(std::count(seen.begin(), seen.end(), "16::0"), 1);
    EXPECT_EQ(std::count(seen.begin(), seen.end(), "4::0"), 1);
    EXPECT_LT(std::find(seen.begin(), seen.end(), "16::0"),
              std::find(seen.begin(), seen.end(), "4::0"));
  }
  ASSERT_EQ(conversation->Connect(TestConfig().c_str()), 0) << "a new engine after Disconnect";
  EXPECT_EQ(conversation->GetState(kStateTypeConnection), 1);
  delete conversation;
}

TEST_F(EngineLifecycleTest, TeardownIsBoundedWhenThePolicyThreadBlocks) {
  GetControl().continue_block_ms = 5000;
  Recorder recorder;
  Conversation* conversation =
      Conversation::CreateConversation(&Recorder::Callback, nullptr, &recorder);
  ASSERT_EQ(conversation->Connect(TestConfig().c_str()), 0);
  ASSERT_EQ(conversation->SetAction(kContinue), 0);  // blocks "conv_policy_thread" 5 s
  for (int i = 0; i < 400 && !GetControl().continue_entered; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ASSERT_TRUE(GetControl().continue_entered);
  // Keyword notices queued behind the blocked dispatch: the teardown removes
  // them, and their blocks must be freed (the sanitizer builds check it).
  ConvEngine* engine = GetControl().engine;
  ASSERT_NE(engine, nullptr);
  for (int i = 0; i < 3; ++i) {
    EasyMessage spotted(MSG_POLICY_CMD_KWS_SPOTTED);
    spotted.obj = std::calloc(128, 1);
    spotted.obj2 = std::calloc(32, 1);
    engine->policy_looper->SendMessage(engine->policy, spotted);
  }
  EXPECT_EQ(conversation->Disconnect(), 0);
  EXPECT_TRUE(logs_.Contains("wait conv policy thread release timeout"));
  // The policy's thread left before its destroy ran: the teardown still
  // tells the host the conversation ended, once, before Disconnect returns.
  {
    std::lock_guard<std::mutex> lock(recorder.mutex);
    EXPECT_EQ(std::count(recorder.events.begin(), recorder.events.end(), "4::0"), 1);
  }
  delete conversation;
}

// The audio thread held inside a send past the release wait, as a stalled
// socket or a starved thread can hold it: the teardown releases the protocol
// while that send is still inside it, so the object must outlive the call
// (the double writes to itself after its gate; the sanitizer builds check).
TEST_F(EngineLifecycleTest, ProtocolOutlivesASendHeldPastTheReleaseWait) {
  GetControl().open_uplink = true;
  Conversation* conversation =
      Conversation::CreateConversation(&testing::DiscardEvent, nullptr, nullptr);
  ASSERT_EQ(conversation->Connect(TestConfig(R"("format":"pcm","sample_rate":16000)").c_str()), 0);
  ConvEngine* engine = GetControl().engine;
  ASSERT_NE(engine, nullptr);
  GetControl().send_gate.Close();
  const std::vector<unsigned char> frame(640, 1);
  ASSERT_EQ(conversation->SendAudioData(frame.data(), frame.size(), kEncoderTypePcm), 0);
  // Inside the send itself: the frame leaving the transfer ring is not
  // enough, the disconnect could still close the uplink before it.
  for (int i = 0; i < 2000 && GetControl().send_gate.Waiting() == 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ASSERT_EQ(GetControl().send_gate.Waiting(), 1) << "the audio thread is in its send";
  // The send is let go only once the teardown has given up waiting for it.
  std::thread opener([this] {
    for (int i = 0; i < 4000 && !logs_.Contains("wait audio process thread release timeout"); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    GetControl().send_gate.Open();
  });
  EXPECT_EQ(conversation->Disconnect(), 0);
  EXPECT_EQ(conversation->DestroyConversation(), 0);
  delete conversation;
  opener.join();
  EXPECT_TRUE(logs_.Contains("wait audio process thread release timeout"));
  EXPECT_TRUE(logs_.Contains("send 640bytes data to server, cost"));
}

struct BlockingHost {
  Gate gate;
  std::atomic<int> delivered{0};
  std::atomic<bool> entered{false};
  static void Callback(ConvEvent*, void* user) {
    BlockingHost* self = static_cast<BlockingHost*>(user);
    self->entered = true;
    self->gate.Pass(std::chrono::milliseconds(5000));
    ++self->delivered;
  }
};

TEST_F(EngineLifecycleTest, TeardownIsBoundedWhenTheHostCallbackBlocksAndFreesQueuedEvents) {
  BlockingHost host;
  host.gate.Close();
  Conversation* conversation =
      Conversation::CreateConversation(&BlockingHost::Callback, nullptr, &host);
  ASSERT_EQ(conversation->Connect(TestConfig().c_str()), 0);  // ConversationStarted blocks the host
  for (int i = 0; i < 400 && !host.entered; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ASSERT_TRUE(host.entered);
  for (int i = 0; i < 10; ++i) {
    ASSERT_EQ(conversation->Interrupt(), 0);  // queue more events behind it
  }
  EXPECT_EQ(conversation->Disconnect(), 0);
  EXPECT_TRUE(logs_.Contains("wait abs callback thread release timeout"));
  // A host that holds its callback past the bound loses the rest, freed and
  // named in the log.
  EXPECT_EQ(host.delivered.load(), 1);
  EXPECT_TRUE(logs_.Contains("the host has not seen."));
  delete conversation;
}

struct LocalEngineCase {
  const char* config;
  int code;
  const char* log;
};

TEST_F(EngineLifecycleTest, LocalEnginesThatDoNotExistFailInitialisation) {
  const LocalEngineCase cases[] = {
      {R"("mode":"tap_to_talk","enable_vad_module":true)", 115, "VAD create failed."},
      {R"("mode":"mix_kws_duplex","enable_kws_module":true)", 173, "KWS create failed."},
      // The canceller exists; the workspace has no residual-echo model for it.
      {R"("mode":"tap_to_talk","enable_aec_module":true)", 144,
       "echo canceller model /mindaes.bin is missing or unreadable"},
  };
  for (const LocalEngineCase& c : cases) {
    logs_.Clear();
    Conversation* conversation =
        Conversation::CreateConversation(&testing::DiscardEvent, nullptr, nullptr);
    EXPECT_EQ(conversation->Connect(TestConfig(c.config).c_str()), c.code) << c.config;
    EXPECT_TRUE(logs_.Contains(c.log)) << c.log;
    EXPECT_EQ(conversation->Disconnect(), 0);
    delete conversation;
    // The engine that failed to start had its thread joined at once: the
    // teardown found nothing running.
    EXPECT_FALSE(logs_.Contains("without explicit Uninitialize")) << c.config;
    EXPECT_FALSE(logs_.Contains("Thread still running")) << c.config;
  }
  // Which the engine itself answers for: after a failed INIT it holds no
  // running thread and no looper, however soon its teardown comes.
  ConvEngine engine(&testing::DiscardEvent, nullptr, nullptr, nullptr);
  ConvConfig config(nullptr);
  ASSERT_EQ(config.UpdateConvConfig(nullptr, TestConfig(cases[0].config).c_str(), false), 0);
  EXPECT_EQ(engine.Initialize(config), cases[0].code);
  EXPECT_FALSE(engine.engine_thread->IsRunning());
  EXPECT_EQ(engine.engine_looper, nullptr);
}

// With the detector's files in the workspace, tap-to-talk gets the local
// detector (without them Connect answers 115, above).
TEST_F(EngineLifecycleTest, LocalDetectorFromTheWorkspaceInitialises) {
  TempDir ws;
  std::string out;
  ASSERT_TRUE(MakeStarterWorkspace(ws.path(), &out)) << out;
  Conversation* conversation =
      Conversation::CreateConversation(&testing::DiscardEvent, nullptr, nullptr);
  const std::string extra =
      R"("mode":"tap_to_talk","enable_vad_module":true,"workspace":")" + ws.path() + "\"";
  EXPECT_EQ(conversation->Connect(TestConfig(extra).c_str()), 0);
  EXPECT_FALSE(logs_.Contains("VAD create failed."));
  EXPECT_EQ(conversation->Disconnect(), 0);
  delete conversation;
}

TEST_F(EngineLifecycleTest, UnknownEngineCodeNotifiesNobody) {
  Conversation* conversation =
      Conversation::CreateConversation(&testing::DiscardEvent, nullptr, nullptr);
  ASSERT_EQ(conversation->Connect(TestConfig().c_str()), 0);
  ConvEngine* engine = GetControl().engine;
  ASSERT_NE(engine, nullptr);
  EasyMessage unknown(30);
  EXPECT_EQ(engine->PostAndWait(unknown, 200), kWaitTimeout);
  for (int i = 0; i < 200 && !logs_.Contains("occur unknown msg[30]"); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_TRUE(logs_.Contains("occur unknown msg[30]"));
  delete conversation;
}

TEST_F(EngineLifecycleTest, MessagesStillQueuedAtTeardownFreeTheirPayloads) {
  Conversation* conversation =
      Conversation::CreateConversation(&testing::DiscardEvent, nullptr, nullptr);
  ASSERT_EQ(conversation->Connect(TestConfig().c_str()), 0);
  ConvEngine* engine = GetControl().engine;
  ASSERT_NE(engine, nullptr);
  GetControl().stop_gate.Close();
  std::thread opener([] {
    std::this_thread::sleep_for(std::chrono::milliseconds(5500));
    GetControl().stop_gate.Open();
  });
  std::thread poster([engine] {
    // Behind the blocked STOP: still queued when the teardown clears it.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_EQ(engine->UpdateMessage(R"({"type":"update_info","info":"x"})"), 0);
  });
  // The STOP outlasts its wait: the engine still goes, and the host hears it.
  EXPECT_EQ(conversation->Disconnect(), kWaitTimeout);
  poster.join();
  opener.join();
  delete conversation;
}

TEST_F(EngineLifecycleTest, HostTextsInLogLinesAreMasked) {
  Conversation* conversation =
      Conversation::CreateConversation(&testing::DiscardEvent, nullptr, nullptr);
  ASSERT_EQ(conversation->Connect(TestConfig().c_str()), 0);
  logsdk::Log::SetLevel(logsdk::Log::kDebug);
  logs_.Clear();
  const char* kSecret = "s3cr3t-token-value";
  const std::string text = std::string(R"({"type":"update_info","token":")") + kSecret + R"("})";
  EXPECT_EQ(conversation->UpdateMessage(text.c_str()), 0);
  EXPECT_EQ(conversation->SendResponseData(text.c_str()), 0);
  EXPECT_EQ(conversation->GetResponse(text.c_str()), 0);
  EXPECT_EQ(conversation->SetAction(kStopHumanSpeech), 0);  // behind the posted messages
  EXPECT_TRUE(logs_.Contains("UpdateMessage -->>"));
  EXPECT_TRUE(logs_.Contains("Send RequestToRespond"));
  EXPECT_FALSE(logs_.Contains(kSecret));
  logsdk::Log::SetLevel(logsdk::Log::kWarning);
  delete conversation;
}

TEST_F(EngineLifecycleTest, WaitedCallTimingOutNeverReturnsAStaleResult) {
  Conversation* conversation =
      Conversation::CreateConversation(&testing::DiscardEvent, nullptr, nullptr);
  ASSERT_EQ(conversation->Connect(TestConfig().c_str()), 0);
  GetControl().request_to_speak_result = 77;
  EXPECT_EQ(conversation->Interrupt(), 77);  // leaves 77 in the result slot
  GetControl().request_to_speak_result = 0;
  ConvEngine* engine = GetControl().engine;
  ASSERT_NE(engine, nullptr);
  GetControl().stop_gate.Close();
  // STOP blocks in the protocol: the wait runs out after 4 s.
  EXPECT_EQ(engine->Disconnect(), kWaitTimeout);
  EXPECT_TRUE(logs_.Contains("wait MSG_CONV_CMD_STOP timeout(4)."));
  GetControl().stop_gate.Open();
  delete conversation;
}

}  // namespace
}  // namespace testing
}  // namespace redezur
