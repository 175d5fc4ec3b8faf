// The turn-based policies on an engine without worker threads: the voice
// start's pre-speech audio, push-to-talk's own return to Idle, and the
// gates where the three policies differ.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "engine/audio/audio_engine.h"
#include "engine/audio/audio_process_handler.h"
#include "engine/conversation/conv_engine.h"
#include "engine/policy/framework/policy_operations.h"
#include "engine/policy/modes/cloud_duplex_policy.h"
#include "engine/policy/modes/full_duplex_policy.h"
#include "engine/policy/modes/mix_duplex_policy.h"
#include "engine/policy/modes/push_to_talk_policy.h"
#include "engine/policy/modes/tap_to_talk_once_policy.h"
#include "engine/policy/modes/tap_to_talk_policy.h"
#include "engine/protocol/protocol_event_callback.h"
#include "redezur/log.h"
#include "runtime/json/json_helpers.h"
#include "testing/base/log_capture.h"
#include "testing/base/log_lines.h"
#include "testing/engine/engine_doubles.h"
#include "testing/engine/opus_packets.h"
#include "testing/engine/ws_policy_fixture.h"

namespace redezur {
namespace {

using testing::GetControl;
using testing::HostEvent;
using testing::HostRecorder;

// Runs a real engine and policy on test doubles, with the conversation put into its started state
// by hand. A test calls Make, sets the policy's fields, feeds audio, messages or events, and reads
// the results from the rings, GetControl(), host_ and logs_. Tests that loop over cases call
// TearDown themselves after each case, so it runs again when gtest finishes the test. TearDown
// leaves host_'s recorded events and logs_ alone; a loop that reads them must clear them too.
class TurnPolicyTest : public ::testing::Test {
 protected:
  // Builds a new engine and policy for one case. `extra` is spliced in after a comma, so it must
  // be bare JSON members without braces or a leading comma. The returned pointer is borrowed:
  // policy_ and the engine own the policy, and it is gone after TearDown.
  template <typename Policy>
  Policy* Make(const std::string& extra = "") {
    testing::InstallDoubles();
    GetControl().Reset();
    engine_.reset(new ConvEngine(&HostRecorder::Callback, nullptr, &host_, nullptr));
    // The detector, canceller and wake-word modules are off, so the tests supply the notices and
    // frames that those would produce.
    std::string json =
        R"({"url":"ws://127.0.0.1:9/ws","apikey":"key-1","app_id":"app","workspace_id":"ws-1",)"
        R"("appkey":"ak-1","token":"tk-1","ws_version":2,)"
        R"("enable_vad_module":false,"enable_aec_module":false,"enable_kws_module":false)";
    if (!extra.empty()) json += "," + extra;
    json += "}";
    // EXPECT rather than ASSERT, because gtest's ASSERT macros return without a value and can't be
    // used in a function that returns a pointer. A failure here is reported but the building goes
    // on.
    EXPECT_EQ(engine_->config.UpdateConvConfig(nullptr, json.c_str(), false), 0) << json;
    // Several tests match verbose lines. The level is set through a static call and outlasts the
    // engine, so TearDown puts it back to kInfo.
    logsdk::Log::SetLevel(logsdk::Log::kVerbose);
    EXPECT_EQ(engine_->audio_handler->InitRingBuffers(), 0);
    auto policy = std::make_shared<Policy>(engine_.get());
    policy_ = policy;
    engine_->policy = policy;
    EXPECT_EQ(policy->Init(), 0);
    // Set after Init, so these values stand whatever Init left there. They replace the connecting
    // and starting that a real conversation would go through.
    policy->session_state = kStateConversationStarted;
    policy->connection_state = 1;
    return policy.get();
  }

  // The order matters: the policy was built with a raw pointer to the engine, so both owners of
  // the policy let go of it before the engine is destroyed. The protocol is released first, while
  // engine and policy both still exist.
  void TearDown() override {
    host_.Release();
    // Null when a loop has already torn down its last case and gtest calls this once more.
    if (engine_ != nullptr) {
      engine_->protocol.Release(true);
      engine_->policy.reset();
    }
    policy_.reset();
    engine_.reset();
    GetControl().Reset();
    logsdk::Log::SetLevel(logsdk::Log::kInfo);
  }

  // A mode-2 service message.
  static ConvEvent Service(const std::string& name, const std::string& payload) {
    // The payload is pasted in unescaped and must be valid JSON itself: name "Started" with
    // payload {} gives {"header":{"name":"Started","namespace":"VoiceChat"},"payload":{}}.
    return ConvEvent(R"({"header":{"name":")" + name + R"(","namespace":"VoiceChat"},"payload":)" +
                     payload + "}");
  }

  AudioProcessHandler& handler() { return *engine_->audio_handler; }

  // The event as the WebSocket protocol hands it over: with the reading its
  // text was written from (`with_reading`), or alone as other producers do.
  // Returns the reading as the steps left it.
  static Json::Value Deliver(TurnPolicy* policy, const ConvEvent& event, bool with_reading) {
    Json::Value reading;
    EXPECT_TRUE(config_json::ParseDocument(event.GetAllResponse(), &reading, true));
    // A copy, because the delivery to the host takes the event's text, and the callers still
    // compare the host's text with the original event afterwards.
    ConvEvent handed(event);
    // The scope holds a pointer to the local reading, so what the steps change in it shows in the
    // returned value. A null pointer stands for a producer without a reading.
    ServiceReadingScope scope(with_reading ? &reading : nullptr);
    policy->ProcessProtocolEvent(&handed);
    return reading;
  }

  testing::LogCapture logs_;
  // Declared before engine_, which is given its address: members are destroyed in reverse order,
  // so the recorder outlives the engine.
  HostRecorder host_;
  std::unique_ptr<ConvEngine> engine_;
  // Shares ownership with engine_->policy. Tests that choose the policy type through a table use
  // this base pointer instead of Make's result.
  std::shared_ptr<TurnPolicy> policy_;
};

// One voice start. What moves is the smaller of the audio written and the detector's span, or
// nothing when the skip flag is set: 2000 ms written with a span of 1200 moves 1200, and 500
// written moves 500.
struct VoiceStartCase {
  const char* name;
  int written_ms;  // written into "asr" since its last reset
  int span_ms;     // param2 - param1 of the detector's notice
  int skip;        // param3
  int moved_ms;    // expected in "orv" afterwards
};

TEST_F(TurnPolicyTest, VoiceStartMovesThePreSpeechAudio) {
  const VoiceStartCase cases[] = {
      {"older audio discarded", 2000, 1200, 0, 1200},
      {"ring reset just before", 500, 1200, 0, 500},
      {"fake start", 2000, 1200, 1, 0},
  };
  for (const VoiceStartCase& c : cases) {
    SCOPED_TRACE(c.name);
    Tap2TalkProcessPolicy* policy = Make<Tap2TalkProcessPolicy>();
    policy->dialog_state = kDialogListening;
    std::vector<uint8_t> audio(static_cast<size_t>(handler().asr.BytesForMs(c.written_ms)));
    // Neighbouring bytes differ, so audio that is shifted by a few bytes or out of order fails the
    // comparison below.
    for (size_t i = 0; i < audio.size(); ++i) audio[i] = static_cast<uint8_t>(i * 7);
    ASSERT_EQ(handler().asr.Write(audio.data(), static_cast<int>(audio.size())),
              static_cast<int>(audio.size()));
    EasyMessage start(MSG_POLICY_CMD_VOICE_START);
    // Only the distance between param1 and param2 matters in this test: the first case sends 300
    // and 1500 for a span of 1200 ms. The next test covers notices that carry a stamp.
    start.param1 = 300;
    start.param2 = 300 + c.span_ms;
    start.param3 = c.skip;
    policy->HandleMessage(start);
    const int moved = handler().asr.BytesForMs(c.moved_ms);
    ASSERT_EQ(handler().orv.GetFilledSize(), moved);
    if (moved > 0) {
      // The newest audio, in order.
      std::vector<uint8_t> got(static_cast<size_t>(moved));
      ASSERT_EQ(handler().orv.Read(got.data(), moved), moved);
      // Compared with the tail of what was written: in the first case the oldest 800 ms are
      // missing from "orv" and the newest 1200 ms are there.
      EXPECT_TRUE(std::equal(got.begin(), got.end(), audio.end() - moved));
      // The ring is emptied completely. The older 800 ms of the first case are dropped, not left
      // behind where a later voice start could pick them up.
      EXPECT_EQ(handler().asr.GetFilledSize(), 0);
      EXPECT_EQ(policy->session_state.load(), kStateSentenceBegin);
      EXPECT_TRUE(policy->vad_started && policy->orv_sending);
      const std::vector<std::string> calls = GetControl().Calls();
      EXPECT_NE(std::find(calls.begin(), calls.end(), "SendHumanSpeech"), calls.end());
      const std::vector<HostEvent> seen = host_.Wait(1);
      ASSERT_FALSE(seen.empty());
      EXPECT_EQ(seen[0].type, ConvEvent::kSentenceBegin);
    } else {
      // A fake start opens no turn: nothing was moved, vad_started stays false, and the log line
      // shows that the detector was restarted.
      EXPECT_FALSE(policy->vad_started);
      EXPECT_TRUE(logs_.Contains("skip flag is true, restart vad."));
    }
    // Needed before the next Make, which would otherwise replace the engine while policy_ still
    // kept the previous policy with its pointer to the old engine.
    TearDown();
    host_.Clear();
    logs_.Clear();
  }
}

// The policy handles the detector's notice only after more audio came in
// (the host pushes faster than real time, the policy thread runs late):
// the uplink still starts where the detector's speech starts, and takes
// all that followed, as far as the ring reaches back.
struct LateVoiceStartCase {
  const char* name;
  int at_notice_ms;   // written into "asr" when the detector noticed
  int after_ms;       // written after the notice, before the policy ran
  bool stamped;       // the notice carries the ring's end stamp
  // Counted from the first byte written in the case, not from the notice.
  int moved_from_ms;  // where the audio in "orv" starts
};

// The notice puts speech at 800 to 2000 ms, so a stamped start goes back 1200 ms from the stamp
// and takes everything up to the ring's end. With 3000 ms written afterwards that is 800 to 5000.
// Without a stamp only the span is known, and the newest 1200 of 5000 ms start at 3800. After
// 17000 ms a 16 s ring begins at 1000, later than the wanted 800, so the move starts there.
TEST_F(TurnPolicyTest, LateVoiceStartMovesFromTheDetectorsStart) {
  // The rings hold 16 s at 16 kHz.
  const LateVoiceStartCase cases[] = {
      {"in time", 2000, 0, true, 800},
      {"3 s late", 2000, 3000, true, 800},
      {"unstamped keeps the newest span", 2000, 3000, false, 3800},
      {"late past what the ring holds", 2000, 15000, true, 1000},
  };
  for (const LateVoiceStartCase& c : cases) {
    SCOPED_TRACE(c.name);
    Tap2TalkProcessPolicy* policy = Make<Tap2TalkProcessPolicy>();
    policy->dialog_state = kDialogListening;
    const int total_ms = c.at_notice_ms + c.after_ms;
    std::vector<uint8_t> audio(static_cast<size_t>(handler().asr.BytesForMs(total_ms)));
    // The i / 251 term breaks the 256-byte cycle that i * 7 alone has, so audio shifted by exactly
    // 256 bytes is noticed as well.
    for (size_t i = 0; i < audio.size(); ++i) audio[i] = static_cast<uint8_t>(i * 7 + i / 251);
    const int at_notice = handler().asr.BytesForMs(c.at_notice_ms);
    const int64_t stamp_at_notice = [&] {
      // Each write reads a full 640 bytes, so the byte counts of the cases' times must be
      // multiples of 640. Otherwise the second loop would read past the end of `audio`.
      for (int at = 0; at < at_notice; at += 640) {
        handler().asr.Write(audio.data() + at, 640);
      }
      // Taken before the later audio is written, so it marks the ring's end at the moment of the
      // notice.
      return handler().asr.GetEndTs();
    }();
    for (size_t at = static_cast<size_t>(at_notice); at < audio.size(); at += 640) {
      handler().asr.Write(audio.data() + at, 640);
    }
    EasyMessage start(MSG_POLICY_CMD_VOICE_START);
    start.param1 = 800;  // 1200 ms of speech up to the notice
    start.param2 = 2000;
    // -1 means that the notice has no stamp.
    start.stamp = c.stamped ? stamp_at_notice : -1;
    // A ring that overflowed holds a little less than whole milliseconds.
    const size_t held = static_cast<size_t>(handler().asr.GetFilledSize());
    policy->HandleMessage(start);
    // The later of two positions: where speech is expected to start, and the oldest byte that the
    // ring still held. The second one can win only in the overflow case.
    const size_t from = std::max(static_cast<size_t>(handler().asr.BytesForMs(c.moved_from_ms)),
                                 audio.size() - held);
    // `from` is never below the expected start, so the unsigned difference can't wrap. It allows
    // an overflowed ring to have lost up to 3 bytes beyond whole milliseconds, and no more.
    ASSERT_LT(from - static_cast<size_t>(handler().asr.BytesForMs(c.moved_from_ms)), 4u);
    const int moved = static_cast<int>(audio.size() - from);
    ASSERT_EQ(handler().orv.GetFilledSize(), moved);
    std::vector<uint8_t> got(static_cast<size_t>(moved));
    ASSERT_EQ(handler().orv.Read(got.data(), moved), moved);
    EXPECT_TRUE(std::equal(got.begin(), got.end(), audio.begin() + static_cast<long>(from)))
        << "the audio from the start on, in order";
    EXPECT_EQ(handler().asr.GetFilledSize(), 0);
    EXPECT_EQ(policy->session_state.load(), kStateSentenceBegin);
    TearDown();
    host_.Clear();
    logs_.Clear();
  }
}

// The canceller's thread still puts frames out while the voice start moves
// the pre-speech audio (here while the request goes out): they follow that
// audio into the uplink, whole and in order, before the next frame.
TEST_F(TurnPolicyTest, FramesComingOutDuringTheVoiceStartFollowThePreSpeechAudio) {
  // With PCM on the uplink the bytes sent can be compared directly with the bytes written, which
  // an encoded format would not allow.
  Tap2TalkProcessPolicy* policy = Make<Tap2TalkProcessPolicy>(
      R"("sample_rate":16000,"dialog_attributes":{"inbound_format":"pcm"})");
  ASSERT_EQ(engine_->config.orv_config.GetFormat(), "pcm");
  // Make creates no audio engine. This test needs one for the canceller's callbacks and for the
  // count of held frames.
  engine_->audio_engine = std::make_shared<AudioEngine>(engine_.get());
  policy->dialog_state = kDialogListening;
  // 400 ms is exactly the span of the notice below (300 to 700), so all of this audio belongs in
  // front of the frames.
  std::vector<uint8_t> pre(static_cast<size_t>(handler().asr.BytesForMs(400)));
  for (size_t i = 0; i < pre.size(); ++i) pre[i] = static_cast<uint8_t>(i * 7);
  ASSERT_EQ(handler().asr.Write(pre.data(), static_cast<int>(pre.size())),
            static_cast<int>(pre.size()));
  // Every byte of frame n is 0x40 + n, so a lost, repeated or swapped frame changes the collected
  // uplink.
  auto frame = [](int n) { return std::vector<uint8_t>(640, static_cast<uint8_t>(0x40 + n)); };
  // From a thread of its own, as the canceller's worker calls.
  auto put_out = [&](int from, int to) {
    std::thread canceller([&] {
      for (int n = from; n < to; ++n) {
        const std::vector<uint8_t> f = frame(n);
        AudioEngine::AecToVadCallback(f.data(), 640, engine_.get());
        AudioEngine::AecToAsrCallback(f.data(), 640, engine_.get());
      }
    });
    canceller.join();
  };
  {
    std::lock_guard<std::mutex> lock(GetControl().hook_mutex);
    // Frames 0 to 2 arrive in the middle of HandleMessage, while the request is going out and the
    // turn isn't open yet.
    GetControl().on_send_human_speech = [&] { put_out(0, 3); };
  }
  EasyMessage start(MSG_POLICY_CMD_VOICE_START);
  start.param1 = 300;
  start.param2 = 700;
  policy->HandleMessage(start);
  ASSERT_EQ(policy->session_state.load(), kStateSentenceBegin);
  // Frames held during the voice start must have been passed on by the time it ends. Otherwise
  // frames 3 and 4, which come out next, would overtake them.
  EXPECT_EQ(engine_->audio_engine->HeldAecFrames(), 0u);
  put_out(3, 5);

  // Part of the audio may already have left as packages while the rest is still in "orv". The
  // packages are older, so they come first and the ring's remainder is appended.
  std::string uplink;
  for (const std::string& p : GetControl().Packages()) uplink += p;
  std::vector<uint8_t> left(static_cast<size_t>(handler().orv.GetFilledSize()));
  handler().orv.Read(left.data(), static_cast<int>(left.size()));
  uplink.append(left.begin(), left.end());
  std::string want(pre.begin(), pre.end());
  for (int n = 0; n < 5; ++n) {
    const std::vector<uint8_t> f = frame(n);
    want.append(f.begin(), f.end());
  }
  // The sizes are compared first, so a lost or doubled frame shows up as a difference in bytes,
  // 640 for each frame.
  ASSERT_EQ(uplink.size(), want.size());
  EXPECT_TRUE(uplink == want) << "pre-speech audio, then the frames in their order";
  // Proves that the frames really took the holding path; the right bytes alone would not show
  // that. The next check rules out that one was dropped.
  EXPECT_TRUE(logs_.Contains("hold this audio data(640bytes) from AEC about ASR until the resume"));
  EXPECT_FALSE(logs_.Contains("skip this audio data"));
}

// Nothing is written into "asr" here, as only the request matters. While the player still runs,
// the policy asks for the floor; once it has stopped, the same start sends the speech request
// directly.
TEST_F(TurnPolicyTest, VoiceStartWhileRespondingAsksForTheFloorUnlessThePlayerStopped) {
  struct Case {
    int player;
    int next;
    const char* expected_call;
  };
  const Case cases[] = {{kPlayerStarted, kDialogListening, "SendHumanRequestToSpeak:Speak"},
                        {kPlayerStopped, kDialogListening, "SendHumanSpeech"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.expected_call);
    Tap2TalkProcessPolicy* policy = Make<Tap2TalkProcessPolicy>();
    policy->dialog_state = kDialogResponding;
    policy->next_dialog_state = c.next;
    policy->player_state = c.player;
    policy->enable_voice_interrupt = true;  // the gate lets the start through
    EasyMessage start(MSG_POLICY_CMD_VOICE_START);
    start.param2 = 100;
    policy->HandleMessage(start);
    const std::vector<std::string> calls = GetControl().Calls();
    EXPECT_NE(std::find(calls.begin(), calls.end(), c.expected_call), calls.end());
    // Neither host_ nor logs_ is cleared, because this test reads neither.
    TearDown();
  }
}

struct ContentCase {
  const char* payload;
  bool back_to_idle;
};

// The turn ends only when `finished` is the boolean true and there is no usable text: empty,
// absent or not a string, such as 7. The string "true" doesn't count as finished, and a missing
// `finished` counts as not finished.
TEST_F(TurnPolicyTest, PushToTalkReturnsToIdleOnAnEmptyFinalRecognition) {
  const ContentCase cases[] = {
      {R"({"finished":true,"text":""})", true},    {R"({"finished":true})", true},
      {R"({"finished":true,"text":7})", true},     {R"({"finished":true,"text":"hi"})", false},
      {R"({"finished":false,"text":""})", false},  {R"({"text":""})", false},
      {R"({"finished":"true","text":""})", false},
  };
  // The check follows the host's delivery, which takes the event's text:
  // with the protocol's reading it reads that, without it the text it kept.
  for (bool with_reading : {true, false}) {
    for (const ContentCase& c : cases) {
      SCOPED_TRACE(std::string(c.payload) + (with_reading ? " with reading" : " text only"));
      Push2TalkProcessPolicy* policy = Make<Push2TalkProcessPolicy>();
      policy->dialog_state = kDialogListening;
      policy->vad_started = true;
      const ConvEvent content = Service("SpeechContent", c.payload);
      Deliver(policy, content, with_reading);
      // The service's event always reaches the host. Returning to Idle adds a second event made by
      // the policy, so two are awaited in those cases.
      const std::vector<HostEvent> seen = host_.Wait(c.back_to_idle ? 2 : 1);
      EXPECT_EQ(policy->dialog_state.load(), c.back_to_idle ? kDialogIdle : kDialogListening);
      EXPECT_EQ(policy->speech_content_finished.load(), c.back_to_idle);
      ASSERT_FALSE(seen.empty());
      // The recognition comes first and unchanged; the Idle event follows it.
      EXPECT_EQ(seen[0].text, content.GetAllResponse());
      if (c.back_to_idle) {
        ASSERT_EQ(seen.size(), 2u);
        EXPECT_EQ(seen[1].type, ConvEvent::kDialogStateChanged);
        EXPECT_NE(seen[1].text.find(R"("state":"Idle")"), std::string::npos) << seen[1].text;
        EXPECT_FALSE(policy->vad_started);
      }
      TearDown();
      host_.Clear();
    }
  }
}

// The host's event of a service event has its whole text and bytes, and
// the steps after the delivery still see what they read, whether the
// protocol handed its reading over or not.
TEST_F(TurnPolicyTest, HostEventHasTheWholeServiceEventAndLaterStepsStillReadIt) {
  for (bool with_reading : {true, false}) {
    SCOPED_TRACE(with_reading ? "with reading" : "text only");
    Tap2TalkProcessPolicy* policy = Make<Tap2TalkProcessPolicy>();
    const ConvEvent content = Service("RespondingContent", R"({"text":"hello user"})");
    Deliver(policy, content, with_reading);
    ConvEvent audio(std::vector<uint8_t>(640, 0x5a), std::string(), std::string());
    policy->ProcessProtocolEvent(&audio);
    // The interruption step reads the service's mode after the delivery.
    policy->enable_voice_interrupt = false;
    // As the WebSocket protocol types the service's Initialized.
    ConvEvent initialized = Service("Initialized", R"({"mode":"duplex"})");
    initialized.SetMsgType(ConvEvent::kConversationInitialized);
    Deliver(policy, initialized, with_reading);
    const std::vector<HostEvent> seen = host_.Wait(3);
    ASSERT_EQ(seen.size(), 3u) << logs_.Text();
    EXPECT_EQ(seen[0].text, content.GetAllResponse());
    EXPECT_EQ(seen[1].type, ConvEvent::kBinary);
    EXPECT_EQ(seen[1].bytes, 640);
    EXPECT_EQ(seen[2].text, initialized.GetAllResponse());
    EXPECT_TRUE(policy->enable_voice_interrupt);
    TearDown();
    host_.Clear();
  }
}

// Push-to-talk keeps the service's Listening and tells the host Idle; the
// protocol's reading, when handed over, changes with the text.
TEST_F(TurnPolicyTest, PushToTalkHoldsListeningWithOrWithoutTheReading) {
  // Index 0 keeps the host's text with the reading and index 1 the text without it. They are
  // compared after the loop, since both ways must give the host the same bytes.
  std::string texts[2];
  for (bool with_reading : {true, false}) {
    SCOPED_TRACE(with_reading ? "with reading" : "text only");
    Push2TalkProcessPolicy* policy = Make<Push2TalkProcessPolicy>();
    policy->dialog_state = kDialogResponding;
    const ConvEvent listening = Service("DialogStateChanged", R"({"state":"Listening"})");
    const Json::Value reading = Deliver(policy, listening, with_reading);
    const std::vector<HostEvent> seen = host_.Wait(1);
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_NE(seen[0].text.find(R"("state":"Idle")"), std::string::npos) << seen[0].text;
    if (with_reading) {
      // The state was changed in the reading too, not only in the text. Later steps that use the
      // reading would otherwise still see Listening where the host was told Idle.
      EXPECT_EQ(config_json::WriteCompact(reading), seen[0].text);
    }
    // The service's own event is kept with its original state, although the host received Idle.
    EXPECT_NE(std::string(policy->last_dialog_event.GetAllResponse()).find("Listening"),
              std::string::npos);
    texts[with_reading ? 0 : 1] = seen[0].text;
    TearDown();
    host_.Clear();
  }
  EXPECT_EQ(texts[0], texts[1]);
}

// A few bytes of low-bitrate Opus can carry 120 ms: every packet's audio
// reaches the host whole, however small the packet.
TEST_F(TurnPolicyTest, EveryDownlinkPacketReachesTheHostWhole) {
  constexpr int kPackets = 25;
  for (const testing::DownlinkCase& c : testing::DownlinkCases()) {
    SCOPED_TRACE(c.Name());
    Tap2TalkProcessPolicy* policy = Make<Tap2TalkProcessPolicy>();
    engine_->config.orv_config.SetOutboundFormat("raw-opus");
    engine_->config.orv_config.SetOutboundSampleRate(c.sample_rate);
    int error = 0;
    // The decoder's rate must match the outbound rate set above and the rate at which the packets
    // were encoded.
    ASSERT_EQ(engine_->decoder.TryCreateAudioDecoder("raw-opus", 1, c.sample_rate, &error), 0);
    const std::vector<std::vector<uint8_t>> packets =
        testing::OpusPackets(c.sample_rate, c.frame_ms, c.tone, kPackets);
    ASSERT_EQ(packets.size(), static_cast<size_t>(kPackets));
    for (const std::vector<uint8_t>& packet : packets) {
      ASSERT_FALSE(packet.empty());
      // The event takes the vector by move, so it is given a copy and `packets` stays intact.
      std::vector<uint8_t> data = packet;
      ConvEvent event(std::move(data), std::string(), std::string());
      policy->CallbackEventToUser(&event, kStateConversationStarted);
    }
    const std::vector<HostEvent> seen = host_.Wait(kPackets);
    ASSERT_EQ(seen.size(), static_cast<size_t>(kPackets)) << logs_.Text();
    for (const HostEvent& event : seen) EXPECT_EQ(event.bytes, c.PacketPcmBytes());
    // Counts decoded PCM, not the size of the packets. Each case has a new policy, so the sum
    // covers its 25 packets only.
    EXPECT_EQ(policy->recv_round_pcm_bytes,
              static_cast<uint64_t>(kPackets) * static_cast<uint64_t>(c.PacketPcmBytes()));
    TearDown();
    host_.Clear();
  }
}

TEST_F(TurnPolicyTest, TapToTalkOnceHoldsListeningUntilContinue) {
  Tap2TalkOnceProcessPolicy* policy = Make<Tap2TalkOnceProcessPolicy>();
  policy->ProcessProtocolEvent(Service("DialogStateChanged", R"({"state":"Listening"})"));
  std::vector<HostEvent> seen = host_.Wait(1);
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_NE(seen[0].text.find(R"("state":"Idle")"), std::string::npos) << seen[0].text;
  EXPECT_EQ(policy->dialog_state.load(), kDialogIdle);
  // While Listening is held back the policy is in Idle, and the host's audio is skipped instead of
  // being taken in.
  EXPECT_EQ(policy->CheckApiCall("UpdateAudioData"), kActionSkipped);

  EasyMessage go(MSG_POLICY_CMD_CONTINUE_ACTION);
  policy->HandleMessage(go);
  // The recorder still has the first event, so two in total means one new one.
  seen = host_.Wait(2);
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_NE(seen[1].text.find(R"("state":"Listening")"), std::string::npos) << seen[1].text;
  EXPECT_EQ(policy->dialog_state.load(), kDialogListening);
  // A second Continue while Listening changes nothing.
  policy->HandleMessage(go);
  // Asks for one event more than there should be, so that a late third one would still be caught.
  EXPECT_EQ(host_.Wait(3).size(), 2u);
}

TEST_F(TurnPolicyTest, ContinueIsUnknownToTapToTalk) {
  Tap2TalkProcessPolicy* policy = Make<Tap2TalkProcessPolicy>();
  EasyMessage go(MSG_POLICY_CMD_CONTINUE_ACTION);
  policy->HandleMessage(go);
  EXPECT_TRUE(logs_.Contains("occur unknown msg[30]"));
}

// One public call in one state, with the answer expected from each policy. 0 means that the call
// is let through; the other values are the codes it is refused or skipped with.
struct GateCase {
  const char* operation;
  int dialog;
  bool p2t_active;
  int tap;   // Tap2TalkProcessPolicy's answer
  int push;  // Push2TalkProcessPolicy's answer
};

// Tap-to-talk refuses the three HumanSpeech calls in these rows whatever the state. Push-to-talk
// takes a start when no speech is active, and a stop only with active speech while Listening.
// Interrupt in Idle is the reverse: tap-to-talk allows it and push-to-talk does not.
TEST_F(TurnPolicyTest, PublicCallGatesDifferWhereTheModesDo) {
  const GateCase cases[] = {
      {"StartHumanSpeech", kDialogIdle, false, kInvalidState, 0},
      {"StartHumanSpeech", kDialogIdle, true, kInvalidState, kAlreadyInvoked},
      {"StopHumanSpeech", kDialogListening, true, kInvalidState, 0},
      {"StopHumanSpeech", kDialogResponding, true, kInvalidState, kInvalidState},
      {"StopHumanSpeech", kDialogListening, false, kInvalidState, kInvalidState},
      {"CancelHumanSpeech", kDialogIdle, true, kInvalidState, 0},
      {"Interrupt", kDialogIdle, false, 0, kInvalidState},
      {"Interrupt", kDialogListening, false, kInvalidState, kInvalidState},
      {"Interrupt", kDialogResponding, false, 0, 0},
      {"UpdateRefData", kDialogListening, false, kActionSkipped, kActionSkipped},
      {"EnableMonologue", kDialogIdle, false, 0, kInvalidConvMode},
      {"PlayerStarted", kDialogListening, false, kInvalidState, kInvalidState},
  };
  for (const GateCase& c : cases) {
    SCOPED_TRACE(std::string(c.operation) + " in " + std::to_string(c.dialog));
    for (bool push : {false, true}) {
      TurnPolicy* policy = push ? static_cast<TurnPolicy*>(Make<Push2TalkProcessPolicy>())
                                : static_cast<TurnPolicy*>(Make<Tap2TalkProcessPolicy>());
      // Both flags are the same for each row, so the answers differ only by the policy, the dialog
      // state and p2t_speech_active.
      policy->initialized = true;
      policy->audio_engine_started = true;
      policy->dialog_state = c.dialog;
      policy->p2t_speech_active = c.p2t_active;
      EXPECT_EQ(policy->CheckApiCall(c.operation), push ? c.push : c.tap) << "push " << push;
      TearDown();
    }
  }
}

TEST_F(TurnPolicyTest, ManualVoiceStartNeedsTheExternalDetector) {
  for (bool external : {false, true}) {
    TurnPolicy* policy = Make<Tap2TalkProcessPolicy>(
        std::string(R"("enable_external_vad_module":)") + (external ? "true" : "false"));
    policy->dialog_state = kDialogListening;
    // The answer follows the configuration exactly, while the manual end is refused both with and
    // without the external detector.
    EXPECT_EQ(policy->CheckOperation("TriggerVadStartManually"), external);
    EXPECT_FALSE(policy->CheckOperation("TriggerVadEndManually"));
    TearDown();
  }
  // Push-to-talk refuses the manual start even with the external detector configured.
  TurnPolicy* push = Make<Push2TalkProcessPolicy>(R"("enable_external_vad_module":true)");
  push->dialog_state = kDialogListening;
  EXPECT_FALSE(push->CheckOperation("TriggerVadStartManually"));
}

// A quick service's SpeechStarted can be handled before the request call
// returns; the turn must not then wait for one that already came.
TEST_F(TurnPolicyTest, SpeechStartedBeforeTheRequestReturnsOpensTheUplink) {
  for (bool push : {false, true}) {
    SCOPED_TRACE(push ? "push-to-talk" : "tap-to-talk");
    TurnPolicy* policy = push ? static_cast<TurnPolicy*>(Make<Push2TalkProcessPolicy>())
                              : static_cast<TurnPolicy*>(Make<Tap2TalkProcessPolicy>());
    // Must come after Make, which resets the control and would clear this flag.
    GetControl().speech_started_on_send = true;
    policy->dialog_state = kDialogListening;
    EasyMessage send(MSG_POLICY_CMD_SEND_HUMAN_SPEECH);
    EXPECT_EQ(policy->SendHumanSpeech(send), 0);
    EXPECT_EQ(policy->session_state.load(), kStateSentenceBegin);
    // Zero means that no wait is pending. A start time written after the request returned would
    // leave the turn waiting for an event that was already handled.
    EXPECT_EQ(policy->human_speech_start_us.load(), 0) << "no wait for SpeechStarted is left";
    TearDown();
  }
}

TEST_F(TurnPolicyTest, InitLineIsThePolicysOwn) {
  struct InitCase {
    const char* tag;
    // A function for each row, because the policy type is a template argument and can't be stored
    // in the table.
    std::function<void()> make;
    const char* line;  // after the handle
  };
  const InitCase cases[] = {
      {"Tap2TalkPolicy", [this] { Make<Tap2TalkProcessPolicy>(); }, "init ORV audio conversation"},
      {"Tap2TalkOncePolicy", [this] { Make<Tap2TalkOnceProcessPolicy>(); },
       "init ORV audio conversation"},
      {"Push2TalkPolicy", [this] { Make<Push2TalkProcessPolicy>(); }, "init interaction protocol"},
      {"DuplexPolicy", [this] { Make<MixDuplexProcessPolicy>(); }, "init interaction protocol"},
      {"CloudDuplexPolicy", [this] { Make<CloudDuplexProcessPolicy>(); },
       "init interaction protocol"},
      {"FullDuplexPolicy", [this] { Make<FullDuplexProcessPolicy>(); },
       "init interaction protocol"},
  };
  for (const InitCase& c : cases) {
    SCOPED_TRACE(c.tag);
    // Cleared before the policy is made, because the line is written while Make runs.
    logs_.Clear();
    c.make();
    // Large enough for a 64-bit pointer: "[0x", 16 digits, "] " and the terminator take 22
    // characters.
    char handle[32];
    std::snprintf(handle, sizeof(handle), "[%p] ", policy_->handle);
    const std::vector<std::string> lines =
        testing::LinesWith(logs_, c.tag, testing::kLogDebug, c.line);
    // Compares the whole list, so a line written twice fails as well as a missing one.
    EXPECT_EQ(lines, std::vector<std::string>{std::string(handle) + c.line});
    // The other wording must not appear under any tag, which would happen if a policy logged
    // another policy's init line besides its own.
    const std::string other = std::string(c.line) == "init interaction protocol"
                                  ? "init ORV audio conversation"
                                  : "init interaction protocol";
    EXPECT_FALSE(logs_.Contains(other));
    TearDown();
  }
}

// Push-to-talk names the event and has no handle; the others keep the
// tap-to-talk line.
TEST_F(TurnPolicyTest, UplinkStopLineBeforeTheAudioEngineStops) {
  struct StopCase {
    const char* tag;
    std::function<void()> make;
    bool names_event;
  };
  const StopCase cases[] = {
      {"Push2TalkPolicy", [this] { Make<Push2TalkProcessPolicy>(); }, true},
      {"Tap2TalkPolicy", [this] { Make<Tap2TalkProcessPolicy>(); }, false},
  };
  for (const StopCase& c : cases) {
    SCOPED_TRACE(c.tag);
    c.make();
    // Cleared after the policy is made, unlike in the init test, since the line checked here comes
    // from the callback below.
    logs_.Clear();
    ConvEvent end(ConvEvent::kSentenceEnd, "", "", "");
    policy_->CallbackEventToUser(&end, kStateSentenceBegin);
    char handle[32];
    std::snprintf(handle, sizeof(handle), "[%p] ", policy_->handle);
    // The first state is the one passed to the callback; the second is the policy's own, read
    // after the callback has returned.
    const std::string states = "will stop AudioEngine, with state(" +
                               policy_->GetSessionStateString(kStateSentenceBegin) + " - " +
                               policy_->GetSessionStateString() + ").";
    const std::string expected =
        c.names_event
            ? "event_type is SentenceEnd, " + states
            : std::string(handle) + "event_type is kConversationFailed or kSentenceEnd, " + states;
    EXPECT_EQ(testing::LinesWith(logs_, c.tag, testing::kLogVerbose, states),
              std::vector<std::string>{expected});
    TearDown();
    host_.Clear();
  }
}

// Outside the wake-word mode the routing lines go with every frame of the
// canceller's output, the "===>" lines with every tenth; at a level that
// filters verbose lines none of them is written.
TEST_F(TurnPolicyTest, RoutingLinesGoWithEveryFrameOutsideTheWakeWordMode) {
  struct LevelCase {
    const char* name;
    int level;
    size_t per_frame;
    size_t per_tenth;
  };
  // 25 frames give 25 routing lines each, but 25 / 10 = 2 of the "===>" lines, for the tenth and
  // the twentieth frame.
  const LevelCase cases[] = {
      {"verbose", logsdk::Log::kVerbose, 25, 2},
      {"debug", logsdk::Log::kDebug, 0, 0},
  };
  for (const LevelCase& c : cases) {
    SCOPED_TRACE(c.name);
    Tap2TalkProcessPolicy* policy = Make<Tap2TalkProcessPolicy>(
        R"("sample_rate":16000,"dialog_attributes":{"inbound_format":"pcm"})");
    engine_->audio_engine = std::make_shared<AudioEngine>(engine_.get());
    policy->vad_created = true;
    policy->dialog_state = kDialogListening;
    policy->vad_started = true;
    // Checks that both routes are open before counting. With a closed route the zeros of the debug
    // case would prove nothing about the level.
    ASSERT_TRUE(policy->CheckOperation(policy_operation::kSendDataToVad));
    ASSERT_TRUE(policy->CheckOperation(policy_operation::kSendDataToOrv));
    // Must follow Make, which sets the level to verbose. TearDown then restores kInfo.
    logsdk::Log::SetLevel(c.level);
    logs_.Clear();
    const std::vector<uint8_t> frame(640, 0x21);
    for (int n = 0; n < 25; ++n) {
      AudioEngine::AecToVadCallback(frame.data(), 640, engine_.get());
      AudioEngine::AecToAsrCallback(frame.data(), 640, engine_.get());
    }
    auto count = [this](const std::string& needle) {
      return testing::LinesWith(logs_, "AudioEngine", testing::kLogVerbose, needle).size();
    };
    EXPECT_EQ(count("ready to update 640bytes from AEC to VAD in VAD RUNTIME"), c.per_frame);
    EXPECT_EQ(count("ready to update 640bytes from AEC to ASR in VAD RUNTIME, filled "),
              c.per_frame);
    EXPECT_EQ(count("ready to update 640bytes from AEC to ASR in ORV RUNTIME. "), c.per_frame);
    EXPECT_EQ(count("===> AecToVadCallback get new 640bytes data from AEC about VAD"), c.per_tenth);
    EXPECT_EQ(count("===> AecToAsrCallback get new 640 bytes data from AEC about ASR"),
              c.per_tenth);
    TearDown();
  }
}

}  // namespace
}  // namespace redezur
