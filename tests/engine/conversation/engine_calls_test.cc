// The engine's public calls on a connected conversation: what each returns
// and what reaches the interaction protocol.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "engine/conversation/conv_engine.h"
#include "redezur/conversation.h"
#include "testing/base/log_capture.h"
#include "testing/engine/engine_doubles.h"

namespace redezur {
namespace testing {
namespace {

// Drives a connected conversation through its public calls and checks three things: the returned
// code, the calls recorded by the protocol double, and the logged lines. The fixture installs the
// doubles, connects, and keeps the engine pointer so that tests can read or set policy state
// directly. Most calls run as rows of one table sharing a single conversation, each row followed
// by a waited action before its effects are checked. Separate tests cover muting, voice
// interruption, parameters and trusted keywords, where policy flags or exact recorded strings
// matter.
struct CallCase {
  const char* name;
  std::function<int(Conversation*, ConvEngine*)> run;
  int code;
  const char* protocol_call;  // a call the protocol must have seen; null: none new
  const char* log;            // a line that must be logged; null: none checked
};

bool SawCall(const std::string& prefix) {
  // Held in one local so that begin() and end() belong to the same vector.
  const std::vector<std::string> calls = GetControl().Calls();
  return std::any_of(calls.begin(), calls.end(), [&](const std::string& c) {
    // Prefix match, so "SendCustomMessage:" is found whatever payload follows it. A recorded call
    // shorter than the prefix just compares unequal; position 0 is valid even in an empty string.
    return c.compare(0, prefix.size(), prefix) == 0;
  });
}

class EngineCallsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    InstallDoubles();
    // Before Connect, so whatever connecting records stays visible to a test that does not reset
    // again.
    GetControl().Reset();
    conversation_ = Conversation::CreateConversation(&testing::DiscardEvent, nullptr, nullptr);
    // A fatal failure here skips the test body but still runs TearDown, which then deletes the
    // unconnected conversation.
    ASSERT_EQ(conversation_->Connect(TestConfig().c_str()), 0);
    engine_ = GetControl().engine;
    ASSERT_NE(engine_, nullptr);
  }
  void TearDown() override {
    // Deleted before the Reset, so anything recorded during teardown is not left in the shared
    // control for the next test.
    delete conversation_;
    GetControl().Reset();
  }
  LogCapture logs_;
  Conversation* conversation_ = nullptr;
  ConvEngine* engine_ = nullptr;
};

TEST_F(EngineCallsTest, EachCallAnswersAndForwards) {
  // Valid JSON of 2011 characters: 9 before the text, 2000 of text, 2 after. It is declared
  // outside the table because a row's lambda captures it by reference.
  const std::string long_json = R"({"text":")" + std::string(2000, 'a') + R"("})";
  const CallCase cases[] = {
      {"VoiceTimeout", [](Conversation* c, ConvEngine*) { return c->SetAction(kVoiceTimeout); }, 67,
       nullptr, "invalid ConvAction!"},
      {"ActionOutOfRange",
       [](Conversation* c, ConvEngine*) { return c->SetAction(static_cast<ConvAction>(30)); }, 67,
       nullptr, "get invalid conversation action:30"},
      {"StateTypeOutOfRange",
       [](Conversation* c, ConvEngine*) { return c->GetState(static_cast<StateType>(6)); }, -2,
       nullptr, "invalid StateType!"},
      {"MicStateStartsStopped",
       [](Conversation* c, ConvEngine*) { return c->GetState(kStateTypeMic); }, 1, nullptr,
       nullptr},
      {"AppStateStartsForeground",
       [](Conversation* c, ConvEngine*) { return c->GetState(kStateTypeApp); }, 5, nullptr,
       nullptr},
      // This conversation speaks protocol mode 3, whose commands have no
      // avatar state: refused, not queued (mode 1 sends it, see the e2e test).
      {"RtcTypeIsAnAvatarStateModeThreeCannotSend",
       [](Conversation* c, ConvEngine*) { return c->UpdateMessage(R"({"type":"rtc"})"); }, 361,
       nullptr, "protocol mode 3 has no AvatarStateChanged command: nothing sent."},
      {"UnknownHeaderName",
       [](Conversation* c, ConvEngine*) {
         return c->UpdateMessage(R"({"header":{"name":"Other"}})");
       },
       53, nullptr, "Invalid name of request in UpdateMessage."},
      {"HeaderNameWithCustomType",
       [](Conversation* c, ConvEngine*) {
         // The same unknown name as in the row above, which answers 53; with this type added the
         // message is accepted and forwarded.
         return c->UpdateMessage(R"({"header":{"name":"Other"},"type":"update_custom_message"})");
       },
       0, "SendCustomMessage:", nullptr},
      {"MessageNotJson", [](Conversation* c, ConvEngine*) { return c->UpdateMessage("not json"); },
       53, nullptr, "wrong json format"},
      {"MessageWithoutTypeOrName",
       [](Conversation* c, ConvEngine*) { return c->UpdateMessage("{}"); }, 53, nullptr,
       "illegal json parameters"},
      {"UnsupportedType",
       [](Conversation* c, ConvEngine*) { return c->UpdateMessage(R"({"type":"nope"})"); }, 53,
       nullptr, "unsupported json parameters"},
      {"LocalModulesAreWaitedFor",
       [](Conversation* c, ConvEngine*) {
         return c->UpdateMessage(R"({"type":"update_local_modules"})");
       },
       0, nullptr, nullptr},
      {"OrvParameters",
       [](Conversation* c, ConvEngine*) {
         return c->UpdateMessage(R"({"type":"update_orv_parameters"})");
       },
       0, "SetExtendParams:", nullptr},
      {"ResponseNotJson",
       [](Conversation* c, ConvEngine*) { return c->SendResponseData("{broken"); }, 53, nullptr,
       "wrong json format"},
      {"LongResponse",
       [&long_json](Conversation* c, ConvEngine*) {
         return c->SendResponseData(long_json.c_str());
       },
       0, "RequestToRespond:", nullptr},
      {"ResponseFromHost",
       [](Conversation* c, ConvEngine*) { return c->GetResponse(R"({"payload":1})"); }, 0, nullptr,
       nullptr},
      {"PlayerStarted",
       [](Conversation* c, ConvEngine*) {
         const unsigned char data[4] = {1, 2, 3, 4};
         return c->SetAction(kPlayerStarted, data, sizeof(data));  // data dropped
       },
       0, "SendHumanListeningStarted", nullptr},
      {"PlayerStopped", [](Conversation* c, ConvEngine*) { return c->SetAction(kPlayerStopped); },
       0, "SendHumanListeningEnded", nullptr},
      {"StartSpeechWhileIdle",
       [](Conversation* c, ConvEngine*) { return c->SetAction(kStartHumanSpeech); }, 0,
       "SendHumanSpeech", nullptr},
      {"StartSpeechWhileResponding",
       [](Conversation* c, ConvEngine* e) {
         // Set by hand, as no response is really running. The same action as in the idle row must
         // now become a request to speak instead of SendHumanSpeech.
         e->policy->dialog_state = kDialogResponding;
         const int code = c->SetAction(kStartHumanSpeech);
         // Later rows share this policy, so the state goes back to idle once the call has
         // returned.
         e->policy->dialog_state = kDialogIdle;
         return code;
       },
       0, "SendHumanRequestToSpeak:Push2Talk", nullptr},
      {"InterruptDeniedByTheGate",
       [](Conversation* c, ConvEngine*) {
         GetControl().SetApiOverride("Interrupt", 64);
         const int code = c->Interrupt();
         // Lifted inside the row, before the loop makes its next call on the same conversation.
         GetControl().SetApiOverride("Interrupt", 0);
         return code;
       },
       64, nullptr, "Interrupt denied with state:"},
      {"MonologueOn",
       [](Conversation* c, ConvEngine* e) {
         const int code = c->SetAction(kEnableMonologueMode);
         // Folds two checks into one code: a 0 from SetAction with the flag still off gives -100
         // and fails the row. The mode stays on afterwards, which touches no other row because
         // this one is last.
         return code == 0 && e->policy->monologue ? 0 : -100;
       },
       0, nullptr, nullptr},
  };
  // Rows run in order on one conversation, so those that read a starting state must stay ahead of
  // rows that could change it.
  for (const CallCase& c : cases) {
    // Without clearing calls and logs, a match left by an earlier row could satisfy this one.
    GetControl().Reset();
    logs_.Clear();
    EXPECT_EQ(c.run(conversation_, engine_), c.code) << c.name;
    // A waited action behind whatever was only posted.
    ASSERT_EQ(conversation_->SetAction(kCancelHumanSpeech), 0) << c.name;
    // Looked up only after the waited cancel, when posted work has been handled. The list also
    // holds whatever the cancel itself recorded.
    if (c.protocol_call != nullptr) {
      EXPECT_TRUE(SawCall(c.protocol_call)) << c.name << ": " << c.protocol_call;
    }
    if (c.log != nullptr) {
      EXPECT_TRUE(logs_.Contains(c.log)) << c.name << ": " << c.log;
    }
  }
}

TEST_F(EngineCallsTest, MuteTwiceStopsSpeechOnce) {
  EXPECT_EQ(conversation_->SetAction(kVoiceMute), 0);
  // The repeat answers 0 as well, so only the log line and the call count show that it was treated
  // differently.
  EXPECT_EQ(conversation_->SetAction(kVoiceMute), 0);
  EXPECT_TRUE(logs_.Contains("voice has mute!"));
  const std::vector<std::string> calls = GetControl().Calls();
  // Compares whole strings, unlike SawCall, and counts from the Reset in SetUp.
  EXPECT_EQ(std::count(calls.begin(), calls.end(), "StopHumanSpeech"), 1);
  EXPECT_TRUE(engine_->policy->voice_mute);
  EXPECT_EQ(conversation_->SetAction(kVoiceUnmute), 0);
  EXPECT_FALSE(engine_->policy->voice_mute);
}

TEST_F(EngineCallsTest, VoiceInterruptionChoiceIsIgnoredInPushToTalk) {
  // Success is returned even though the choice is ignored, so the two flags below carry the real
  // check: neither a new value nor a pending change.
  EXPECT_EQ(conversation_->SetAction(kEnableVoiceInterruption), 0);
  EXPECT_FALSE(engine_->policy->enable_voice_interrupt_future);
  EXPECT_FALSE(engine_->policy->voice_interrupt_change_pending);
}

TEST_F(EngineCallsTest, KeywordsListWithoutASpotterIsEmptyAndLaterNamesAreToo) {
  // EXPECT_STREQ tells null from "", so this also pins that the answer is an empty string and not
  // null.
  EXPECT_STREQ(conversation_->GetParameter("keywords_list"), "");
  EXPECT_STREQ(conversation_->GetParameter("no_such_name"), "");
  EXPECT_STRNE(conversation_->GetParameter("version"), "");
}

// KeywordTrusted hands the policy a zero-terminated copy of length + 1
// bytes, also for an empty keyword.
TEST_F(EngineCallsTest, KeywordTrustedCarriesTheTextWithItsZero) {
  struct TrustedCase {
    const char* text;
    size_t length;
    const char* call;
  };
  // The given length decides, not the text's own end: "xiaoyun" with 3 arrives as "xia" in 4
  // bytes. A null pointer with length 0 gives the same as an empty text.
  const TrustedCase cases[] = {
      {"xiaoyun", 7, "HandleKeywordTrusted:8:xiaoyun"},
      {"xiaoyun", 3, "HandleKeywordTrusted:4:xia"},
      {"", 0, "HandleKeywordTrusted:1:"},
      {nullptr, 0, "HandleKeywordTrusted:1:"},
  };
  for (const TrustedCase& c : cases) {
    SCOPED_TRACE(c.call);
    // The last two rows expect the same string, so without this the null row could pass on the
    // empty row's call.
    GetControl().Reset();
    EXPECT_EQ(conversation_->SetAction(kKeywordTrusted,
                                       reinterpret_cast<const unsigned char*>(c.text), c.length),
              0);
    const std::vector<std::string> calls = GetControl().Calls();
    // Searched right after SetAction returns, with no waited action between, so the call must be
    // recorded by then. Size and text must both match exactly.
    EXPECT_NE(std::find(calls.begin(), calls.end(), c.call), calls.end());
  }
}

}  // namespace
}  // namespace testing
}  // namespace redezur
