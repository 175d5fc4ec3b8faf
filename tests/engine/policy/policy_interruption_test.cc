// Interruption replies, task states and the status reports, as the host
// receives them, for each row of the per-policy table.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/policy/modes/cloud_duplex_policy.h"
#include "engine/policy/modes/full_duplex_policy.h"
#include "engine/policy/modes/mix_duplex_policy.h"
#include "engine/policy/modes/mix_kws_duplex_process_policy.h"
#include "engine/policy/modes/push_to_talk_policy.h"
#include "engine/policy/modes/tap_to_talk_once_policy.h"
#include "engine/policy/modes/tap_to_talk_policy.h"
#include "testing/base/python_json.h"
#include "testing/engine/ws_policy_fixture.h"

namespace redezur {
namespace testing {
namespace {

// Each row is one call of HandleInterruptionReply. Type, arrival, dialog, vad_start and held set
// up the event and the policy; the two expected fields are then compared with the event's type and
// the session state. The type is read back from the event itself because the handler rewrites it
// in place, for example from kRequestAccepted to kVoiceRequestAccepted.
struct ReplyCase {
  int type;
  int arrival;  // session state at arrival, also the current one
  int dialog;
  // The session state to which a denied voice request returns if the service is responding and the
  // session still stands at kStateSentenceBegin.
  int vad_start;
  int expected_type;
  int expected_state;
  bool held = false;  // a voice start's turn waits for the answer
};

// Only the second row moves the session state: denied at kStateSentenceBegin with dialog 2, it
// goes back to its vad_start, kStateDataOutputStarted. In the other rows expected_state equals
// arrival, which proves that the reply leaves the state alone.
const ReplyCase kReplyCases[] = {
    // A voice request while the service responds.
    {ConvEvent::kRequestAccepted, kStateSentenceBegin, 2, kStateDataOutputStarted,
     ConvEvent::kVoiceRequestAccepted, kStateSentenceBegin},
    {ConvEvent::kRequestDenied, kStateSentenceBegin, 2, kStateDataOutputStarted,
     ConvEvent::kVoiceRequestDenied, kStateDataOutputStarted},
    // Denied while the output already streams: no roll-back.
    {ConvEvent::kRequestDenied, kStateDataOutputStarted, 2, kStateSentenceEnd,
     ConvEvent::kVoiceRequestDenied, kStateDataOutputStarted},
    {ConvEvent::kRequestDenied, kStateDataOutputCompleted, 2, kStateSentenceEnd,
     ConvEvent::kVoiceRequestDenied, kStateDataOutputCompleted},
    // The answer to the host's own Interrupt.
    {ConvEvent::kRequestAccepted, kStateConversationInterrupting, 2, kStateSentenceEnd,
     ConvEvent::kRequestAccepted, kStateConversationInterrupting},
    {ConvEvent::kRequestDenied, kStateConversationInterrupting, 2, kStateSentenceEnd,
     ConvEvent::kRequestDenied, kStateConversationInterrupting},
    // While the service listens.
    {ConvEvent::kRequestAccepted, kStateSentenceBegin, 1, kStateSentenceEnd,
     ConvEvent::kRequestAccepted, kStateSentenceBegin},
    // The service listened before it answered the voice's request: the
    // acceptance is still the voice's; a denial stays as the service sent it.
    {ConvEvent::kRequestAccepted, kStateSentenceBegin, 1, kStateDataOutputStarted,
     ConvEvent::kVoiceRequestAccepted, kStateSentenceBegin, true},
    {ConvEvent::kRequestDenied, kStateSentenceBegin, 1, kStateDataOutputStarted,
     ConvEvent::kRequestDenied, kStateSentenceBegin, true},
    // Speech flags left from a denied request hold no turn.
    {ConvEvent::kRequestAccepted, kStateDataOutputCompleted, 1, kStateDataOutputStarted,
     ConvEvent::kRequestAccepted, kStateDataOutputCompleted, true},
    {ConvEvent::kDialogStateChanged, kStateSentenceBegin, 2, kStateSentenceEnd,
     ConvEvent::kDialogStateChanged, kStateSentenceBegin},
};

// One policy serves all rows, so each pass writes the whole starting state again. A field left out
// here would carry over from the previous row and make the result depend on the order of the
// table.
TEST_F(WsPolicyTest, InterruptionRepliesFollowWhoAskedAndWhen) {
  Make(MixDuplexProcessPolicy::kWsRow, "");
  for (const ReplyCase& c : kReplyCases) {
    SCOPED_TRACE(std::to_string(c.type) + " at " + std::to_string(c.arrival));
    policy().session_state = c.arrival;
    policy().dialog_state = c.dialog;
    policy().vad_start_session_state = c.vad_start;
    policy().vad_started = c.held;
    // An acceptance for a held turn can open the human speech and leave this flag true, so it is
    // reset before each row.
    policy().orv_sending = false;
    ConvEvent event(static_cast<ConvEvent::ConvEventType>(c.type));
    policy().HandleInterruptionReply(&event, c.arrival);
    EXPECT_EQ(event.GetMsgType(), c.expected_type);
    EXPECT_EQ(policy().session_state.load(), c.expected_state);
  }
}

// The byte value is arbitrary, but the size matters: the drop message adds up the bytes of the
// events it removes.
ConvEvent Binary(size_t bytes) {
  return ConvEvent(std::vector<uint8_t>(bytes, 7), std::string(), std::string());
}

// A row describes a reply that arrives while two audio blocks and two other events wait for a busy
// host. The reply, arrival, dialog and held fields set the scene; the rest state what the host
// receives and what happens to the human speech.
struct DropCase {
  int reply;
  int arrival;
  int dialog;
  int delivered_as;
  bool drops;
  // Set when the voice's request is accepted while dialog is 2: the speech is then still owed and
  // not yet sent. In the held row the speech opens at once, so this flag stays false and opens is
  // true instead.
  bool sets_should_send;
  bool held = false;   // a voice start's turn waits for the answer
  bool opens = false;  // the human speech opens at once
};

TEST_F(WsPolicyTest, AcceptedInterruptionDropsQueuedAudioAndKeepsTextInOrder) {
  const DropCase cases[] = {
      {ConvEvent::kRequestAccepted, kStateSentenceBegin, 2, ConvEvent::kVoiceRequestAccepted, true,
       true},
      {ConvEvent::kRequestAccepted, kStateConversationInterrupting, 2, ConvEvent::kRequestAccepted,
       true, false},
      {ConvEvent::kRequestAccepted, kStateSentenceBegin, 1, ConvEvent::kRequestAccepted, true,
       false},
      // Accepted after the service's Listening: no later Listening opens
      // the owed speech, the acceptance does.
      {ConvEvent::kRequestAccepted, kStateSentenceBegin, 1, ConvEvent::kVoiceRequestAccepted, true,
       false, true, true},
      {ConvEvent::kRequestDenied, kStateSentenceBegin, 2, ConvEvent::kVoiceRequestDenied, false,
       false},
  };
  // Each row gets a new policy and a new host queue, because the queue's content is what is being
  // measured.
  for (const DropCase& c : cases) {
    SCOPED_TRACE(std::to_string(c.reply) + " at " + std::to_string(c.arrival));
    Make(Tap2TalkProcessPolicy::kWsRow, "");
    Start();
    policy().dialog_state = 2;
    policy().session_state = kStateDataOutputStarted;
    // The host is busy with the first event while audio and text queue up.
    host_.BlockFirst();
    // This event occupies the host's callback, so what is triggered after it stays in the queue
    // until Release. Waiting for it to arrive makes sure that the host is already blocked before
    // the audio is queued.
    ConvEvent first(ConvEvent::kDataOutputStarted);
    policy().Trigger(&first, nullptr, 0);
    host_.Wait(1);
    ConvEvent audio = Binary(640);
    ConvEvent speech(ConvEvent::kRespondingContent);
    ConvEvent dialog(ConvEvent::kDialogStateChanged);
    // Audio and other events alternate so that a drop has to take blocks from two separate places
    // in the queue and close the gaps without reordering the rest.
    policy().Trigger(&audio, nullptr, 0);
    policy().Trigger(&speech, nullptr, 0);
    policy().Trigger(&audio, nullptr, 0);
    policy().Trigger(&dialog, nullptr, 0);
    // The arrival state is written only after queueing, so the queued events are triggered under
    // the same state in each row.
    policy().session_state = c.arrival;
    policy().dialog_state = c.dialog;
    policy().vad_started = c.held;
    ConvEvent reply(static_cast<ConvEvent::ConvEventType>(c.reply));
    // The reply has to be processed before Release; otherwise the host could take the audio first
    // and there would be nothing left to drop.
    policy().Process(&reply);
    host_.Release();

    // With a drop the host sees four events: the blocked one, the content, the dialog change and
    // the reply. Without it both audio blocks keep their places and the host sees six.
    std::vector<int> expected = {ConvEvent::kDataOutputStarted};
    if (!c.drops) expected.push_back(ConvEvent::kBinary);
    expected.push_back(ConvEvent::kRespondingContent);
    if (!c.drops) expected.push_back(ConvEvent::kBinary);
    expected.push_back(ConvEvent::kDialogStateChanged);
    expected.push_back(c.delivered_as);
    std::vector<HostEvent> seen = host_.Wait(expected.size());
    std::vector<int> types;
    for (const HostEvent& e : seen) types.push_back(e.type);
    EXPECT_EQ(types, expected);
    // Two blocks of 640 bytes make the 1280 in the message.
    EXPECT_EQ(logs_.Contains("drop 2 pending binary callbacks(1280bytes) by interruption."),
              c.drops);
    EXPECT_EQ(policy().should_send_human_speech.load(), c.sets_should_send);
    EXPECT_EQ(policy().orv_sending.load(), c.opens);
    EXPECT_EQ(logs_.Contains("SendHumanSpeech done"), c.opens);
    if (c.reply == ConvEvent::kRequestDenied) {
      EXPECT_TRUE(logs_.Contains("reject this voice interruption!!!"));
    }
    // The policy is torn down inside the loop so the next row can build its own; gtest calls
    // TearDown once more after the body, so it must bear being repeated. The logs are cleared
    // last, or this row's messages would satisfy the next row's checks.
    TearDown();
    logs_.Clear();
  }
}

struct RowCase {
  const WsPolicyTraits* row;
  bool initial;                // the constructor's value
  int started_protocol_mode2;  // -1 unchanged, else the flag after Started in protocol mode 2
  int initialized_user;        // -1 unchanged, else the flag after Initialized with the
                               // conversation mode chosen
};

// The two tap rows switch the flag off, the duplex rows switch it on, and push to talk never
// writes it in either step.
const RowCase kRowCases[] = {
    {&Tap2TalkProcessPolicy::kWsRow, false, 0, 0},
    {&Tap2TalkOnceProcessPolicy::kWsRow, false, 0, 0},
    {&Push2TalkProcessPolicy::kWsRow, false, -1, -1},
    {&MixDuplexProcessPolicy::kWsRow, true, 1, 1},
    {&CloudDuplexProcessPolicy::kWsRow, true, 1, 1},
    {&FullDuplexProcessPolicy::kWsRow, true, 1, 1},
    {&MixKwsDuplexProcessPolicy::kWsRow, true, 1, 1},
};

TEST_F(WsPolicyTest, VoiceInterruptionFollowsTheRowAndTheServer) {
  for (const RowCase& c : kRowCases) {
    SCOPED_TRACE(c.row->tag);
    // Started in protocol mode 2; in protocol mode 3 it never changes the flag.
    for (int protocol_mode : {2, 3}) {
      Make(*c.row, R"("ws_version":)" + std::to_string(protocol_mode));
      // The flag starts as the opposite of the row's initial value. A tap row thus starts at true
      // and must end at false in protocol mode 2, but stays true in mode 3.
      policy().enable_voice_interrupt = !c.initial;  // shows whether it was written
      ConvEvent started(ConvEvent::kConversationStarted);
      policy().TaskStateProcess(&started, kStateConversationStarting);
      const bool expected = protocol_mode == 2 && c.started_protocol_mode2 >= 0
                                ? c.started_protocol_mode2 == 1
                                : !c.initial;
      EXPECT_EQ(policy().enable_voice_interrupt.load(), expected) << protocol_mode;
      EXPECT_EQ(logs_.Contains("current voice_interruption flag"),
                protocol_mode == 2 && c.started_protocol_mode2 >= 0);
      TearDown();
      logs_.Clear();
    }
    // Initialized: the server decides unless the configuration chose the
    // conversation mode.
    struct Server {
      const char* text;
      int flag;  // -1: left as it is
    };
    // A mode in the payload writes the flag even if it is an unknown word or not a string; both
    // count as 1, and only tap2talk gives 0. A missing mode, a mode in the header or text that is
    // not JSON leaves the flag alone.
    for (const Server& s :
         {Server{R"({"payload":{"mode":"tap2talk"}})", 0},
          Server{R"({"payload":{"mode":"duplex"}})", 1},
          Server{R"({"payload":{"mode":"walkie"}})", 1}, Server{R"({"payload":{"mode":3}})", 1},
          Server{R"({"payload":{}})", -1}, Server{R"({"header":{"mode":"duplex"}})", -1},
          Server{"not json", -1}}) {
      for (bool by_user : {false, true}) {
        SCOPED_TRACE(std::string(s.text) + (by_user ? " by user" : " by server"));
        // A mode given as a word counts as the user's choice, a mode given as a number does not.
        // The assertion below guards this, since the rest of the loop rests on it.
        Make(*c.row, by_user ? R"("mode":"full_duplex")" : R"("mode":1)");
        ASSERT_EQ(config().IsModeSetByUser(), by_user);
        // Both starting values are tried because a flag that was left alone cannot be told from
        // one written with the same value.
        for (bool before : {false, true}) {
          logs_.Clear();
          policy().enable_voice_interrupt = before;
          ConvEvent initialized = EventWithText(ConvEvent::kConversationInitialized, s.text);
          policy().TriggerInterruption(&initialized);
          int flag = s.flag;
          // The user's choice replaces the value but not the condition: the server's text must
          // still carry a mode. For push to talk this turns 1 into -1, so the flag keeps its
          // earlier value.
          if (flag >= 0 && by_user) flag = c.initialized_user;
          EXPECT_EQ(policy().enable_voice_interrupt.load(), flag < 0 ? before : flag == 1);
          // This looks at s.flag and not at flag: push to talk with a user's mode logs "by user."
          // although the flag is not changed.
          EXPECT_EQ(logs_.Contains(by_user ? "by user." : "by server."), flag >= 0);
        }
        TearDown();
      }
    }
  }
}

TEST_F(WsPolicyTest, NetworkStatusReachesTheHostWithFiguresAndAnSdkStatusReport) {
  // The row stays the same in both passes; the configured mode alone decides the mode name and
  // which datastream switches the report lists. The kws mode adds four of them.
  for (int conv_mode : {kModeMixDuplex, kModeMixKwsDuplex}) {
    SCOPED_TRACE(conv_mode);
    Make(MixDuplexProcessPolicy::kWsRow, R"("mode":)" + std::to_string(conv_mode));
    Start();
    // The counters differ from each other so that a swapped figure shows up. The received count is
    // zero, and a zero counter is left out, hence the empty downstream object below.
    policy().mic_round_bytes = 3200;
    policy().orv_round_pcm_bytes = 640;
    policy().orv_encoded_round_bytes = 80;
    policy().recv_round_pcm_bytes = 0;
    policy().vad_started = true;
    policy().dialog_state = 1;
    policy().session_state = kStateSentenceBegin;
    policy().speech_state = kSpeechKwsAwake;
    ConvEvent status = EventWithText(
        ConvEvent::kNetworkStatus,
        R"({"header":{"event":"NetworkStatus","task_id":"t-9"},"payload":{"rtt":12}})");
    policy().Process(&status);
    std::vector<HostEvent> seen = host_.Wait(2);
    ASSERT_EQ(seen.size(), 2u);
    // The report is posted while the event is handled, before the event itself.
    EXPECT_EQ(seen[0].type, ConvEvent::kOtherMessage);
    EXPECT_EQ(seen[1].type, ConvEvent::kNetworkStatus);

    std::string figures;
    // The service's own rtt stays in the payload, and the policy's figures are added beside it.
    ASSERT_TRUE(PythonCompactJson(seen[1].text, "obj = obj['payload']", &figures)) << seen[1].text;
    EXPECT_EQ(figures, R"({"downstream":{},"rtt":12,"state":{"dialog_state":"Listening",)"
                       R"("session_state":"kStateSentenceBegin","vad_started":true},)"
                       R"("upstream":{"mic_round_bytes":3200,"orv_encoded_round_bytes":80,)"
                       R"("orv_round_pcm_bytes":640}})");

    std::string report;
    ASSERT_TRUE(PythonCompactJson(seen[0].text, "", &report)) << seen[0].text;
    std::string datastream =
        conv_mode == kModeMixKwsDuplex
            ? R"({"SendDataToKwsAwake":true,"SendDataToKwsAwakeResponding":false,)"
              R"("SendDataToOrv":true,"SendDataToOutside":false,)"
              R"("SendDataToVad":false,"SendDataToVadAsleep":false,)"
              R"("SendDataToVadAwake":false})"
            : R"({"SendDataToOrv":true,"SendDataToOutside":false,)"
              R"("SendDataToVad":false})";
    // The report takes over the event's header but not its payload, so rtt is absent here.
    EXPECT_EQ(report, std::string(R"({"header":{"event":"NetworkStatus","task_id":"t-9"},)") +
                          R"("payload":{"config":{"mode":")" +
                          (conv_mode == kModeMixKwsDuplex ? "kws_duplex" : "duplex") +
                          R"("},"datastream":)" + datastream +
                          R"(,"downstream":{},"output":{"event":"SdkStatus"},)"
                          R"("state":{"dialog_state":"Listening","orv_sending":false,)"
                          R"("pause_data_from_aec":false,"session_state":"kStateSentenceBegin",)"
                          R"("should_send_human_speech":false,"speech_state":"SpeechKwsAwake",)"
                          R"("sub_speech_state":"SpeechSilent","vad_started":true,)"
                          R"("voice_mute":false},"upstream":{"mic_round_bytes":3200,)"
                          R"("orv_encoded_round_bytes":80,"orv_round_pcm_bytes":640}}})");

    // SentenceEnd clears the uplink counters of the next report.
    ConvEvent end(ConvEvent::kSentenceEnd);
    policy().Process(&end);
    EXPECT_TRUE(logs_.Contains("ORV send 640bytes and encoded 80bytes to server."));
    ConvEvent again = EventWithText(ConvEvent::kNetworkStatus, R"({"payload":{}})");
    policy().Process(&again);
    // Five events in all: report and status from the first round, SentenceEnd, then report and
    // status again. The second report is therefore at index 3.
    seen = host_.Wait(5);
    ASSERT_EQ(seen.size(), 5u);
    std::string upstream;
    // The microphone counter survives SentenceEnd while the two orv counters are gone. The second
    // status came without a header, so its report has none either.
    ASSERT_TRUE(PythonCompactJson(
        seen[3].text, "obj = [obj['payload']['upstream'], 'header' in obj]", &upstream));
    EXPECT_EQ(upstream, R"([{"mic_round_bytes":3200},false])");
    TearDown();
  }
}

// The text must come back unchanged if it is empty, is not JSON, has no payload or has a payload
// that is not an object.
TEST_F(WsPolicyTest, StatusReportsLeaveAnEventWithoutPayloadAlone) {
  Make(Tap2TalkProcessPolicy::kWsRow, "");
  for (const char* text : {"", "not json", R"({"header":{}})", R"({"payload":3})"}) {
    ConvEvent event = EventWithText(ConvEvent::kNetworkStatus, text);
    policy().BuildStreamStatusJson(&event);
    // EXPECT_STREQ tells a null pointer from an empty string, so the empty input must come back as
    // an empty string.
    EXPECT_STREQ(event.GetAllResponse(), text);
  }
}

}  // namespace
}  // namespace testing
}  // namespace redezur
