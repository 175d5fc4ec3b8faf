// The wake-word duplex policy: its speech-state machine under the detector
// and spotter notices and the host's actions, the dialog changes that
// decide whether the next turn needs a wake word, and what the host hears.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "testing/engine/engine_doubles.h"
#include "testing/engine/kws_policy_fixture.h"

namespace redezur {
namespace testing {
namespace {

// Case names are the cases' own.
struct ByName {
  template <class T>
  std::string operator()(const ::testing::TestParamInfo<T>& info) const {
    return info.param.name;
  }
};

const std::string kSpeechHumanSpeech = "SendHumanSpeech";
const std::string kRequestToSpeak = "SendHumanRequestToSpeak:Speak";

bool Has(const std::vector<std::string>& calls, const std::string& call) {
  for (const std::string& c : calls) {
    if (c == call) return true;
  }
  return false;
}

// A local event's name and own members, whatever its shape.
std::string NameOf(const Json::Value& event) {
  if (event["header"].isMember("name")) return event["header"]["name"].asString();
  return event["payload"]["output"]["event"].asString();
}
const Json::Value& OwnOf(const Json::Value& event) {
  return event["payload"].isMember("output") ? event["payload"]["output"] : event["payload"];
}

TEST_F(KwsPolicyTest, VoiceStartAsleepKeepsOnlyTheValidSpeechForTheSpotter) {
  Make();
  FillRing(rings().kws, 1000);  // 32000 bytes
  EXPECT_EQ(Dispatch(MSG_POLICY_CMD_VOICE_START_KWS_ASLEEP, 100, 400), 0);
  // 300 ms of valid speech at 16 kHz mono: the newest 9600 bytes.
  ASSERT_EQ(rings().kws.GetFilledSize(), 9600);
  char first = 0;
  ASSERT_EQ(rings().kws.Peek(&first, 1), 1);
  EXPECT_EQ(static_cast<uint8_t>(first), (32000 - 9600) % 256);
  EXPECT_EQ(policy().speech_state, kSpeechKwsAsleep);
  EXPECT_EQ(policy().session_state, kStateSentenceBegin);

  // The detector heard the speech end without a keyword: back to sleep,
  // detector and spotter restarted.
  EXPECT_EQ(Dispatch(MSG_POLICY_CMD_VOICE_END_KWS_ASLEEP), 0);
  EXPECT_EQ(policy().speech_state, kSpeechSilent);
  EXPECT_EQ(policy().session_state, kStateConversationStarted);
  EXPECT_EQ(rings().kws.GetFilledSize(), 0);
  EXPECT_EQ(detector().log.Count("Stop"), 1);
  EXPECT_EQ(detector().log.Count("Start"), 1);
  EXPECT_EQ(spotter().log.Count("Stop"), 1);
  EXPECT_EQ(spotter().log.Count("Start"), 1);
}

// The policy reaches the detector's notice only after more audio came into
// the keyword ring (a burst, a late policy thread): the spotter still gets
// the audio from the detector's start on, not the newest span.
struct LateAsleepCase {
  const char* name;
  int at_notice_ms;  // the ring's end stamp when the detector noticed
  int written_ms;    // in the ring when the policy handles it
  int64_t stamp;     // as posted: -1 when the poster took none
  int kept_ms;
};

TEST_F(KwsPolicyTest, LateAsleepVoiceStartKeepsTheRingFromTheDetectorsStart) {
  const LateAsleepCase cases[] = {
      {"in time", 1000, 1000, 1000, 300},
      {"late by 600 ms", 400, 1000, 400, 900},
      {"no stamp: the newest span", 400, 1000, -1, 300},
      {"the ring was reset after the notice", 1200, 500, 1200, 300},
  };
  for (const LateAsleepCase& c : cases) {
    SCOPED_TRACE(c.name);
    Make();
    FillRing(rings().kws, c.written_ms);
    EasyMessage start(MSG_POLICY_CMD_VOICE_START_KWS_ASLEEP);
    start.param1 = 100;
    start.param2 = 400;  // 300 ms of speech up to the notice
    start.stamp = c.stamp;
    EXPECT_EQ(Dispatch(start), 0);
    const int kept = rings().kws.BytesForMs(c.kept_ms);
    ASSERT_EQ(rings().kws.GetFilledSize(), kept);
    char first = 0;
    ASSERT_EQ(rings().kws.Peek(&first, 1), 1);
    EXPECT_EQ(static_cast<uint8_t>(first),
              static_cast<uint8_t>(rings().kws.BytesForMs(c.written_ms) - kept));
    EXPECT_EQ(policy().speech_state, kSpeechKwsAsleep);
    EXPECT_EQ(policy().session_state, kStateSentenceBegin);
    TearDown();
  }
}

// A host that pushed its whole utterance before the asleep voice start was
// handled sends no next frame: what the ring kept reaches the spotter from
// the audio thread's own step, not only ahead of a frame.
TEST_F(KwsPolicyTest, AsleepVoiceStartAfterTheWholeBurstFeedsTheSpotterWithoutANextFrame) {
  Make();
  ASSERT_EQ(engine_->audio_engine->StartKws(), 0);
  FillRing(rings().kws, 2000);
  EasyMessage start(MSG_POLICY_CMD_VOICE_START_KWS_ASLEEP);
  start.param1 = 100;
  start.param2 = 400;
  start.stamp = 400;  // the notice was raised 1600 ms before the policy took it
  EXPECT_EQ(Dispatch(start), 0);
  const int kept = rings().kws.GetFilledSize();
  ASSERT_EQ(kept, rings().kws.BytesForMs(1900));
  const uint64_t before = spotter().fed_bytes();
  engine_->audio_engine->FeedKwsHeld();
  EXPECT_EQ(spotter().fed_bytes() - before, static_cast<uint64_t>(kept));
  EXPECT_TRUE(rings().kws.IsEmpty());
}

// Frames keep coming from the canceller's thread while the policy handles
// an asleep voice start: each one reaches the keyword ring or the spotter,
// none falls between the asleep route closing and the awake one opening.
TEST_F(KwsPolicyTest, FramesDuringTheAsleepVoiceStartAllReachTheSpotter) {
  constexpr int kFrames = 300;
  // The window between the two states was a few log lines wide: a few
  // hundred rounds found it several times.
  for (int round = 0; round < 300; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    Make();
    ASSERT_EQ(engine_->audio_engine->StartKws(), 0);
    std::atomic<int> sent{0};
    std::thread canceller([&] {
      const std::vector<uint8_t> block(640, 1);
      for (int i = 0; i < kFrames; ++i) {
        AudioEngine::AecToVadCallback(block.data(), 640, engine_.get());
        AudioEngine::AecToAsrCallback(block.data(), 640, engine_.get());
        ++sent;
      }
    });
    while (sent < 5) std::this_thread::yield();
    // Everything from the ring's start is speech: nothing is trimmed.
    EasyMessage start(MSG_POLICY_CMD_VOICE_START_KWS_ASLEEP);
    start.param1 = 0;
    start.param2 = 600000;
    start.stamp = rings().kws.GetEndTs();
    EXPECT_EQ(Dispatch(start), 0);
    canceller.join();
    EXPECT_EQ(spotter().fed_bytes() + static_cast<uint64_t>(rings().kws.GetFilledSize()),
              static_cast<uint64_t>(kFrames) * 640);
    TearDown();
  }
}

// A voice start while asleep that finds the keyword ring empty (a restart
// just reset it): nothing to trim, but the speech from then on still
// reaches the detector and the spotter, whichever state tracks the flow.
struct EmptyRingCase {
  const char* name;
  bool returning;  // after the host's return to keyword listening
};

class EmptyRingVoiceStartTest : public KwsPolicyTest,
                                public ::testing::WithParamInterface<EmptyRingCase> {};

TEST_P(EmptyRingVoiceStartTest, TheSpeechStillReachesTheSpotter) {
  Make();
  ASSERT_EQ(engine_->audio_engine->StartKws(), 0);
  if (GetParam().returning) {
    EasyMessage message(0);
    ASSERT_EQ(policy().ReturnToKwsListening(message), 0);
  }
  ASSERT_EQ(rings().kws.GetEndTs(), 0);
  EXPECT_EQ(Dispatch(MSG_POLICY_CMD_VOICE_START_KWS_ASLEEP, 0, 300), 0);
  EXPECT_EQ(policy().session_state, kStateSentenceBegin);
  EXPECT_EQ(GetParam().returning ? policy().sub_speech_state : policy().speech_state,
            kSpeechKwsAsleep);

  const std::vector<uint8_t> block(640, 1);
  const uint64_t samples = detector().fed_samples();
  AudioEngine::AecToVadCallback(block.data(), static_cast<int>(block.size()), engine_.get());
  AudioEngine::AecToAsrCallback(block.data(), static_cast<int>(block.size()), engine_.get());
  EXPECT_EQ(detector().fed_samples(), samples + 320);
  EXPECT_EQ(spotter().fed_bytes(), 640u);
}

INSTANTIATE_TEST_SUITE_P(Kws, EmptyRingVoiceStartTest,
                         ::testing::Values(EmptyRingCase{"asleep", false},
                                           EmptyRingCase{"returning", true}),
                         ByName());

// The whole wake-up: keyword, awake turn, the service's answer, a new turn
// without a wake word, then silence until the awake time-out.
TEST_F(KwsPolicyTest, WakeUpTurnAnswerAndAwakeTimeout) {
  Make(1, R"("key_words_spotting_attributes":{"vad_awake_front_timeout":4000})");
  EXPECT_EQ(DispatchKeyword(MSG_POLICY_CMD_KWS_SPOTTED, "hello", "tg", 1, 7, "0.875000"), 0);
  EXPECT_EQ(DispatchKeyword(MSG_POLICY_CMD_KWS_TRUSTED, "hello", "tg", 1, 7, "0.875000"), 0);
  EXPECT_EQ(policy().speech_state, kSpeechSilent);  // the keyword's end wakes the policy

  EXPECT_EQ(Dispatch(MSG_POLICY_CMD_KWS_END), 0);
  EXPECT_EQ(policy().speech_state, kSpeechKwsAwake);
  EXPECT_FALSE(spotter().running());
  // The detector came back in its awake configuration.
  EXPECT_EQ(detector().log.Count("SetParam:vad_param_front_timeout_interval=4000"), 1);
  EXPECT_TRUE(policy().CheckOperation("SendDataToKwsAwake"));

  FillRing(rings().asr, 1000);
  EXPECT_EQ(Dispatch(MSG_POLICY_CMD_VOICE_START_KWS_AWAKE, 200, 700, 0, kSpeechKwsAwake), 0);
  EXPECT_EQ(rings().orv.GetFilledSize(), 16000);  // 500 ms of pre-speech audio
  EXPECT_EQ(rings().asr.GetFilledSize(), 0);
  EXPECT_TRUE(Has(ProtocolCalls(), kSpeechHumanSpeech));
  EXPECT_EQ(policy().speech_state, kSpeechRecognition);
  EXPECT_TRUE(policy().vad_started);
  EXPECT_TRUE(policy().CheckOperation("SendDataToOrv"));

  DialogTo("Thinking");
  DialogTo("Responding");
  EXPECT_FALSE(policy().vad_started);
  EXPECT_TRUE(policy().CheckOperation("SendDataToKwsAwakeResponding"));
  ServiceEvent("RespondingEnded");
  EXPECT_EQ(policy().session_state, kStateDataOutputCompleted);
  DialogTo("Listening");
  EXPECT_EQ(policy().speech_state, kSpeechKwsAwakeNew);

  EXPECT_EQ(Dispatch(MSG_POLICY_CMD_VOICE_TIMEOUT_KWS_AWAKE, 4000, 4000, 1), 0);
  EXPECT_EQ(policy().speech_state, kSpeechSilent);
  EXPECT_EQ(policy().session_state, kStateConversationStarted);
  EXPECT_TRUE(spotter().running());

  std::vector<std::string> local;
  for (const Json::Value& event : HostJson()) {
    const std::string name = NameOf(event);
    if (name == "KeywordSpotted" || name == "KeywordTrusted" || name == "SpeechRecognizing" ||
        name == "VoiceTimeout" || name == "WaitingForWakeUp") {
      local.push_back(name + "/" + OwnOf(event)["stage"].asString());
    }
    if (name == "KeywordSpotted") {
      const Json::Value& own = OwnOf(event);
      EXPECT_EQ(own["keyword_str"].asString(), "hello");
      EXPECT_EQ(own["keyword_tag"].asString(), "tg");
      EXPECT_EQ(own["keyword_type"].asInt(), 1);
      EXPECT_EQ(own["keyword_credibility"].asInt(), 7);
      EXPECT_FLOAT_EQ(own["keyword_confidence"].asFloat(), 0.875f);
      EXPECT_FALSE(event["header"].isMember("local_task_id"));
    }
  }
  EXPECT_EQ(local, (std::vector<std::string>{
                       "KeywordSpotted/", "KeywordTrusted/", "SpeechRecognizing/kws_awake",
                       "VoiceTimeout/kws_awake", "WaitingForWakeUp/kws_awake"}));
}

TEST_F(KwsPolicyTest, IndependentSpotterHoldsTheAwakePathUntilContinue) {
  Make(1, R"("key_words_spotting_attributes":{"independent_kws_mode":true})");
  Dispatch(MSG_POLICY_CMD_KWS_END);
  EXPECT_TRUE(policy().hold_on_after_kws);
  EXPECT_FALSE(policy().CheckOperation("SendDataToKwsAwake"));
  policy().speech_state = kSpeechKwsAwakeNew;  // a new turn is never held
  EXPECT_TRUE(policy().CheckOperation("SendDataToKwsAwake"));
  policy().speech_state = kSpeechKwsAwake;
  Dispatch(MSG_POLICY_CMD_CONTINUE_ACTION);
  EXPECT_FALSE(policy().hold_on_after_kws);
  EXPECT_TRUE(policy().CheckOperation("SendDataToKwsAwake"));
  EXPECT_TRUE(logs_.Contains("HandleMessage[CONVERSATION POLICY CONTINUE ACTION] done"));
}

struct InterruptCase {
  const char* name;
  bool monologue;
  int next_dialog;
  int player;
  std::string call;  // what the service is told
  bool detector_stopped;
};

class InterruptTest : public KwsPolicyTest, public ::testing::WithParamInterface<InterruptCase> {};

TEST_P(InterruptTest, VoiceStartWhileRecognizingAsksForTheFloorOrOpensSpeech) {
  const InterruptCase& c = GetParam();
  Make();
  policy().speech_state = kSpeechRecognition;
  policy().dialog_state = kDialogResponding;
  policy().next_dialog_state = c.next_dialog;
  policy().player_state = c.player;
  policy().monologue = c.monologue;
  FillRing(rings().asr, 400);
  Dispatch(MSG_POLICY_CMD_VOICE_INTERRUPT_WHEN_RESPONDING, 100, 300);
  EXPECT_EQ(rings().orv.GetFilledSize(), 6400);
  EXPECT_TRUE(Has(ProtocolCalls(), c.call)) << ::testing::PrintToString(ProtocolCalls());
  EXPECT_EQ(policy().session_state, kStateSentenceBegin);
  EXPECT_TRUE(policy().vad_started);
  EXPECT_EQ(detector().log.Count("Stop"), c.detector_stopped ? 1 : 0);
  EXPECT_EQ(policy().orv_sending.load(), !c.detector_stopped);
  // Its audio goes to the uplink ring from the voice start on.
  EXPECT_TRUE(policy().CheckOperation("SendDataToOrv"));
}

INSTANTIATE_TEST_SUITE_P(Kws, InterruptTest,
                         ::testing::Values(InterruptCase{"playing", false, kDialogResponding,
                                                         kPlayerStarted, kRequestToSpeak, true},
                                           InterruptCase{"monologue", true, kDialogResponding,
                                                         kPlayerStarted, kSpeechHumanSpeech, false},
                                           InterruptCase{"player_stopped_to_listening", false,
                                                         kDialogListening, kPlayerStopped,
                                                         kSpeechHumanSpeech, false}),
                         ByName());

// A barge-in while the service answers, its request to speak answered by
// the acceptance and Listening in either order: the audio from the voice
// start on waits in the uplink ring, Listening keeps what the rings hold
// for the turn, and the human speech opens once both have come.
class HeldBargeInTest : public KwsPolicyTest, public ::testing::WithParamInterface<bool> {};

TEST_P(HeldBargeInTest, TheTurnOpensWhenBothTheAcceptanceAndListeningHaveCome) {
  const bool listening_first = GetParam();
  Make();
  policy().speech_state = kSpeechRecognition;
  policy().dialog_state = kDialogResponding;
  policy().next_dialog_state = kDialogResponding;
  policy().player_state = kPlayerStarted;
  FillRing(rings().asr, 400);
  Dispatch(MSG_POLICY_CMD_VOICE_INTERRUPT_WHEN_RESPONDING, 100, 300);
  ASSERT_TRUE(Has(ProtocolCalls(), kRequestToSpeak)) << ::testing::PrintToString(ProtocolCalls());
  EXPECT_TRUE(policy().CheckOperation("SendDataToOrv")) << "the barge-in's audio is dropped";
  // A frame of the host's that the audio thread has not taken yet.
  const std::vector<uint8_t> frame(640, 3);
  rings().mic.Write(frame.data(), static_cast<int>(frame.size()), 0);

  const char* const answers[] = {"RequestAccepted", "Listening"};
  auto answer = [this](const std::string& what) {
    if (what == "Listening") {
      DialogTo(what);
    } else {
      ServiceEvent(what);
    }
  };
  answer(answers[listening_first ? 1 : 0]);
  EXPECT_FALSE(policy().orv_sending);
  EXPECT_FALSE(Has(ProtocolCalls(), kSpeechHumanSpeech));
  answer(answers[listening_first ? 0 : 1]);
  EXPECT_TRUE(policy().orv_sending);
  const std::vector<std::string> calls = ProtocolCalls();
  EXPECT_EQ(std::count(calls.begin(), calls.end(), kSpeechHumanSpeech), 1)
      << ::testing::PrintToString(calls);
  EXPECT_EQ(rings().mic.GetFilledSize(), 640) << "the turn's frame was dropped at Listening";
  EXPECT_EQ(rings().orv.GetFilledSize(), 6400) << "the pre-speech audio waits for the uplink";
}

INSTANTIATE_TEST_SUITE_P(Kws, HeldBargeInTest, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& info) {
                           return std::string(info.param ? "ListeningFirst" : "AcceptedFirst");
                         });

TEST_F(KwsPolicyTest, TimeoutsSayWhetherTheWakeWordIsNeededAgainAndSkipWhileStopping) {
  Make();
  policy().speech_state = kSpeechKwsAwake;
  Dispatch(MSG_POLICY_CMD_VOICE_TIMEOUT, 0, 0, 1);
  EXPECT_EQ(policy().speech_state, kSpeechSilent);
  const std::vector<Json::Value> events = HostJson();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(NameOf(events[0]), "VoiceTimeout");
  EXPECT_EQ(OwnOf(events[0])["stage"].asString(), "kws_asleep");
  EXPECT_EQ(spotter().log.Count("Start"), 0);  // the asleep time-out keeps the spotter

  policy().stopping = true;
  policy().speech_state = kSpeechKwsAwake;
  Dispatch(MSG_POLICY_CMD_VOICE_TIMEOUT_KWS_AWAKE, 0, 0, 1);
  EXPECT_EQ(policy().speech_state, kSpeechKwsAwake);
  EXPECT_TRUE(logs_.Contains("skip HandlePolicyCmdOnVoiceTimeoutKwsAwake"));
  EXPECT_TRUE(HostJson().empty());
}

TEST_F(KwsPolicyTest, VoiceEndWhileRecognizingIsNotAcceptedAndChangesNothing) {
  Make();
  policy().speech_state = kSpeechRecognition;
  Dispatch(MSG_POLICY_CMD_VOICE_END_RECOGNIZING);
  EXPECT_TRUE(logs_.Contains("occur unknown msg[5]"));
  EXPECT_EQ(policy().speech_state, kSpeechRecognition);
  EXPECT_TRUE(ProtocolCalls().empty()) << ::testing::PrintToString(ProtocolCalls());
  Dispatch(MSG_POLICY_CMD_KWS_SPOTTED);  // without keyword copies
  EXPECT_TRUE(logs_.Contains("HandleMessage[CONVERSATION POLICY KWS SPOTTED]"));
  EXPECT_FALSE(logs_.Contains("HandleMessage[CONVERSATION POLICY KWS SPOTTED] done"));
}

struct ListeningCase {
  const char* name;
  int session;
  int speech;
  int old_dialog;
  bool returning;
  int sub;
  int speech_after;
  std::string event;  // the spotter-state event the host then receives, "" none
};

class ListeningTest : public KwsPolicyTest, public ::testing::WithParamInterface<ListeningCase> {};

TEST_P(ListeningTest, ChangeToListeningDecidesWhetherTheNextTurnNeedsTheWakeWord) {
  const ListeningCase& c = GetParam();
  Make();
  policy().dialog_state = c.old_dialog;
  policy().session_state = c.session;
  policy().speech_state = c.speech;
  policy().return_to_kws_listening = c.returning;
  policy().sub_speech_state = c.sub;
  DialogTo("Listening");
  EXPECT_EQ(policy().speech_state, c.speech_after);
  EXPECT_FALSE(policy().return_to_kws_listening);
  EXPECT_EQ(policy().sub_speech_state, kSpeechSilent);
  std::string seen;
  for (const Json::Value& event : HostJson()) {
    const std::string name = NameOf(event);
    if (name == "WaitingForWakeUp" || name == "SpeechRecognizing") {
      seen = name + "/" + OwnOf(event)["stage"].asString();
      EXPECT_TRUE(event["header"].isMember("local_task_id"));
    }
  }
  EXPECT_EQ(seen, c.event);
}

INSTANTIATE_TEST_SUITE_P(
    Kws, ListeningTest,
    ::testing::Values(
        ListeningCase{"answered", kStateDataOutputCompleted, kSpeechRecognition, kDialogResponding,
                      false, kSpeechSilent, kSpeechKwsAwakeNew, "SpeechRecognizing/kws_awake"},
        ListeningCase{"answered_after_return", kStateDataOutputCompleted, kSpeechRecognition,
                      kDialogResponding, true, kSpeechSilent, kSpeechSilent,
                      "WaitingForWakeUp/kws_asleep"},
        ListeningCase{"boundary", kStateSentenceBegin, kSpeechRecognition, kDialogResponding, false,
                      kSpeechSilent, kSpeechRecognition, "SpeechRecognizing/kws_awake"},
        ListeningCase{"still_awake", kStateConversationStarted, kSpeechKwsAwake, kDialogIdle, false,
                      kSpeechSilent, kSpeechSilent, "WaitingForWakeUp/kws_asleep"},
        ListeningCase{"return_carries_asleep", kStateSentenceBegin, kSpeechRecognition,
                      kDialogThinking, true, kSpeechKwsAsleep, kSpeechKwsAsleep,
                      "WaitingForWakeUp/kws_asleep"},
        ListeningCase{"return_carries_awake", kStateSentenceBegin, kSpeechRecognition,
                      kDialogThinking, true, kSpeechKwsAwake, kSpeechKwsAwake, ""}),
    ByName());

TEST_F(KwsPolicyTest, BoundaryChangeWarnsAndRestartsTheDetector) {
  Make();
  policy().dialog_state = kDialogResponding;
  policy().session_state = kStateSentenceBegin;
  policy().speech_state = kSpeechRecognition;
  DialogTo("Listening");
  EXPECT_TRUE(
      logs_.Contains("An interruption suddenly occurs when switching from Responding to "
                     "Listening, leading to a boundary issue"));
  EXPECT_EQ(detector().log.Count("Start"), 1);
}

TEST_F(KwsPolicyTest, MonologueLeavesTheTurnFlagsOnResponding) {
  Make();
  policy().monologue = true;
  policy().vad_started = true;
  policy().orv_sending = true;
  DialogTo("Responding");
  EXPECT_TRUE(policy().vad_started);
  EXPECT_TRUE(policy().orv_sending);
  EXPECT_TRUE(logs_.Contains("Enable monologue, skip work when RESPONDING"));
  EXPECT_EQ(policy().dialog_state, kDialogResponding);
}

TEST_F(KwsPolicyTest, ReturnToKeywordListeningTracksTheWakeWordBesideTheOpenTurn) {
  Make();
  policy().speech_state = kSpeechRecognition;
  policy().dialog_state = kDialogResponding;
  EasyMessage message(0);
  EXPECT_EQ(policy().ReturnToKwsListening(message), 0);
  EXPECT_TRUE(policy().return_to_kws_listening);
  EXPECT_EQ(policy().speech_state, kSpeechRecognition);
  EXPECT_EQ(policy().sub_speech_state, kSpeechSilent);
  // Asleep configuration forced: voice-end detection on.
  EXPECT_EQ(detector().log.Count("SetParam:vad_param_is_detect_end=true"), 1);
  EXPECT_TRUE(policy().CheckOperation("SendDataToVadAsleep"));  // whatever the dialog state
  const std::vector<Json::Value> events = HostJson();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(NameOf(events[0]), "WaitingForWakeUp");
  EXPECT_EQ(OwnOf(events[0])["stage"].asString(), "vad_asleep");

  // The spotter stops by itself while the service answers: the floor is
  // asked for, and no SpeechRecognizing is told.
  Dispatch(MSG_POLICY_CMD_KWS_PROACTIVE_END);
  EXPECT_TRUE(Has(ProtocolCalls(), kRequestToSpeak));
  EXPECT_TRUE(HostJson().empty());
}

struct ManualCase {
  const char* name;
  int speech;
  int speech_after;
  int session_after;
  std::string call;  // "" none
};

class ManualStartTest : public KwsPolicyTest, public ::testing::WithParamInterface<ManualCase> {};

TEST_P(ManualStartTest, HostDetectedSpeechMovesTheStateAndFreesTheAudio) {
  const ManualCase& c = GetParam();
  Make();
  policy().speech_state = c.speech;
  policy().dialog_state = c.speech == kSpeechRecognition ? kDialogResponding : kDialogListening;
  EasyMessage message(0);
  message.obj = std::malloc(640);
  std::memset(message.obj, 1, 640);
  message.size = 640;
  policy().TriggerVadStartManually(message);
  EXPECT_EQ(message.obj, nullptr);
  EXPECT_EQ(policy().speech_state, c.speech_after);
  EXPECT_EQ(policy().session_state, c.session_after);
  if (c.call.empty()) {
    EXPECT_TRUE(ProtocolCalls().empty());
    EXPECT_EQ(rings().orv.GetFilledSize(), 0);
  } else {
    EXPECT_TRUE(Has(ProtocolCalls(), c.call));
    EXPECT_EQ(rings().orv.GetFilledSize(), 640);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Kws, ManualStartTest,
    ::testing::Values(
        ManualCase{"silent", kSpeechSilent, kSpeechKwsAsleep, kStateSentenceBegin, ""},
        ManualCase{"asleep", kSpeechKwsAsleep, kSpeechKwsAsleep, kStateConversationStarted, ""},
        ManualCase{"awake", kSpeechKwsAwake, kSpeechRecognition, kStateConversationStarted,
                   kSpeechHumanSpeech},
        ManualCase{"awake_new", kSpeechKwsAwakeNew, kSpeechRecognition, kStateSentenceBegin,
                   kSpeechHumanSpeech},
        ManualCase{"recognizing", kSpeechRecognition, kSpeechRecognition, kStateSentenceBegin,
                   kRequestToSpeak}),
    ByName());

struct TrustedCase {
  const char* name;
  std::string text;
  std::string keyword;
  std::string tag;
};

class HostTrustedTest : public KwsPolicyTest, public ::testing::WithParamInterface<TrustedCase> {};

TEST_P(HostTrustedTest, HostConfirmedKeywordPassesTheEventChainAndWakesThePolicy) {
  const TrustedCase& c = GetParam();
  Make(3);
  EasyMessage message(0);
  message.size = static_cast<int32_t>(c.text.size() + 1);
  message.obj = std::malloc(c.text.size() + 1);
  std::memcpy(message.obj, c.text.c_str(), c.text.size() + 1);
  EXPECT_EQ(policy().HandleKeywordTrusted(message), 0);
  EXPECT_EQ(policy().RestartVadEngine(message), 0);
  EXPECT_EQ(policy().speech_state, kSpeechKwsAwake);
  const std::vector<Json::Value> events = HostJson();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(NameOf(events[0]), "KeywordTrusted");
  const Json::Value& own = OwnOf(events[0]);
  EXPECT_EQ(own["keyword_str"].asString(), c.keyword);
  EXPECT_EQ(own["keyword_tag"].asString(), c.tag);
  EXPECT_EQ(own["dialog_id"].asString(), "dlg-1");
  EXPECT_FALSE(own.isMember("keyword_type"));
}

INSTANTIATE_TEST_SUITE_P(
    Kws, HostTrustedTest,
    ::testing::Values(TrustedCase{"json", R"({"keyword_str":"x","keyword_tag":"t"})", "x", "t"},
                      TrustedCase{"not_json", "plain words", "", ""},
                      TrustedCase{"wrong_types", R"({"keyword_str":1,"keyword_tag":[]})", "", ""}),
    ByName());

struct ModulesCase {
  const char* name;
  std::string text;
  int result;
  std::string line;      // expected in the log
  std::string keywords;  // what the spotter then holds ("" unchanged)
};

class LocalModulesTest : public KwsPolicyTest, public ::testing::WithParamInterface<ModulesCase> {};

TEST_P(LocalModulesTest, KeywordListUpdateResults) {
  const ModulesCase& c = GetParam();
  Make();
  EasyMessage message(0);
  if (!c.text.empty()) {
    message.obj = std::malloc(c.text.size() + 1);
    std::memcpy(message.obj, c.text.c_str(), c.text.size() + 1);
  }
  EXPECT_EQ(policy().UpdateLocalModules(message), c.result);
  EXPECT_EQ(message.obj, nullptr);
  if (!c.line.empty()) {
    EXPECT_TRUE(logs_.Contains(c.line)) << logs_.Text();
  }
  if (!c.keywords.empty()) {
    EXPECT_EQ(std::string(spotter().GetKeywords()), c.keywords);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Kws, LocalModulesTest,
    ::testing::Values(
        ModulesCase{"no_text", "", kNullPointer, "", ""},
        ModulesCase{"not_json", "{oops", kInvalidParameters, "wrong json format", ""},
        ModulesCase{"no_work", R"({"wuw":{}})", kInvalidParameters, "invalid json", ""},
        ModulesCase{"other_work", R"({"work":"reload"})", kInvalidParameters, "invalid json", ""},
        ModulesCase{"no_wuw", R"({"work":"update_keywords_list"})", kInvalidParameters,
                    "cannot find word_list in json", ""},
        ModulesCase{"wuw_array", R"({"work":"update_keywords_list","wuw":[1]})", kInvalidParameters,
                    "cannot find word_list in json", ""},
        ModulesCase{"list",
                    R"({"work":"update_keywords_list","wuw":{"word_list":[{"name":"hi"}]}})", 0,
                    "Set keywords list", R"({"word_list":[{"name":"hi"}]})"}),
    ByName());

}  // namespace
}  // namespace testing
}  // namespace redezur
