// How service events move a policy's session and connection states, its
// identifiers and its outbound format; the state names; the player wait.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "engine/policy/modes/mix_duplex_policy.h"
#include "engine/policy/modes/tap_to_talk_policy.h"
#include "testing/base/python_json.h"
#include "testing/engine/engine_doubles.h"
#include "testing/engine/ws_policy_fixture.h"

namespace redezur {
namespace testing {
namespace {

using Type = ConvEvent::ConvEventType;

// Adds one setter that writes the starting outbound format and rate straight into the config. The
// tests call it after Make and before Start, so a later server event is compared with known values
// such as pcm at 24000.
class OutboundTest : public WsPolicyTest {
 protected:
  void SetOutbound(const std::string& format, int rate) {
    config().orv_config.SetOutboundFormat(format);
    config().orv_config.SetOutboundSampleRate(rate);
  }
};

TEST_F(WsPolicyTest, StateNamesNameTheCurrentValueAndWarnOutsideTheirTables) {
  Make(Tap2TalkProcessPolicy::kWsRow, "");
  // Each field gets a value different from the explicit arguments used below, so an answer to -1
  // can only have come from the field itself.
  policy().session_state = kStateSentenceEnd;
  policy().dialog_state = 3;
  policy().sub_speech_state = kSpeechKwsAwakeNew;
  // An argument of -1 asks for the name of the field's current value, while any other argument is
  // looked up as given: 13 yields kStateDataOutputCompleted although session_state still holds
  // kStateSentenceEnd.
  EXPECT_EQ(policy().GetSessionStateString(-1), "kStateSentenceEnd");
  EXPECT_EQ(policy().GetSessionStateString(13), "kStateDataOutputCompleted");
  EXPECT_EQ(policy().GetDialogStateString(-1), "Thinking");
  EXPECT_EQ(policy().GetSubSpeechStateString(-1), "SpeechKwsAwakeNew");
  EXPECT_EQ(policy().GetSpeechStateString(4), "SpeechRecognition");
  // This has to come before the lookups below, because they write the very warning whose absence
  // is checked here.
  EXPECT_FALSE(logs_.Contains("get invalid"));

  // The numbers from here on sit one past the last name: 13, 3 and 4 are still named above, so 14,
  // 4 and 5 are the first to give "Unknown" and a warning. The sub-speech getter warns with the
  // same "speech state" wording.
  EXPECT_EQ(policy().GetSessionStateString(14), "Unknown");
  EXPECT_TRUE(logs_.Contains("get invalid session state:14"));
  EXPECT_EQ(policy().GetDialogStateString(4), "Unknown");
  EXPECT_TRUE(logs_.Contains("get invalid dialog state:4"));
  EXPECT_EQ(policy().GetSubSpeechStateString(5), "Unknown");
  EXPECT_TRUE(logs_.Contains("get invalid speech state:5"));
}

TEST_F(WsPolicyTest, OnlyDataOutputCompletedDuringSentenceBeginIsIgnored) {
  Make(MixDuplexProcessPolicy::kWsRow, "");
  // Walks the session states from 0 up to kStateDataOutputCompleted, the highest named one,
  // against four event types. Just one pairing is expected to be ignored. The state is handed over
  // as an argument, so the policy's own session_state plays no part in the loop.
  for (int state = 0; state <= kStateDataOutputCompleted; ++state) {
    for (Type type : {ConvEvent::kDataOutputCompleted, ConvEvent::kDataOutputStarted,
                      ConvEvent::kSentenceEnd, ConvEvent::kBinary}) {
      ConvEvent event(type);
      const bool expected = state == kStateSentenceBegin && type == ConvEvent::kDataOutputCompleted;
      EXPECT_EQ(policy().ShouldIgnoreEvent(&event, state), expected) << state << " " << type;
    }
  }
  EXPECT_TRUE(
      logs_.Contains("ignore event DataOutputCompleted. Old session state is "
                     "kStateSentenceBegin."));

  // Through the whole handling: the state stays and the host sees nothing.
  Start();
  // Set after Start, so that this is the state the completed event meets when it goes through
  // Process.
  policy().session_state = kStateSentenceBegin;
  ConvEvent completed(ConvEvent::kDataOutputCompleted);
  policy().Process(&completed);
  // A second event that is not ignored gives the host something to receive. Waiting for one event
  // then also proves the first was dropped: had it been passed on, it would appear in the list or
  // make the count two.
  ConvEvent marker(ConvEvent::kSentenceEnd);
  policy().Process(&marker);
  std::vector<HostEvent> seen = host_.Wait(1);
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].type, ConvEvent::kSentenceEnd);
  // dialog_changes holds the sentence end alone, so the ignored event did not reach the
  // dialog-state handling either.
  EXPECT_TRUE(policy().dialog_changes == std::vector<int>{ConvEvent::kSentenceEnd});
}

// One row of the transition table: the fields up to terminate describe the situation before the
// event, and the rest describe what must hold after it.
struct ConvStateCase {
  // A plain int rather than the enum, so that rows can carry numbers such as 26, 41 and -3, which
  // must end in the idle state with a warning.
  int type;
  int state;  // current and at arrival
  // The dialog state can decide the outcome: a completed data output while the session is stopping
  // leaves the state alone when this is 2, but moves it to kStateDataOutputCompleted when this is
  // 1.
  int dialog;
  // Selects the event constructor that takes a terminate flag. A failed conversation with it drops
  // connection_state to 0, while the same event type without it leaves the 1 in place.
  bool terminate;
  int expected_state;
  int expected_connection;  // connection_state starts at 1
  bool expected_failed;     // connection_failed starts true
  const char* log;          // a line that must appear, or ""
};

// Event type x current state -> session state and connection state.
const ConvStateCase kConvStateCases[] = {
    {ConvEvent::kConversationFailed, kStateConversationStarted, 0, false, kStateConversationFailed,
     1, true, "disconnected with FAILED ..."},
    {ConvEvent::kConversationFailed, kStateSentenceBegin, 0, true, kStateConversationFailed, 0,
     true, "disconnected with FAILED ..."},
    {ConvEvent::kConversationConnected, kStateConversationConnecting, 0, false,
     kStateConversationConnecting, 1, true, ""},
    {ConvEvent::kConversationInitialized, kStateConversationStarting, 0, false,
     kStateConversationStarting, 1, true, ""},
    {ConvEvent::kConversationStarted, kStateConversationStarting, 0, false,
     kStateConversationStarted, 1, false, "connected ..."},
    {ConvEvent::kConversationCompleted, kStateConversationStopping, 0, false,
     kStateConversationStopped, 0, true, "disconnected ..."},
    {ConvEvent::kSentenceBegin, kStateConversationStarted, 1, false, kStateSentenceBegin, 1, true,
     "Storing conv_session_state from kStateConversationStarted to kStateSentenceBegin"},
    {ConvEvent::kSentenceEnd, kStateSentenceBegin, 1, false, kStateSentenceEnd, 1, true, ""},
    {ConvEvent::kDataOutputStarted, kStateSentenceEnd, 3, false, kStateDataOutputStarted, 1, true,
     ""},
    {ConvEvent::kDataOutputStarted, kStateConversationInterrupting, 2, false,
     kStateConversationInterrupting, 1, true, "will skip UpdateConvState."},
    {ConvEvent::kDataOutputCompleted, kStateDataOutputStarted, 2, false, kStateDataOutputCompleted,
     1, true, ""},
    {ConvEvent::kDataOutputCompleted, kStateConversationStopping, 2, false,
     kStateConversationStopping, 1, true, "occurs at the time of interruption"},
    {ConvEvent::kDataOutputCompleted, kStateConversationStopping, 1, false,
     kStateDataOutputCompleted, 1, true, ""},
    {ConvEvent::kBinary, kStateDataOutputStarted, 2, false, kStateDataOutputStarted, 1, true, ""},
    {ConvEvent::kDialogStateChanged, kStateSentenceEnd, 1, false, kStateSentenceEnd, 1, true, ""},
    {ConvEvent::kRequestDenied, kStateDataOutputStarted, 2, false, kStateDataOutputStarted, 1, true,
     ""},
    {ConvEvent::kNetworkStatus, kStateConversationRunning, 0, false, kStateConversationRunning, 1,
     true, ""},
    {ConvEvent::kAvatarStateChanged, kStateSentenceBegin, 0, false, kStateSentenceBegin, 1, true,
     ""},
    {ConvEvent::kSoundLevel, kStateSentenceBegin, 1, false, kStateConversationIdle, 1, true,
     "get invalid ConvEventType:10"},
    {ConvEvent::kConnectionDisconnected, kStateDataOutputStarted, 2, false, kStateConversationIdle,
     1, true, "get invalid ConvEventType:16"},
    {26, kStateConversationStarted, 0, false, kStateConversationIdle, 1, true,
     "get invalid ConvEventType:26"},
    {41, kStateConversationStarted, 0, false, kStateConversationIdle, 1, true,
     "get invalid ConvEventType:41"},
    {-3, kStateConversationStarted, 0, false, kStateConversationIdle, 1, true,
     "get invalid ConvEventType:-3"},
};

TEST_F(WsPolicyTest, EventTypeAndStateGiveTheNewSessionAndConnectionState) {
  Make(Tap2TalkProcessPolicy::kWsRow, "");
  for (const ConvStateCase& c : kConvStateCases) {
    SCOPED_TRACE(std::to_string(c.type) + " in state " + std::to_string(c.state));
    // Without clearing, a line logged for an earlier row could satisfy this row's log check or
    // break its check that nothing was stored.
    logs_.Clear();
    // All rows share one policy, so these four fields are set afresh each time. Starting
    // connection_failed at true makes the one event that clears it, kConversationStarted, stand
    // out.
    policy().session_state = c.state;
    policy().dialog_state = c.dialog;
    policy().connection_state = 1;
    policy().connection_failed = true;
    ConvEvent event = c.terminate ? ConvEvent("not json", "dropped", 44, true, std::string())
                                  : ConvEvent(static_cast<Type>(c.type));
    // The terminating constructor is not given a type, so this confirms it produced the type the
    // row is about before any state is judged.
    ASSERT_EQ(event.GetMsgType(), c.type);
    // Both updates run before the checks, since a row states their combined result. The second one
    // receives the state at arrival as an argument, here equal to the stored one.
    policy().UpdateConnectionState(&event);
    policy().UpdateConvState(&event, c.state);
    EXPECT_EQ(policy().session_state.load(), c.expected_state);
    EXPECT_EQ(policy().connection_state.load(), c.expected_connection);
    EXPECT_EQ(policy().connection_failed.load(), c.expected_failed);
    if (c.log[0] != '\0') {
      EXPECT_TRUE(logs_.Contains(c.log)) << logs_.Text();
    }
    // A state that does not change must not be logged as stored, as with kDataOutputStarted
    // arriving while the session is interrupting.
    if (c.expected_state == c.state) {
      EXPECT_FALSE(logs_.Contains("Storing conv_session_state"));
    }
  }
}

// One started event for a given protocol mode, with the result of UpdateIds and the three
// identifiers the config must hold afterwards. An empty string means that nothing was stored for
// that identifier.
struct IdsCase {
  int mode;
  const char* text;
  bool expected;
  const char* session_id;
  const char* dialog_id;
  const char* task_id;
};

// The mode decides where identifiers are looked for. Mode 1 takes the session id from the header,
// mode 2 takes the task and dialog ids from there, and mode 3 finds the dialog id in the payload
// or its output. An id from the output also becomes the session id, as d-6 shows. A numeric
// dialog_id is passed over in favour of dialogId. A false result does not mean nothing was stored:
// t-7 is kept although no dialog id was found.
const IdsCase kIdsCases[] = {
    {1, R"({"header":{"session_id":"s-1","dialog_id":"d-0"}})", true, "s-1", "", ""},
    {1, R"({"header":{"task_id":"t-1"},"payload":{"dialog_id":"d-1"}})", false, "", "", ""},
    {1, R"({"header":{"session_id":""}})", false, "", "", ""},
    {2, R"({"header":{"task_id":"t-2","dialog_id":"d-2"}})", true, "", "d-2", "t-2"},
    {2, R"({"header":{"dialogId":"d-3"}})", true, "", "d-3", ""},
    {2, R"({"header":{"dialog_id":7,"dialogId":"d-4"}})", true, "", "d-4", ""},
    {3, R"({"header":{"task_id":"t-5"},"payload":{"dialog_id":"d-5"}})", true, "", "d-5", "t-5"},
    {3, R"({"payload":{"output":{"dialog_id":"d-6"}}})", true, "d-6", "d-6", ""},
    {3, R"({"header":{"task_id":"t-7"},"payload":{"output":{}}})", false, "", "", "t-7"},
    {3, "not json", false, "", "", ""},
};

TEST_F(WsPolicyTest, StartedEventStoresTheIdentifiersOfItsProtocolMode) {
  for (const IdsCase& c : kIdsCases) {
    SCOPED_TRACE(std::string(c.text) + " in mode " + std::to_string(c.mode));
    // Every row gets a newly made policy with its own ws_version, so identifiers from the previous
    // row cannot pass for this row's result.
    Make(MixDuplexProcessPolicy::kWsRow, R"("ws_version":)" + std::to_string(c.mode));
    ConvEvent started = EventWithText(ConvEvent::kConversationStarted, c.text);
    EXPECT_EQ(policy().UpdateIds(&started), c.expected);
    EXPECT_EQ(config().GetSessionId(), c.session_id);
    EXPECT_EQ(config().GetDialogId(), c.dialog_id);
    EXPECT_EQ(config().orv_config.GetTaskId(), c.task_id);
    // The same text in another event type must return false, even for rows whose started event
    // succeeded: the type matters as well as the content.
    ConvEvent other = EventWithText(ConvEvent::kSentenceBegin, c.text);
    EXPECT_FALSE(policy().UpdateIds(&other));
    // Called by hand to undo this row's Make before the next one. The framework calls TearDown
    // again after the test body, so it has to tolerate a repeated call.
    TearDown();
  }
}

TEST_F(OutboundTest, SameOutboundFormatAndRateChangeNothing) {
  Make(MixDuplexProcessPolicy::kWsRow, R"("ws_version":2)");
  SetOutbound("pcm", 24000);
  Start();
  ConvEvent initialized =
      EventWithText(ConvEvent::kConversationInitialized,
                    R"({"payload":{"outbound_format":"pcm","outbound_sample_rate":24000}})");
  policy().UpdateOutboundFormat(&initialized);
  // The server's values are logged even when they match the current ones; it is the reset line
  // that must be missing.
  EXPECT_TRUE(logs_.Contains("the outbound format(pcm) and sample_rate(24000) from server."));
  EXPECT_FALSE(logs_.Contains("reset all about outbound_format"));
  // Other control calls may be recorded, so each is searched for the two parameter setters instead
  // of comparing the whole list.
  for (const std::string& call : GetControl().Calls()) {
    EXPECT_EQ(call.find("SetParam"), std::string::npos) << call;
    EXPECT_EQ(call.find("SetExtendParams"), std::string::npos) << call;
  }
}

TEST_F(OutboundTest, NewOutboundRateInModeTwoIsSentAsDialogAttributes) {
  Make(MixDuplexProcessPolicy::kWsRow, R"("ws_version":2)");
  SetOutbound("pcm", 24000);
  Start();
  ConvEvent initialized =
      EventWithText(ConvEvent::kConversationInitialized,
                    R"({"payload":{"outbound_format":"pcm","outbound_sample_rate":16000}})");
  policy().UpdateOutboundFormat(&initialized);
  EXPECT_EQ(config().orv_config.GetOutboundSampleRate(), 16000);
  EXPECT_EQ(config().orv_config.GetOutboundFormat(), "pcm");
  EXPECT_TRUE(logs_.Contains("reset outbound sample rate 16000"));
  // Only the value that differs is reset. The format is pcm on both sides, so just the rate is
  // reported and sent.
  EXPECT_FALSE(logs_.Contains("reset outbound format"));
  EXPECT_TRUE(logs_.Contains("reset all about outbound_format and outbound_sample_rate"));
  std::vector<std::string> calls = GetControl().Calls();
  std::string attributes;
  int set_params = 0;
  for (const std::string& call : calls) {
    // Searching backwards from position 0 can match only at the start, which makes this a prefix
    // test. "SetExtendParams:" does not match it and is handled separately below.
    if (call.rfind("SetParam:", 0) == 0) {
      ++set_params;
      EXPECT_EQ(call, "SetParam:OutboundSampleRate=16000");
    }
    // The prefix "SetExtendParams:" is 16 characters long, so the rest is the JSON that was
    // passed. If there were several such calls, the last would be kept.
    if (call.rfind("SetExtendParams:", 0) == 0) attributes = call.substr(16);
  }
  EXPECT_EQ(set_params, 1);
  std::string rate;
  // The attributes are parsed and one field is picked out, so key order and other fields do not
  // matter. The expected [16000] has no quotes, which shows that the rate is sent as a number.
  ASSERT_TRUE(PythonCompactJson(attributes, "obj = [obj['outbound_sample_rate']]", &rate))
      << attributes;
  EXPECT_EQ(rate, "[16000]");
}

TEST_F(OutboundTest, NewOutboundFormatInModeThreeGoesToTheProtocolOnly) {
  Make(Tap2TalkProcessPolicy::kWsRow, R"("ws_version":3)");
  SetOutbound("pcm", 24000);
  Start();
  // None of these may change anything. The last two already name opus, but the rate is absent or
  // is a string, so the format must stay pcm: both values are needed before either is applied.
  for (const char* text :
       {"not json", R"({"header":{}})", R"({"payload":{"outbound_format":"opus"}})",
        R"({"payload":{"outbound_format":"opus","outbound_sample_rate":"x"}})"}) {
    ConvEvent incomplete = EventWithText(ConvEvent::kConversationInitialized, text);
    policy().UpdateOutboundFormat(&incomplete);
  }
  EXPECT_EQ(config().orv_config.GetOutboundFormat(), "pcm");
  ConvEvent initialized =
      EventWithText(ConvEvent::kConversationInitialized,
                    R"({"payload":{"outbound_format":"opus","outbound_sample_rate":24000}})");
  policy().UpdateOutboundFormat(&initialized);
  EXPECT_EQ(config().orv_config.GetOutboundFormat(), "opus");
  EXPECT_EQ(engine_->decoder.type(), 1);  // re-created for Ogg Opus
  // Comparing the whole list shows that mode 3 sends no extended parameters, that the incomplete
  // events caused no calls, and that the unchanged rate of 24000 is not sent again.
  std::vector<std::string> expected = {"Init", "SetParam:OutboundFormat=opus"};
  EXPECT_EQ(GetControl().Calls(), expected);
}

TEST_F(WsPolicyTest, PlayerWaitIsBoundedAndEndsWhenTheHostReportsTheStop) {
  Make(Tap2TalkProcessPolicy::kWsRow, "");
  // Together with a new dialog state of 1, an interrupted session and a player still running make
  // the call wait instead of returning at once.
  policy().session_state = kStateConversationInterrupting;
  policy().player_state = kPlayerStarted;
  auto start = std::chrono::steady_clock::now();
  policy().WaitPlayerStopped(1);
  auto waited = std::chrono::steady_clock::now() - start;
  // The wait is 800 ms. The lower bound leaves 10 ms for timer rounding, and the upper one is wide
  // so that a slow machine does not fail the test.
  EXPECT_GE(waited, std::chrono::milliseconds(790));
  EXPECT_LT(waited, std::chrono::seconds(5));
  EXPECT_TRUE(logs_.Contains("Waiting kPlayerStopped timeout(800)!"));

  // The first wait logged a timeout, which would otherwise break the check below that the second
  // one did not.
  logs_.Clear();
  // Plays the host: it reports the stop after 50 ms, well inside the 800 ms limit. The state is
  // stored before the notification, so a woken waiter finds it already changed. Holding
  // player_mutex while notifying keeps the signal from slipping between a waiter's check and its
  // sleep when that check is made under the same mutex.
  std::thread host([this] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    policy().player_state = kPlayerStopped;
    std::lock_guard<std::mutex> lock(policy().player_mutex);
    policy().player_stopped_cv.notify_all();
  });
  policy().WaitPlayerStopped(1);
  host.join();
  EXPECT_TRUE(logs_.Contains("Waiting kPlayerStopped done."));
  EXPECT_FALSE(logs_.Contains("timeout"));

  // Each condition that lets the turn start at once.
  struct Skip {
    int new_dialog;
    int session;
    bool enabled;
    bool future;
    int player;
  };
  // Each row departs from the waiting case above in one respect: another new dialog state, a
  // session that is not interrupting, voice interrupt enabled through both flags, or a player that
  // has already stopped.
  for (const Skip& s : {Skip{2, kStateConversationInterrupting, false, false, kPlayerStarted},
                        Skip{1, kStateSentenceEnd, false, false, kPlayerStarted},
                        Skip{1, kStateConversationInterrupting, true, true, kPlayerStarted},
                        Skip{1, kStateConversationInterrupting, false, false, kPlayerStopped}}) {
    logs_.Clear();
    policy().session_state = s.session;
    policy().enable_voice_interrupt = s.enabled;
    policy().enable_voice_interrupt_future = s.future;
    policy().player_state = s.player;
    policy().WaitPlayerStopped(s.new_dialog);
    EXPECT_TRUE(logs_.Contains("Skip waiting kPlayerStopped")) << s.new_dialog << s.session;
    // The search is case-sensitive, so the capital W keeps the "Skip waiting" line from matching
    // here.
    EXPECT_FALSE(logs_.Contains("Waiting kPlayerStopped ..."));
  }
}

}  // namespace
}  // namespace testing
}  // namespace redezur
