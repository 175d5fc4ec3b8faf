// The RTC chain's policy on its own: the factory's choice, the two gates,
// what the host receives for each kind of event, the held Listening of
// push-to-talk, and the audio update's real result.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "engine/audio/audio_engine.h"
#include "engine/audio/audio_process_handler.h"
#include "engine/conversation/conv_engine.h"
#include "engine/conversation/policy_factory.h"
#include "engine/policy/modes/multimodal_duplex_process_policy.h"
#include "redezur/log.h"
#include "testing/base/log_capture.h"
#include "testing/base/log_lines.h"
#include "testing/base/temp_dir.h"
#include "testing/engine/engine_doubles.h"
#include "testing/engine/ws_policy_fixture.h"

namespace redezur {
namespace testing {
namespace {

using Policy = MultiModalDuplexProcessPolicy;

// An empty mode leaves the choice to the service.
std::string RtcConfig(const std::string& mode, const std::string& extra = std::string(),
                      int ws_version = 2) {
  // An empty mode drops the whole "mode" member, so the configuration sees no choice at all rather
  // than an empty string. RtcConfig("duplex") starts with
  // {"chain_mode":1,"mode":"duplex","ws_version":2, and RtcConfig("") goes straight from
  // chain_mode to ws_version.
  std::string json = std::string(R"({"chain_mode":1,)") +
                     (mode.empty() ? "" : R"("mode":")" + mode + "\",") + R"("ws_version":)" +
                     std::to_string(ws_version) +
                     R"(,"rtc_version":1,"url":"wss://example.invalid/ws",)"
                     R"("token":"tk-1","appkey":"ak-1","enable_vad_module":false,)"
                     R"("enable_kws_module":false)";
  // The extra text is pasted in as it stands, just before the closing brace. It must be complete
  // JSON members with no leading or trailing comma, such as "save_wav":true.
  if (!extra.empty()) json += "," + extra;
  return json + "}";
}

// Fixture for one real policy inside one conversation. Make builds the pair, Service feeds
// messages in on the test's own thread, and Types or host_.Wait collects what the callback thread
// delivers to the host. Policy state can therefore be read as soon as Service returns, while host
// events have to be waited for. A test that calls Make in a loop calls TearDown itself after each
// round; gtest's own call at the end then finds null pointers and just restores the log level.
class MultiModalPolicyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Other tests of this binary may have put the double in its place.
    PolicyFactory::Register("MultiModalDuplexProcessPolicy", &Policy::Create);
    logsdk::Log::SetLevel(logsdk::Log::kVerbose);
  }
  void TearDown() override {
    // The order matters. The protocol is released first, then the callback thread is asked to exit
    // and joined, so it can't deliver into objects that are going away. The engine's reference to
    // the policy goes before the fixture's, and the engine goes last, because the policy was
    // created with a raw pointer to it. The null and IsRunning checks cover a Make that stopped
    // early at one of its assertions.
    if (engine_ != nullptr) {
      engine_->protocol.Release(true);
      if (policy_ != nullptr && policy_->callback_thread->IsRunning()) {
        policy_->callback_thread->RequestExit();
        policy_->callback_thread->Join();
      }
      engine_->policy.reset();
    }
    policy_.reset();
    engine_.reset();
    logsdk::Log::SetLevel(logsdk::Log::kInfo);
  }
  // A conversation of the mode, with the real policy, no worker threads
  // but a running callback thread and the RTC protocol.
  void Make(const std::string& mode, const std::string& extra = std::string(), int ws_version = 2) {
    // Events recorded for an earlier conversation of the same test would otherwise be counted as
    // the first events of this one.
    host_.Clear();
    engine_.reset(new ConvEngine(&HostRecorder::Callback, nullptr, &host_, nullptr));
    ASSERT_EQ(engine_->config.UpdateConvConfig(nullptr, RtcConfig(mode, extra, ws_version).c_str(),
                                               false),
              0);
    // Set a second time, after the configuration has been applied, so that the verbose lines some
    // tests look for are captured whatever level the update left. Tests that want less output
    // lower the level after Make for the same reason.
    logsdk::Log::SetLevel(logsdk::Log::kVerbose);
    std::shared_ptr<ConvProcessPolicy> made;
    // The mode number is read back from the configuration instead of being passed in, so an empty
    // mode uses whatever the configuration falls back to.
    ASSERT_EQ(
        PolicyFactory::Create(engine_.get(), engine_->config.GetConvMode(), kChainModeRTC, &made),
        0);
    // The factory returns the base type. The cast proves that the real policy was made, not a
    // double, and gives the tests access to its own fields. From here policy_ and engine_->policy
    // share one object.
    policy_ = std::dynamic_pointer_cast<Policy>(made);
    ASSERT_NE(policy_, nullptr);
    engine_->policy = policy_;
    // Tests write into these ring buffers and read their fill levels directly, without an audio
    // engine, so the buffers have to exist before a test body starts.
    engine_->audio_handler->InitRingBuffers();
    ASSERT_EQ(policy_->Init(), 0);
  }
  // A service message as the RTC protocol hands it over.
  void Service(const std::string& text) {
    // The handler is called directly, with no socket or protocol thread in between. The event
    // lives on the stack, so it is gone once this returns.
    ConvEvent event(text);
    Policy::OnProtocolEvent(&event, engine_.get());
  }
  std::vector<int> Types(size_t count) {
    std::vector<int> types;
    // The size isn't checked here. Callers compare the whole vector or assert its size before they
    // index it, and some call this just to wait until the events have arrived.
    for (const HostEvent& e : host_.Wait(count)) types.push_back(e.type);
    return types;
  }

  // Members are destroyed in reverse order, so the recorder outlives the engine, which holds its
  // address as the callback's user pointer.
  LogCapture logs_;
  HostRecorder host_;
  std::unique_ptr<ConvEngine> engine_;
  std::shared_ptr<Policy> policy_;
};

std::string Voicechat(const std::string& name, const std::string& header_extra = "",
                      const std::string& payload = "{}") {
  // header_extra follows the quoted name directly, so it has to begin with a comma, while payload
  // is a complete JSON value. Voicechat("Started", R"(,"dialogId":"d")") gives
  // {"header":{"namespace":"VoiceChat","name":"Started","dialogId":"d"},"payload":{}}.
  return R"({"header":{"namespace":"VoiceChat","name":")" + name + "\"" + header_extra +
         R"(},"payload":)" + payload + "}";
}

std::string DialogState(const char* state) {
  return Voicechat("DialogStateChanged", "", std::string(R"({"state":")") + state + "\"}");
}

TEST_F(MultiModalPolicyTest, FactoryMakesItForEveryRtcModeButTheWakeWordOne) {
  struct Case {
    int mode;
    int code;
    int voice_interrupt;  // -1: refused
  };
  // Mode 3 is the one refused on this chain. Modes 1, 4 and 5 start with voice interruption on,
  // modes 0, 2 and 6 with it off. The interruption policy and the dialog state start the same in
  // the accepted modes.
  const Case cases[] = {{0, 0, 0}, {1, 0, 1}, {2, 0, 0}, {3, kUnsupportedMode, -1},
                        {4, 0, 1}, {5, 0, 1}, {6, 0, 0}};
  // One engine serves the whole table, because the policies are just constructed here. Init isn't
  // called, so the checks see the values that creation alone leaves.
  ConvEngine engine(nullptr, nullptr, nullptr, nullptr);
  for (const Case& c : cases) {
    logs_.Clear();
    std::shared_ptr<ConvProcessPolicy> made;
    EXPECT_EQ(PolicyFactory::Create(&engine, c.mode, kChainModeRTC, &made), c.code) << c.mode;
    // A refused mode must leave the output pointer null as well as return its code. The loop goes
    // on from here, since there is no policy whose fields could be checked.
    if (c.voice_interrupt < 0) {
      EXPECT_EQ(made, nullptr);
      EXPECT_TRUE(logs_.Contains("unsupport this mode MixKwsDuplex with invalid chain_mode(1)!"));
      continue;
    }
    auto* policy = dynamic_cast<Policy*>(made.get());
    ASSERT_NE(policy, nullptr) << c.mode;
    EXPECT_EQ(policy->enable_voice_interrupt.load(), c.voice_interrupt == 1) << c.mode;
    EXPECT_EQ(policy->interruption_policy.load(), kInterruptionAsk);
    EXPECT_EQ(policy->dialog_state.load(), kDialogIdle);
  }
}

// One row of a gate table: the conversation's mode, the state set up, the
// name asked, the answer and a log line that must come with it.
struct GateCase {
  const char* label;
  const char* mode;
  // Runs on a freshly made policy and writes its fields directly, so a state can be set up without
  // the events that would normally lead to it.
  std::function<void(Policy&)> setup;
  const char* name;
  int code;
  // A null pointer means that the log isn't checked for this row, not that nothing is written.
  const char* log;
};

// The baseline the gate tables build on: initialized, audio engine started, connected,
// conversation started and listening. It sets the flags without starting anything. Rows that call
// it and then change one field show that this field alone decides the answer.
void Running(Policy& p) {
  p.initialized = true;
  p.audio_engine_started = true;
  p.session_state = kStateConversationStarted;
  p.connection_state = 1;
  p.dialog_state = kDialogListening;
}

TEST_F(MultiModalPolicyTest, PublicCallGate) {
  const GateCase cases[] = {
      {"InitializeTwice", "duplex", [](Policy& p) { p.initialized = true; }, "Initialize", 56,
       nullptr},
      {"UninitializeIdle", "duplex", [](Policy&) {}, "Uninitialize", 56, nullptr},
      {"ConnectConnected", "duplex", [](Policy& p) { p.connection_state = 1; }, "Connect", 56,
       nullptr},
      {"DisconnectIdle", "duplex", [](Policy&) {}, "Disconnect", 56, nullptr},
      {"DisconnectNeverConnected", "duplex",
       [](Policy& p) { p.session_state = kStateConversationStarting; }, "Disconnect", 55, nullptr},
      {"DisconnectFailed", "duplex",
       [](Policy& p) {
         // Compare with DisconnectNeverConnected above. Neither row has a connection, yet a
         // conversation marked as failed may still be disconnected, so the host can clean up after
         // a failure.
         p.session_state = kStateConversationFailed;
         p.connection_failed = true;
       },
       "Disconnect", 0, nullptr},
      {"InterruptAfterFailure", "duplex", [](Policy& p) { p.connection_failed = true; },
       "Interrupt", 65, nullptr},
      {"InterruptUnconnected", "duplex", [](Policy&) {}, "Interrupt", 55, nullptr},
      {"InterruptListening", "duplex", Running, "Interrupt", 55, nullptr},
      {"InterruptIdleAsk", "duplex",
       [](Policy& p) {
         // Interrupt is refused with 55 while listening but allowed from Idle under the Ask
         // policy, which is the one a new policy starts with.
         Running(p);
         p.dialog_state = kDialogIdle;
       },
       "Interrupt", 0, nullptr},
      {"InterruptDenied", "duplex",
       [](Policy& p) {
         Running(p);
         p.dialog_state = kDialogResponding;
         // Deny has its own code, 64, so a caller can tell a forbidden interruption from one asked
         // in the wrong state (55) or after a failure (65).
         p.interruption_policy = kInterruptionDeny;
       },
       "Interrupt", 64, nullptr},
      {"AudioRunning", "duplex", Running, "UpdateAudioData", 0, nullptr},
      {"AudioIdleDialog", "duplex",
       [](Policy& p) {
         // This row and the next three each change one field of the state that AudioRunning passes
         // with: dialog state, mute, session state and the audio engine flag. Each change alone
         // turns the 0 into 58.
         Running(p);
         p.dialog_state = kDialogIdle;
       },
       "UpdateAudioData", 58, nullptr},
      {"AudioMuted", "duplex",
       [](Policy& p) {
         Running(p);
         p.voice_mute = true;
       },
       "UpdateAudioData", 58, nullptr},
      {"AudioStopping", "duplex",
       [](Policy& p) {
         Running(p);
         p.session_state = kStateConversationStopping;
       },
       "UpdateAudioData", 58, nullptr},
      {"AudioEngineStopped", "duplex",
       [](Policy& p) {
         Running(p);
         p.audio_engine_started = false;
       },
       "UpdateAudioData", 58, nullptr},
      {"RefRunning", "duplex", Running, "UpdateRefData", 0, nullptr},
      {"RefPushToTalk", "push_to_talk", Running, "UpdateRefData", 58, nullptr},
      {"RefExternalCanceller", "cloud_duplex", Running, "UpdateRefData", 58, nullptr},
      {"GetResponse", "duplex", [](Policy&) {}, "GetResponse", 0, nullptr},
      {"SetActionStopping", "duplex", [](Policy& p) { p.stopping = true; }, "SetAction", 58,
       "skip this action!"},
      {"SetActionRunning", "duplex", Running, "SetAction", 0,
       "set action with session_state kStateConversationStarted:Listening, stopping flag:false"},
      {"VoiceMuteWithoutTurn", "duplex", Running, "VoiceMute", 58, nullptr},
      {"StartSpeechDuplex", "duplex", Running, "StartHumanSpeech", 55, nullptr},
      {"StopSpeechDuplex", "duplex", Running, "StopHumanSpeech", 55,
       "current conversation mode is duplex, return kInvalidState."},
      {"CancelSpeechDuplex", "duplex", Running, "CancelHumanSpeech", 55,
       "current conversation mode is duplex, return kInvalidState."},
      {"StartSpeechP2t", "push_to_talk", Running, "StartHumanSpeech", 0, nullptr},
      {"StartSpeechP2tTwice", "push_to_talk",
       [](Policy& p) {
         // p2t_speech_active marks an open push-to-talk turn. A start with the flag set gives 56,
         // and a stop without it gives 55, as the StopSpeechP2tWithoutTurn row shows.
         Running(p);
         p.p2t_speech_active = true;
       },
       "StartHumanSpeech", 56, "p2t has started."},
      {"StopSpeechP2tWithoutTurn", "push_to_talk", Running, "StopHumanSpeech", 55,
       "p2t has stopped in StopHumanSpeech."},
      {"StopSpeechP2tListening", "push_to_talk",
       [](Policy& p) {
         Running(p);
         p.p2t_speech_active = true;
       },
       "StopHumanSpeech", 0, nullptr},
      {"StopSpeechP2tResponding", "push_to_talk",
       [](Policy& p) {
         // An open turn isn't enough to stop speech. The dialog state is checked too, and
         // Responding refuses what Listening accepts in the row above.
         Running(p);
         p.p2t_speech_active = true;
         p.dialog_state = kDialogResponding;
       },
       "StopHumanSpeech", 55, "current dialog state is Responding, return kInvalidState."},
      {"CancelSpeechP2tAnyState", "push_to_talk", [](Policy&) {}, "CancelHumanSpeech", 0, nullptr},
      {"PlayerStartedListening", "duplex", Running, "PlayerStarted", 55,
       "current dialog state is LISTENING, skip this PlayerStarted."},
      {"PlayerStoppedResponding", "duplex",
       [](Policy& p) {
         Running(p);
         p.dialog_state = kDialogResponding;
       },
       "PlayerStopped", 0, nullptr},
      {"EnableMonologueTwice", "duplex", [](Policy& p) { p.monologue = true; }, "EnableMonologue",
       55, "current monologue is enabled, skip ..."},
      {"DisableMonologueWhenOff", "duplex", [](Policy&) {}, "DisableMonologue", 55,
       "current monologue is disabled, skip ..."},
      {"UnknownName", "duplex", [](Policy&) {}, "Whatever", 0, nullptr},
  };
  for (const GateCase& c : cases) {
    SCOPED_TRACE(c.label);
    // Every row gets a new conversation, so the state written by one setup can't leak into the
    // next. The log is cleared after Make, so that lines written while building can't satisfy the
    // check below.
    Make(c.mode);
    logs_.Clear();
    c.setup(*policy_);
    // This asks the gate for its answer and nothing more; the named call isn't carried out. That
    // is why rows such as Connect or UpdateAudioData need neither a service nor an audio engine.
    EXPECT_EQ(policy_->CheckApiCall(c.name), c.code);
    if (c.log != nullptr) {
      EXPECT_TRUE(logs_.Contains(c.log)) << logs_.Text();
    }
    // Stop and cancel explain their refusal in duplex with a log line, but start is refused
    // silently. The table can express just a line that must be present, so the missing one is
    // checked here.
    if (std::string(c.label) == "StartSpeechDuplex") {
      EXPECT_FALSE(logs_.Contains("StartHumanSpeech")) << "refused without a line";
    }
    TearDown();
  }
}

TEST_F(MultiModalPolicyTest, InternalOperationGate) {
  // Unlike the public gate, this one answers yes or no. There is no code that would tell why an
  // operation was refused, so the label has to say it.
  struct OpCase {
    const char* label;
    std::function<void(Policy&)> setup;
    const char* name;
    bool allowed;
  };
  const OpCase cases[] = {
      {"OutsideWhileIdle", [](Policy&) {}, "SendDataToOutside", true},
      {"OutsideWhileMuted", [](Policy& p) { p.voice_mute = true; }, "SendDataToOutside", true},
      {"OrvWithoutTurn", Running, "SendDataToOrv", false},
      {"OrvInTurn",
       [](Policy& p) {
         // The running state alone refuses SendDataToOrv in the row above. An open turn, marked by
         // vad_started, is what lets the data through.
         Running(p);
         p.vad_started = true;
       },
       "SendDataToOrv", true},
      {"VadListeningStarted", Running, "SendDataToVad", true},
      {"VadListeningSentenceBegin",
       [](Policy& p) {
         // While listening, voice detection gets data in ConversationStarted but not once the
         // sentence has begun, although nothing else differs between this row and the previous
         // one.
         Running(p);
         p.session_state = kStateSentenceBegin;
       },
       "SendDataToVad", false},
      {"VadRespondingWithInterrupt",
       [](Policy& p) {
         // While the dialog is Responding, voice detection gets data just when the user may
         // interrupt by voice. This row and the next set the flag explicitly, so neither depends
         // on what the mode starts with.
         Running(p);
         p.dialog_state = kDialogResponding;
         p.enable_voice_interrupt = true;
       },
       "SendDataToVad", true},
      {"VadRespondingWithoutInterrupt",
       [](Policy& p) {
         Running(p);
         p.dialog_state = kDialogResponding;
         p.enable_voice_interrupt = false;
       },
       "SendDataToVad", false},
      {"OnlyAec", [](Policy& p) { p.aec_created = true; }, "UpdateDataOnlyAec", true},
      {"OnlyVadWithAec", [](Policy& p) { p.aec_created = true; }, "UpdateDataOnlyVad", false},
      {"AecVad",
       [](Policy& p) {
         // The combined update is allowed here with both the canceller and the detector present.
         // With the canceller alone, UpdateDataOnlyAec passes and UpdateDataOnlyVad is refused.
         p.aec_created = true;
         p.vad_created = true;
       },
       "UpdateDataAecVad", true},
      {"StartAec", [](Policy& p) { p.aec_created = true; }, "StartAecEngine", true},
      {"StopVadWithout", [](Policy&) {}, "StopVadEngine", false},
      {"VadStartListening", Running, "TriggerVadStart", true},
      {"VadStartThinking",
       [](Policy& p) {
         // A voice start is accepted while listening, as the row above shows, but not while
         // thinking when voice interruption is off.
         Running(p);
         p.dialog_state = kDialogThinking;
         p.enable_voice_interrupt = false;
       },
       "TriggerVadStart", false},
      {"VadStartManually", Running, "TriggerVadStartManually", false},
      {"Unknown", Running, "SendDataToKwsAwake", false},
  };
  for (const OpCase& c : cases) {
    SCOPED_TRACE(c.label);
    Make("duplex");
    c.setup(*policy_);
    EXPECT_EQ(policy_->CheckOperation(c.name), c.allowed);
    TearDown();
  }
}

TEST_F(MultiModalPolicyTest, StartedGivesConnectionFirstAndItsDialogIdToLaterEvents) {
  Make("duplex");
  // One Started message produces two host events. The service sends no separate message for the
  // connection; the policy derives that event and puts it in front of ConversationStarted.
  Service(Voicechat("Started", R"(,"dialogId":"dlg-77")"));
  EXPECT_EQ(Types(2),
            (std::vector<int>{ConvEvent::kConnectionConnected, ConvEvent::kConversationStarted}));
  EXPECT_EQ(engine_->config.GetDialogId(), "dlg-77");
  EXPECT_EQ(policy_->connection_state.load(), 1);
  EXPECT_EQ(policy_->session_state.load(), kStateConversationStarted);
  EXPECT_TRUE(policy_->enable_voice_interrupt.load()) << "duplex keeps voice interruption";

  // Completed: the disconnection first.
  host_.Clear();
  // The mirror of Started: one Stopped message gives two events and clears connection_state.
  Service(Voicechat("Stopped"));
  EXPECT_EQ(Types(2), (std::vector<int>{ConvEvent::kConnectionDisconnected,
                                        ConvEvent::kConversationCompleted}));
  EXPECT_EQ(policy_->connection_state.load(), 0);
}

// The service's Stopped (the protocol's thread) and the teardown (the
// engine's) can end one connection at the same moment: the host hears of the
// end once, the disconnection first. A marker event sent after both shows
// that nothing more is queued behind them.
TEST_F(MultiModalPolicyTest, StoppedAndTeardownTogetherEndTheConnectionOnce) {
  enum class Order { kTeardownFirst, kStoppedFirst, kTogether };
  struct Case {
    const char* label;
    Order order;
    // One round is enough for a fixed order. The race gets 100, because a single round may well
    // run the two calls one after the other.
    int rounds;
  };
  const Case cases[] = {{"teardown, then Stopped", Order::kTeardownFirst, 1},
                        {"Stopped, then teardown", Order::kStoppedFirst, 1},
                        {"both at once", Order::kTogether, 100}};
  // The marker has to come third. If both paths reported the end, a second disconnection or
  // completion would take its place and the comparison would fail.
  const std::vector<int> once{ConvEvent::kConnectionDisconnected, ConvEvent::kConversationCompleted,
                              ConvEvent::kOtherMessage};
  logsdk::Log::SetLevel(logsdk::Log::kWarning);
  for (const Case& c : cases) {
    for (int round = 0; round < c.rounds; ++round) {
      SCOPED_TRACE(std::string(c.label) + ", round " + std::to_string(round));
      Make("duplex");
      // Make sets the level back to verbose, so it has to be changed again after each call.
      logsdk::Log::SetLevel(logsdk::Log::kWarning);
      Service(Voicechat("Started"));
      // Both events of Started must have arrived before the recorder is cleared. A late one would
      // land behind the Clear and be taken for part of the ending.
      ASSERT_EQ(Types(2).size(), 2u);
      host_.Clear();
      policy_->session_state = kStateConversationStopping;
      auto teardown = [this] {
        EasyMessage destroy(MSG_POLICY_CMD_DESTROY);
        policy_->HandlePolicyCmdDestroy(destroy);
      };
      auto stopped = [this] { Service(Voicechat("Stopped")); };
      if (c.order == Order::kTeardownFirst) {
        teardown();
        stopped();
      } else if (c.order == Order::kStoppedFirst) {
        stopped();
        teardown();
      } else {
        // The second thread spins on this flag, so that its start-up time is over before either
        // call begins and the two have a real chance to overlap.
        std::atomic<bool> go{false};
        std::thread other([&] {
          while (!go.load()) {
          }
          teardown();
        });
        go = true;
        stopped();
        // The join comes before the marker is triggered. Both paths have then queued what they had
        // to say, and the marker is sure to be queued last.
        other.join();
      }
      ConvEvent marker(ConvEvent::kOtherMessage);
      policy_->Trigger(&marker, nullptr, 0);
      const std::vector<int> seen = Types(once.size());
      EXPECT_EQ(seen, once);
      TearDown();
      // The break leaves just the rounds of this case, after its TearDown, so one lost race isn't
      // reported up to 100 times and the other cases still run.
      if (seen != once) break;
    }
  }
}

// A conversation the host was told of ends with one completion at the
// teardown, also when the service failed it or closed it first; one that
// never started gets none. The calls that act on it are refused once its
// end was told. A marker sent after the teardown shows nothing more is
// queued.
TEST_F(MultiModalPolicyTest, TeardownCompletesEachStartedConversationOnce) {
  // The terminate flag in the payload makes this failure end the connection, which is why a
  // disconnection is expected in front of ConversationFailed.
  const std::string failure = Voicechat("TaskFailed", "", R"({"error_code":44,"terminate":true})");
  struct Case {
    const char* label;
    std::vector<std::string> service;
    std::vector<int> told;  // after the service's messages, the teardown and the marker
  };
  // In the first row the completion can come from the teardown alone, since the failure reports
  // none. In the second, Stopped has already reported it and the teardown must add nothing. In the
  // third the host never heard of a start, so it hears of no completion either.
  const Case cases[] = {
      {"failure after Started",
       {Voicechat("Started"), failure},
       {ConvEvent::kConnectionConnected, ConvEvent::kConversationStarted,
        ConvEvent::kConnectionDisconnected, ConvEvent::kConversationFailed,
        ConvEvent::kConversationCompleted, ConvEvent::kOtherMessage}},
      {"Stopped after Started",
       {Voicechat("Started"), Voicechat("Stopped")},
       {ConvEvent::kConnectionConnected, ConvEvent::kConversationStarted,
        ConvEvent::kConnectionDisconnected, ConvEvent::kConversationCompleted,
        ConvEvent::kOtherMessage}},
      {"failure before Started",
       {failure},
       {ConvEvent::kConnectionDisconnected, ConvEvent::kConversationFailed,
        ConvEvent::kOtherMessage}},
  };
  logsdk::Log::SetLevel(logsdk::Log::kWarning);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    Make("duplex");
    logsdk::Log::SetLevel(logsdk::Log::kWarning);
    // A conversation that hasn't connected yet doesn't count as ended. It takes a Stopped or a
    // terminating failure to change the answer.
    EXPECT_FALSE(policy_->ConnectionEnded());
    for (const std::string& text : c.service) Service(text);
    EXPECT_TRUE(policy_->ConnectionEnded());
    // These go through the engine, not the policy's gate, so they check what a host calling after
    // the end gets back.
    EXPECT_EQ(engine_->GetResponse(Voicechat("DialogStateChanged").c_str()), kNotInitialized);
    EXPECT_EQ(engine_->SetAction(kStopHumanSpeech, nullptr, 0), kNotInitialized);
    EasyMessage destroy(MSG_POLICY_CMD_DESTROY);
    policy_->HandlePolicyCmdDestroy(destroy);
    ConvEvent marker(ConvEvent::kOtherMessage);
    policy_->Trigger(&marker, nullptr, 0);
    // The recorder isn't cleared after Make, so the expected list begins with the events of
    // Started, where there was one, and ends with the marker.
    EXPECT_EQ(Types(c.told.size()), c.told);
    TearDown();
  }
}

// The ids a later event carries come from the configuration.
TEST_F(MultiModalPolicyTest, LaterEventsCarryTheConfiguredDialogId) {
  Make("duplex");
  Service(Voicechat("Started", R"(,"dialogId":"dlg-5")"));
  // The two events of Started must be delivered before the callback is exchanged below. Otherwise
  // one of them could reach the new callback and fill in the ids that the test means to read from
  // SpeechContent.
  host_.Wait(2);
  struct Seen {
    std::mutex mutex;
    std::condition_variable cv;
    std::string dialog;
    std::string session;
  };
  // The callback is a lambda without captures, so it can reach this state only because it is
  // static. Being static, it also keeps its values when the test is repeated in one process, so
  // the strings are cleared before use.
  static Seen seen;
  {
    std::lock_guard<std::mutex> lock(seen.mutex);
    seen.dialog.clear();
    seen.session.clear();
  }
  engine_->event_callback = [](ConvEvent* e, void*) {
    std::lock_guard<std::mutex> lock(seen.mutex);
    seen.dialog = e->GetDialogId();
    seen.session = e->GetSessionId();
    seen.cv.notify_all();
  };
  // The message brings its own dialog id, "other". The host must still see "dlg-5", the id stored
  // in the configuration at Started.
  Service(Voicechat("SpeechContent", R"(,"dialog_id":"other")", R"({"text":"hi"})"));
  std::unique_lock<std::mutex> lock(seen.mutex);
  // The predicate handles a callback that ran before the wait began as well as a spurious wake-up.
  // The wait is bounded, so a lost event fails the test instead of hanging it.
  ASSERT_TRUE(seen.cv.wait_for(lock, std::chrono::seconds(3), [] { return !seen.dialog.empty(); }));
  EXPECT_EQ(seen.dialog, "dlg-5");
  EXPECT_EQ(seen.session, "dlg-5");
}

TEST_F(MultiModalPolicyTest, RtcMessagesReachTheHostWhateverTheState) {
  Make("duplex");
  policy_->session_state = kStateSentenceBegin;
  // A DataOutputCompleted is ignored in SentenceBegin; a command is not.
  Service(Voicechat("RespondingEnded"));
  Service(R"({"header":{"namespace":"VoiceChat","name":"SendSpeech","task_id":"t1"},)"
          R"("payload":{}})");
  // RespondingEnded was sent first. Had it been delivered, it would be the first event here
  // instead of the command.
  const std::vector<HostEvent> seen = host_.Wait(1);
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].type, ConvEvent::kRTCMessage);
  EXPECT_EQ(policy_->session_state.load(), kStateSentenceBegin);
  EXPECT_TRUE(logs_.Contains("ignore event"));
}

TEST_F(MultiModalPolicyTest, PushToTalkHoldsListeningBackAsIdle) {
  struct Case {
    const char* mode;
    int host_state;
    int policy_state;
  };
  for (const Case& c : {Case{"push_to_talk", kDialogIdle, kDialogIdle},
                        Case{"duplex", kDialogListening, kDialogListening}}) {
    SCOPED_TRACE(c.mode);
    Make(c.mode);
    AudioProcessHandler& rings = *engine_->audio_handler;
    // The rings are filled beforehand, so that a fill level of 0 afterwards shows a real clearing
    // and not a ring that was empty from the start.
    const std::vector<uint8_t> block(640, 7);
    rings.mic_transfer.Write(block.data(), 640, 1);
    rings.orv.Write(block.data(), 640);
    Service(DialogState("Listening"));
    const std::vector<HostEvent> seen = host_.Wait(1);
    ASSERT_EQ(seen.size(), 1u);
    // The delivered text is parsed again, which checks the state the host would read, not the one
    // the policy keeps.
    ConvEvent delivered(seen[0].text);
    EXPECT_EQ(delivered.GetDialogStateChanged(), c.host_state);
    EXPECT_EQ(policy_->dialog_state.load(), c.policy_state);
    if (c.policy_state == kDialogIdle) {
      // The host and dialog_state both see Idle, but the real Listening event is kept here. The
      // microphone and uplink rings are emptied at the same time.
      EXPECT_EQ(policy_->last_dialog_event.GetDialogStateChanged(), kDialogListening);
      EXPECT_EQ(rings.mic_transfer.GetFilledSize(), 0);
      EXPECT_EQ(rings.orv.GetFilledSize(), 0);
    } else {
      EXPECT_GT(rings.orv.GetFilledSize(), 0) << "duplex leaves the uplink ring";
    }
    TearDown();
  }
}

TEST_F(MultiModalPolicyTest, InitializedChangesFormatAndVoiceInterruption) {
  Make("");
  // The test lets the service choose the mode through Initialized, so the configuration must not
  // already hold a choice made by the user.
  ASSERT_FALSE(engine_->config.IsModeSetByUser());
  auto initialized = [this](const std::string& payload) {
    ConvEvent event =
        EventWithText(ConvEvent::kConversationInitialized,
                      R"({"header":{"name":"Initialized"},"payload":)" + payload + "}");
    Policy::OnProtocolEvent(&event, engine_.get());
  };
  // Seeds an empty object, so that the format and sample rate written into these attributes can be
  // read back below, beside the configuration's own fields.
  engine_->config.orv_config.SetExtendParams("dialog_attributes", Json::Value(Json::objectValue));
  initialized(R"({"outbound_format":"opus","outbound_sample_rate":24000,"mode":"tap2talk"})");
  // A reference, so the checks after the later events read the current values. The attributes are
  // copied and show the state after the first event alone.
  const OrvConfig& orv = engine_->config.orv_config;
  EXPECT_EQ(orv.GetOutboundFormat(), "opus");
  EXPECT_EQ(orv.GetOutboundSampleRate(), 24000);
  const Json::Value attributes = orv.GetExtendParams("dialog_attributes");
  EXPECT_EQ(attributes["outbound_format"].asString(), "opus");
  EXPECT_EQ(attributes["outbound_sample_rate"].asInt(), 24000);
  EXPECT_FALSE(policy_->enable_voice_interrupt.load()) << "the server chose tap2talk";
  EXPECT_TRUE(logs_.Contains("reset all about outbound_format and outbound_sample_rate"));
  EXPECT_FALSE(logs_.Contains("audio decoder recreate")) << "no codec on this chain";

  // A malformed one changes nothing; "duplex" turns interruption back on.
  initialized(R"({"outbound_format":7,"outbound_sample_rate":"x"})");
  // The format came as a number and the sample rate as a string. Both have the wrong type, so the
  // values from the first event must survive.
  EXPECT_EQ(orv.GetOutboundFormat(), "opus");
  EXPECT_EQ(orv.GetOutboundSampleRate(), 24000);
  initialized(R"({"mode":"duplex"})");
  EXPECT_TRUE(policy_->enable_voice_interrupt.load());
  // The malformed event reaches the host too, which makes three. Waiting for them before the Clear
  // keeps a late one from being taken for the audio event.
  ASSERT_EQ(host_.Wait(3).size(), 3u);

  // Binary audio reaches the host byte for byte, opus or not.
  host_.Clear();
  std::vector<uint8_t> bytes(333);
  // The cast wraps at 256, so the pattern isn't a plain ramp: index 36 gives 252 and index 37
  // gives 3. The odd length of 333 isn't a whole number of 16-bit samples either, so rounding to
  // samples would show in the count.
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<uint8_t>(i * 7);
  ConvEvent audio(std::vector<uint8_t>(bytes), "", "");
  Policy::OnProtocolEvent(&audio, engine_.get());
  const std::vector<HostEvent> seen = host_.Wait(1);
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].type, ConvEvent::kBinary);
  EXPECT_EQ(seen[0].bytes, 333);
}

TEST_F(MultiModalPolicyTest, SentenceEndStopsTheUplinkButKeepsTheEncodedRing) {
  Make("duplex");
  // These three fields describe an open turn with audio on its way to the service. SpeechEnded has
  // to close it by clearing both flags.
  policy_->session_state = kStateSentenceBegin;
  policy_->vad_started = true;
  policy_->orv_sending = true;
  AudioProcessHandler& rings = *engine_->audio_handler;
  const std::vector<uint8_t> block(320, 9);
  rings.asr.Write(block.data(), 320);
  rings.orv.Write(block.data(), 320);
  rings.orv_encoded.Write(block.data(), 320);
  Service(Voicechat("SpeechEnded"));
  EXPECT_EQ(rings.asr.GetFilledSize(), 0);
  EXPECT_EQ(rings.orv.GetFilledSize(), 0);
  // The three rings were filled alike with 320 bytes. Emptying them all together at the sentence
  // end would pass the two checks above and fail here.
  EXPECT_EQ(rings.orv_encoded.GetFilledSize(), 320);
  EXPECT_FALSE(policy_->vad_started.load());
  EXPECT_FALSE(policy_->orv_sending.load());
  EXPECT_EQ(Types(1), std::vector<int>{ConvEvent::kSentenceEnd});
}

TEST_F(MultiModalPolicyTest, TerminatingFailureWhileStoppingKeepsStopping) {
  Make("duplex");
  policy_->session_state = kStateConversationStopping;
  policy_->connection_state = 1;
  Service(R"({"header":{"namespace":"VoiceChat","name":"TaskFailed","status":44,)"
          R"("status_text":"boom"},"payload":{"terminate":true}})");
  const std::vector<int> types = Types(2);
  ASSERT_GE(types.size(), 2u);
  EXPECT_EQ(types[0], ConvEvent::kConnectionDisconnected);
  EXPECT_EQ(types[1], ConvEvent::kConversationFailed);
  // The failure must not overwrite a stop that is already under way. It is recorded in
  // connection_failed instead, and the host still gets both events.
  EXPECT_EQ(policy_->session_state.load(), kStateConversationStopping);
  EXPECT_TRUE(policy_->connection_failed.load());
}

TEST_F(MultiModalPolicyTest, DispatchAnswersOnlyItsCodes) {
  Make("duplex");
  // None of these codes is dispatched by this policy, so each must end in the warning that names
  // it.
  for (int code : {8, 9, 17, 25, 29}) {
    logs_.Clear();
    EasyMessage message(code);
    policy_->HandleMessage(message);
    EXPECT_TRUE(logs_.Contains("occur unknown msg[" + std::to_string(code) + "]")) << code;
  }
  // Without a connection the protocol refuses the speech request.
  EasyMessage speech(MSG_POLICY_CMD_SEND_HUMAN_SPEECH);
  policy_->HandleMessage(speech);
  // HandleMessage gives its caller no result here. What the handler returned is read from
  // command_result.
  EXPECT_EQ(policy_->command_result.load(), 51);
}

TEST_F(MultiModalPolicyTest, GetResponseFromUserNeedsATextAndHandsItToTheProtocol) {
  Make("duplex");
  EasyMessage empty(26);
  EXPECT_EQ(policy_->GetResponseFromUser(empty), kNullPointer);
  const char* text = R"({"header":{"namespace":"VoiceChat","name":"Started","dialog_id":"d-3"},)"
                     R"("payload":{}})";
  EasyMessage message(26);
  // The callee takes the text over and sets obj to null, so it needs a heap copy. A string literal
  // could not be handed over like this.
  message.obj = strdup(text);
  EXPECT_EQ(policy_->GetResponseFromUser(message), 0);
  EXPECT_EQ(message.obj, nullptr) << "the text was taken over";
  // The host's text takes the same path as a message from the service: Started gives the same two
  // events and stores its dialog id. The key is spelled dialog_id here and dialogId in other
  // tests, and both are understood.
  EXPECT_EQ(Types(2),
            (std::vector<int>{ConvEvent::kConnectionConnected, ConvEvent::kConversationStarted}));
  EXPECT_EQ(engine_->config.GetDialogId(), "d-3");
}

TEST_F(MultiModalPolicyTest, PushToTalkSpeechOpensTheTurnAndTellsTheHost) {
  Make("push_to_talk");
  policy_->connection_state = 1;  // the protocol refuses while unconnected
  ASSERT_EQ(engine_->protocol.Start(engine_->config.orv_config, kModePushToTalk), 0);
  // Starting the protocol causes a host event of its own. It is waited for and cleared, so that
  // the two types compared below belong to the speech call.
  host_.Wait(1);
  host_.Clear();
  EasyMessage speech(MSG_POLICY_CMD_SEND_HUMAN_SPEECH);
  EXPECT_EQ(policy_->SendHumanSpeech(speech), 0);
  EXPECT_TRUE(policy_->vad_started.load());
  EXPECT_TRUE(policy_->orv_sending.load());
  EXPECT_EQ(policy_->session_state.load(), kStateSentenceBegin);
  // The outgoing command is reported first and the beginning of the sentence second. No service
  // answer is involved; the policy opens the turn by itself.
  const std::vector<int> types = Types(2);
  EXPECT_EQ(types, (std::vector<int>{ConvEvent::kRTCMessage, ConvEvent::kSentenceBegin}));
  EasyMessage stop(MSG_POLICY_CMD_STOP_HUMAN_SPEECH);
  EXPECT_EQ(policy_->StopHumanSpeech(stop), 0);
  EXPECT_FALSE(policy_->vad_started.load());
  EXPECT_FALSE(policy_->orv_sending.load());
}

// The canceller's audio reaches the host while a service event is being
// handled: that handling may wait for the audio engine's locks (canceller
// ids at Started, a reset at a dialog change), which the audio thread holds
// while it delivers.
TEST_F(MultiModalPolicyTest, UserAudioDoesNotWaitForTheEventChain) {
  Make("duplex", R"("enable_aec_module":false,"channel_select":0)");
  engine_->audio_engine = std::make_shared<AudioEngine>(engine_.get());
  ASSERT_EQ(engine_->audio_engine->Initialize(), 0);
  std::vector<uint8_t> stereo(640);
  for (size_t i = 0; i < stereo.size(); ++i) stereo[i] = static_cast<uint8_t>(i);
  // Declared outside the block on purpose. A future from std::async waits for its task when it is
  // destroyed, so if the assertion inside fails, the mutex is released first and the task can
  // finish. Declared after the lock in the same block, it would wait for a task that might be
  // waiting for that lock.
  std::future<int> pushed;
  {
    // Holding this mutex stands in for a service event that is being handled. The push has to run
    // on another thread, since this one keeps the lock until the result is ready.
    std::lock_guard<std::mutex> busy(policy_->event_mutex);
    pushed = std::async(std::launch::async, [&] {
      return engine_->audio_engine->UpdateAudioData(stereo.data(), 640, 0, nullptr, 0, 0,
                                                    kAudioWorkOnlyAec);
    });
    ASSERT_EQ(pushed.wait_for(std::chrono::seconds(5)), std::future_status::ready);
  }
  EXPECT_EQ(pushed.get(), 0);
  const std::vector<HostEvent> seen = host_.Wait(1);
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].type, ConvEvent::kUserBinary);
  // The 640 bytes hold two interleaved channels, so a single channel is 320 bytes.
  EXPECT_EQ(seen[0].bytes, 320) << "channel 0 of the stereo frame";
  engine_->audio_engine->Uninitialize();
}

// Microphone and reference recordings are named after the dialog in modes
// 1 and 2 and after the task in mode 3; the service's audio is recorded
// between RespondingStarted and RespondingEnded, byte for byte.
TEST_F(MultiModalPolicyTest, RecordingsFollowTheProtocolMode) {
  struct Case {
    int ws_version;
    const char* mic;
    const char* ref;
  };
  // Both ids are set in both rounds, so the file name shows which one was chosen: version 2 takes
  // the dialog id with "si", version 3 the task id with "ti". The recording of the service's audio
  // is named after the task in both.
  for (const Case& c : {Case{2, "ori_mic_si_dlg-1.pcm", "ori_ref_si_dlg-1.pcm"},
                        Case{3, "ori_mic_ti_task-1.pcm", "ori_ref_ti_task-1.pcm"}}) {
    SCOPED_TRACE(c.ws_version);
    TempDir dir;
    Make("duplex", R"("save_wav":true,"debug_path":")" + dir.path() + "\"", c.ws_version);
    engine_->config.SetDialogId("dlg-1");
    engine_->config.orv_config.SetTaskId("task-1");
    EXPECT_EQ(policy_->OpenDebugRecording(), 0);
    EXPECT_TRUE(policy_->ori_mic_file.IsOpen());
    EXPECT_TRUE(policy_->ori_ref_file.IsOpen());
    policy_->ori_mic_file.Write("mic", 3);
    // Closed before it is read, so that buffered data is in the file by then.
    policy_->ori_mic_file.Close();
    EXPECT_EQ(ReadFile(dir.File(c.mic)), "mic");
    ConvEvent started(ConvEvent::kDataOutputStarted);
    // The recorder is driven directly for the start and the end, while the audio between them goes
    // through the normal event path. That shows that OnProtocolEvent itself writes to the open
    // file.
    policy_->RecordServerAudio(&started);
    ASSERT_TRUE(policy_->recv_file.IsOpen());
    const std::vector<uint8_t> bytes = {1, 2, 3, 4, 5};
    ConvEvent audio(std::vector<uint8_t>(bytes), "", "");
    Policy::OnProtocolEvent(&audio, engine_.get());
    ConvEvent completed(ConvEvent::kDataOutputCompleted);
    policy_->RecordServerAudio(&completed);
    EXPECT_FALSE(policy_->recv_file.IsOpen());
    EXPECT_EQ(ReadFile(dir.File("recv_task-1.pcm")), std::string("\x01\x02\x03\x04\x05"));
    policy_->ori_ref_file.Close();
    EXPECT_EQ(ReadFile(dir.File(c.ref)), "");
    TearDown();
  }
}

// A sentence end drops the frames still queued for the audio handler: a
// poster waiting for one is answered then, not when its 2 s run out (63).
TEST_F(MultiModalPolicyTest, SentenceEndAnswersAPosterWaitingForTheAudioHandler) {
  Make("duplex");
  engine_->audio_looper = std::make_shared<EasyLooper>();  // no thread runs it
  std::vector<uint8_t> audio(640, 1);
  // The push blocks until the audio handler answers, so it runs on its own thread and leaves this
  // one free to send the sentence end.
  std::future<int> poster = std::async(std::launch::async, [&] {
    EasyMessage push(MSG_POLICY_CMD_PUSH_DATA);
    push.obj = audio.data();
    push.size = 640;
    return policy_->HandlePolicyCmdPushData(push);
  });
  // Until the poster returns: its frame is queued some time after it starts.
  do {
    // One SpeechEnded might come before the frame is queued and find nothing to drop, so it is
    // repeated every 10 ms. The session state is set again each time, so that every attempt meets
    // an open sentence.
    policy_->session_state = kStateSentenceBegin;
    Service(Voicechat("SpeechEnded"));
  } while (poster.wait_for(std::chrono::milliseconds(10)) != std::future_status::ready);
  // The dropped frame counts as answered, with 0. A poster that had run into its limit would
  // return the time-out code and write the line checked below.
  EXPECT_EQ(poster.get(), 0) << "the poster waited out its bound";
  EXPECT_FALSE(logs_.Contains("wait MSG_AUDIO_CMD_UPDATE_AUDIO timeout with"));
  engine_->audio_looper.reset();
}

// The audio handler that never answers: the push reports its time-out.
TEST_F(MultiModalPolicyTest, PushDataReturnsTheAudioUpdatesTimeout) {
  Make("duplex");
  engine_->audio_looper = std::make_shared<EasyLooper>();  // no thread runs it
  std::vector<uint8_t> audio(640, 1);
  EasyMessage push(MSG_POLICY_CMD_PUSH_DATA);
  push.obj = audio.data();
  push.size = 640;
  // The same set-up as in the test above but without a sentence end, so nothing drops the frame
  // and the call blocks for its full limit.
  EXPECT_EQ(policy_->HandlePolicyCmdPushData(push), kWaitTimeout);
  EasyMessage empty(MSG_POLICY_CMD_PUSH_DATA);
  // A push without data is answered with 0 and a log line. It doesn't reach the waiting part, so
  // it returns at once even though no thread serves the looper.
  EXPECT_EQ(policy_->HandlePolicyCmdPushData(empty), 0);
  EXPECT_TRUE(logs_.Contains("push emtpy data!!!"));
  // The wait is over but the frame may still be queued, so messages for the handler are removed
  // before the looper is dropped.
  engine_->audio_looper->RemoveMessages(engine_->audio_handler, -1);
  engine_->audio_looper.reset();
}

// This policy's own lines, and the shared ones it writes (dispatch, state
// updates, the player wait, the trigger trace), carry no handle; only the
// lines that show one do.
TEST_F(MultiModalPolicyTest, LinesCarryNoHandleButWhereTheyShowOne) {
  const char* kModule = "MultiModalDuplexPolicy";
  Make("duplex");
  // Whole lines are compared, so a handle printed in front of the text would make this fail.
  EXPECT_EQ(LinesWith(logs_, kModule, kLogDebug, "init "),
            std::vector<std::string>{"init interaction protocol"});
  EXPECT_FALSE(logs_.Contains("init ORV audio conversation"));

  struct DispatchCase {
    int32_t code;
    std::vector<std::string> debug;  // the dispatch lines, in order
    std::vector<std::string> warn;
  };
  // A handled code writes one line before and one after its handler. An unknown one writes just
  // the warning, without the pair.
  const DispatchCase dispatches[] = {
      {MSG_POLICY_CMD_HUMAN_LISTENING_STARTED,
       {"HandleMessage[CONVERSATION POLICY HUMAN LISTENING STARTED]",
        "HandleMessage[CONVERSATION POLICY HUMAN LISTENING STARTED] done"},
       {}},
      {MSG_POLICY_CMD_CANCEL_HUMAN_SPEECH, {}, {"occur unknown msg[25]"}},
  };
  for (const DispatchCase& c : dispatches) {
    SCOPED_TRACE(c.code);
    logs_.Clear();
    EasyMessage message(c.code);
    policy_->HandleMessage(message);
    EXPECT_EQ(LinesWith(logs_, kModule, kLogDebug, "HandleMessage["), c.debug);
    EXPECT_EQ(LinesWith(logs_, kModule, kLogWarn, "occur unknown msg"), c.warn);
  }

  logs_.Clear();
  Service(Voicechat("Started", R"(,"dialogId":"dlg-1")"));
  Types(2);
  EXPECT_EQ(LinesWith(logs_, kModule, kLogDebug, "connection"),
            std::vector<std::string>{"connection ..."});
  const std::vector<std::string> storing =
      LinesWith(logs_, kModule, kLogVerbose, "Storing conv_session_state");
  ASSERT_EQ(storing.size(), 1u);
  // rfind with position 0 is a prefix test: it gives 0 only if the line begins with this text. The
  // states that follow vary, so the full line isn't compared.
  EXPECT_EQ(storing[0].rfind("Storing conv_session_state from ", 0), 0u) << storing[0];
  const std::vector<std::string> traces = LinesWith(logs_, kModule, kLogVerbose, "Trigger ");
  ASSERT_FALSE(traces.empty());
  for (const std::string& line : traces) EXPECT_EQ(line.rfind("Trigger ", 0), 0u) << line;

  Service(DialogState("Listening"));
  Types(1);
  const std::vector<std::string> skip =
      LinesWith(logs_, kModule, kLogVerbose, "Skip waiting kPlayerStopped");
  // The prefix check shows that no handle stands in front. The search for the player state then
  // confirms that the rest of the line is there too.
  ASSERT_EQ(skip.size(), 1u);
  EXPECT_EQ(skip[0].rfind("Skip waiting kPlayerStopped, new dialog state(", 0), 0u) << skip[0];
  EXPECT_NE(skip[0].find(", player state("), std::string::npos) << skip[0];

  Service(Voicechat("Stopped"));
  Types(2);
  EXPECT_EQ(LinesWith(logs_, kModule, kLogDebug, "disconnection"),
            std::vector<std::string>{"disconnection ..."});
  // Nothing written under the framework's own tag for this policy.
  for (int priority = kLogVerbose; priority <= kLogError; ++priority) {
    for (const std::string& line : LinesOf(logs_, "ConvPolicy", priority)) {
      ADD_FAILURE() << "ConvPolicy: " << line;
    }
    for (const std::string& line : LinesOf(logs_, kModule, priority)) {
      // A line that begins with a bracket shows a handle, and the trigger event trace is the one
      // kind allowed to do so. Other lines pass this loop unchecked.
      if (line.rfind("[", 0) == 0) {
        EXPECT_NE(line.find("] trigger event:"), std::string::npos) << line;
      }
    }
  }
}

}  // namespace
}  // namespace testing
}  // namespace redezur
