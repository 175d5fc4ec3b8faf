// Where the mix, cloud and full duplex rows part ways at a dialog change
// and at a voice start: what the service is told, the uplink flag, the
// detector's rings and restarts.
#include <gtest/gtest.h>
#include <json/json.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "engine/audio/audio_engine.h"
#include "engine/audio/audio_process_handler.h"
#include "engine/conversation/conv_engine.h"
#include "engine/policy/modes/cloud_duplex_policy.h"
#include "engine/policy/modes/full_duplex_policy.h"
#include "engine/policy/modes/mix_duplex_policy.h"
#include "runtime/json/json_helpers.h"
#include "testing/base/log_capture.h"
#include "testing/engine/engine_doubles.h"
#include "testing/engine/kws_doubles.h"

namespace redezur {
namespace testing {
namespace {

enum Row { kMix, kCloud, kFull };

class DuplexPolicyTest : public ::testing::Test {
 protected:
  using PolicyFactory = std::function<std::shared_ptr<TurnPolicy>(ConvEngine*)>;
  // `factory`, when given, makes the row's policy in place of the plain one.
  void Make(Row row, const std::string& extra, const PolicyFactory& factory = nullptr) {
    InstallDoubles();
    GetControl().Reset();
    engine_.reset(new ConvEngine(&Callback, nullptr, nullptr, nullptr));
    const char* mode = row == kMix ? "duplex" : row == kCloud ? "cloud_duplex" : "full_duplex";
    std::string json = R"({"url":"ws://127.0.0.1:9/ws","apikey":"k","app_id":"a",)"
                       R"("workspace_id":"w","token":"t","appkey":"ak","enable_aec_module":false,)"
                       R"("enable_kws_module":false,"mode":")" +
                       std::string(mode) + "\"";
    if (!extra.empty()) json += "," + extra;
    json += "}";
    ASSERT_EQ(engine_->config.UpdateConvConfig(nullptr, json.c_str(), false), 0) << json;
    ASSERT_EQ(engine_->audio_handler->InitRingBuffers(), 0);
    if (row == kMix) policy_ = std::make_shared<MixDuplexProcessPolicy>(engine_.get());
    if (row == kCloud) policy_ = std::make_shared<CloudDuplexProcessPolicy>(engine_.get());
    if (row == kFull) policy_ = std::make_shared<FullDuplexProcessPolicy>(engine_.get());
    if (factory) policy_ = factory(engine_.get());
    engine_->policy = policy_;
    engine_->audio_engine = std::make_shared<AudioEngine>(engine_.get());
    ASSERT_EQ(engine_->audio_engine->Initialize(), 0);
    ASSERT_EQ(policy_->Init(), 0);
    policy_->connection_state = 1;
    policy_->session_state = kStateConversationStarted;
    std::lock_guard<std::mutex> lock(GetControl().record_mutex);
    GetControl().calls.clear();
  }
  void TearDown() override {
    if (engine_ != nullptr) {
      engine_->protocol.Release(true);
      engine_->audio_engine.reset();
      engine_->policy.reset();
    }
    policy_.reset();
    engine_.reset();
    GetControl().Reset();
  }
  static void Callback(ConvEvent*, void*) {}
  void DialogTo(const std::string& state) {
    Json::Value root(Json::objectValue);
    root["header"]["name"] = "DialogStateChanged";
    root["header"]["namespace"] = "Conversation";
    root["payload"]["state"] = state;
    ConvEvent event(config_json::WriteCompact(root));
    TurnPolicy::OnProtocolEvent(&event, engine_.get());
  }
  int Calls(const std::string& name) {
    const std::vector<std::string> calls = GetControl().Calls();
    return static_cast<int>(std::count(calls.begin(), calls.end(), name));
  }
  void FillRings() {
    const std::vector<uint8_t> bytes(3200, 7);
    engine_->audio_handler->asr.Write(bytes.data(), static_cast<int>(bytes.size()));
  }
  int DetectorStarts() { return ScriptedEnginesScope::detector()->log.Count("Start"); }

  LogCapture logs_;
  ScriptedEnginesScope engines_;
  std::unique_ptr<ConvEngine> engine_;
  std::shared_ptr<TurnPolicy> policy_;
};

struct ListeningCase {
  const char* name;
  Row row;
  const char* config;
  bool continuous;   // the continuous bidirectional data flag
  int human_speech;  // SendHumanSpeech calls for an owed speech
  bool rings_kept;
  bool detector_restarted;
};

class DuplexListeningTest : public DuplexPolicyTest,
                            public ::testing::WithParamInterface<ListeningCase> {};

TEST_P(DuplexListeningTest, ChangeToListeningOpensTheOwedSpeechOrMarksTheUplink) {
  const ListeningCase& c = GetParam();
  Make(c.row, c.config);
  engine_->config.orv_config.SetContinuousBidirectionalData(c.continuous);
  policy_->dialog_state = kDialogResponding;
  policy_->should_send_human_speech = true;
  policy_->enable_voice_interrupt_future = false;
  FillRings();
  const int starts = ScriptedEnginesScope::detector() != nullptr ? DetectorStarts() : 0;
  DialogTo("Listening");
  EXPECT_EQ(Calls("SendHumanSpeech"), c.human_speech);
  EXPECT_TRUE(policy_->orv_sending);
  EXPECT_EQ(engine_->audio_handler->asr.GetFilledSize() > 0, c.rings_kept);
  if (ScriptedEnginesScope::detector() != nullptr) {
    EXPECT_EQ(DetectorStarts() > starts, c.detector_restarted);
  } else {
    EXPECT_FALSE(c.detector_restarted);
  }
}

constexpr const char* kVadOn = R"("enable_vad_module":true)";

INSTANTIATE_TEST_SUITE_P(
    Duplex, DuplexListeningTest,
    ::testing::Values(ListeningCase{"mix_owed_speech", kMix, kVadOn, false, 1, false, true},
                      ListeningCase{"mix_continuous", kMix, kVadOn, true, 0, false, true},
                      ListeningCase{"cloud", kCloud, "", true, 0, true, false},
                      ListeningCase{"full_continuous", kFull, "", true, 0, false, true}),
    [](const ::testing::TestParamInfo<ListeningCase>& info) {
      return std::string(info.param.name);
    });

TEST_F(DuplexPolicyTest, CloudKeepsTheDetectorAndFlagsAtRespondingAsTheServiceDecides) {
  Make(kCloud, "");
  policy_->dialog_state = kDialogListening;
  policy_->vad_started = true;
  policy_->orv_sending = true;
  DialogTo("Responding");
  EXPECT_FALSE(policy_->vad_started);
  EXPECT_FALSE(policy_->orv_sending);
  EXPECT_FALSE(logs_.Contains("ready to restart VAD engine"));
}

struct VoiceStartCase {
  const char* name;
  Row row;
  int dialog;
  bool orv_sending;
  std::string call;     // "" none
  bool sentence_begin;  // the session state moves to kStateSentenceBegin
};

class DuplexVoiceStartTest : public DuplexPolicyTest,
                             public ::testing::WithParamInterface<VoiceStartCase> {};

TEST_P(DuplexVoiceStartTest, VoiceStartTellsTheServiceWhatTheModeWants) {
  const VoiceStartCase& c = GetParam();
  Make(c.row, kVadOn);
  policy_->dialog_state = c.dialog;
  policy_->next_dialog_state = c.dialog;
  policy_->orv_sending = c.orv_sending;
  FillRings();
  EasyMessage message(MSG_POLICY_CMD_VOICE_START);
  message.param1 = 0;
  message.param2 = 100;
  policy_->HandleMessage(message);
  const std::vector<std::string> calls = GetControl().Calls();
  if (c.call.empty()) {
    EXPECT_TRUE(calls.empty()) << ::testing::PrintToString(calls);
  } else {
    EXPECT_EQ(calls, std::vector<std::string>{c.call});
  }
  EXPECT_TRUE(policy_->vad_started);
  EXPECT_TRUE(policy_->CheckOperation("SendDataToOrv"));
  EXPECT_EQ(policy_->session_state == kStateSentenceBegin, c.sentence_begin);
  EXPECT_EQ(engine_->audio_handler->orv.GetFilledSize(), 3200);  // 100 ms moved up
}

INSTANTIATE_TEST_SUITE_P(
    Duplex, DuplexVoiceStartTest,
    ::testing::Values(
        VoiceStartCase{"mix_listening", kMix, kDialogListening, false, "SendHumanSpeech", true},
        VoiceStartCase{"mix_listening_sending", kMix, kDialogListening, true, "", true},
        VoiceStartCase{"mix_responding", kMix, kDialogResponding, false,
                       "SendHumanRequestToSpeak:Speak", true},
        VoiceStartCase{"cloud_responding", kCloud, kDialogResponding, true,
                       "SendHumanRequestToSpeak:Speak", true},
        VoiceStartCase{"full_listening", kFull, kDialogListening, false, "", false},
        VoiceStartCase{"full_responding", kFull, kDialogResponding, false, "", false}),
    [](const ::testing::TestParamInfo<VoiceStartCase>& info) {
      return std::string(info.param.name);
    });

// The full duplex policy with a hook on its uplink gate, called once, on
// the thread that asks first: there the canceller's thread has written its
// frame into "asr" and not yet asked whether the frame goes up.
class GateHookedFullDuplex : public FullDuplexProcessPolicy {
 public:
  using FullDuplexProcessPolicy::FullDuplexProcessPolicy;
  bool CheckOperation(const std::string& operation) override {
    if (operation == "SendDataToOrv" && on_uplink_gate) {
      std::function<void()> hook = std::move(on_uplink_gate);
      on_uplink_gate = nullptr;
      hook();
    }
    return FullDuplexProcessPolicy::CheckOperation(operation);
  }
  std::function<void()> on_uplink_gate;
};

// A voice start lands while the canceller's thread is between a frame's
// "asr" write and its uplink gate. The move takes that frame up with the
// audio before it; were the uplink opened before the frame asked its gate,
// it would go up a second time (a frame more than the host gave). The pause
// waits for the frame's routes instead, and the frame goes up once.
TEST_F(DuplexPolicyTest, AVoiceStartDuringAFramesRoutesSendsThatFrameOnce) {
  GateHookedFullDuplex* hooked = nullptr;
  Make(kFull, kVadOn, [&hooked](ConvEngine* engine) {
    auto policy = std::make_shared<GateHookedFullDuplex>(engine);
    hooked = policy.get();
    return policy;
  });
  ASSERT_NE(hooked, nullptr);
  ASSERT_TRUE(policy_->vad_created);
  policy_->dialog_state = kDialogListening;
  policy_->next_dialog_state = kDialogListening;
  // 100 ms before the frame and the 20-ms frame, every sample its own.
  std::vector<int16_t> stream(1920);
  for (size_t i = 0; i < stream.size(); ++i) stream[i] = static_cast<int16_t>(i + 1);
  const int before = 2 * 1600;
  AudioProcessHandler& rings = *engine_->audio_handler;
  rings.asr.Write(stream.data(), before);
  const uint8_t* frame = reinterpret_cast<const uint8_t*>(stream.data()) + before;

  std::mutex mutex;
  std::condition_variable cv;
  bool at_gate = false;
  hooked->on_uplink_gate = [&] {
    {
      std::lock_guard<std::mutex> lock(mutex);
      at_gate = true;
    }
    cv.notify_all();
    // Stay here until the voice start has opened the uplink, or waits for
    // this frame to finish its routes.
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!policy_->vad_started && !logs_.Contains("the pause waits for it") &&
           std::chrono::steady_clock::now() < give_up) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  };
  std::thread canceller([&] { AudioEngine::AecToAsrCallback(frame, 640, engine_.get()); });
  bool reached = false;
  {
    std::unique_lock<std::mutex> lock(mutex);
    reached = cv.wait_for(lock, std::chrono::seconds(20), [&] { return at_gate; });
  }
  EXPECT_TRUE(reached) << "the frame never asked the uplink gate";
  if (reached) {
    EasyMessage message(MSG_POLICY_CMD_VOICE_START);
    message.param1 = 0;
    message.param2 = 200;
    policy_->HandleMessage(message);
  }
  canceller.join();
  ASSERT_TRUE(reached);
  EXPECT_TRUE(policy_->vad_started);
  EXPECT_TRUE(logs_.Contains("the pause waits for it"));

  // What the uplink holds and what it sent: the stream once, in order.
  std::vector<uint8_t> uplink;
  for (const std::string& package : GetControl().Packages()) {
    uplink.insert(uplink.end(), package.begin(), package.end());
  }
  const int held = rings.orv.GetFilledSize();
  std::vector<uint8_t> rest(static_cast<size_t>(held));
  ASSERT_EQ(rings.orv.Read(rest.data(), held), held);
  uplink.insert(uplink.end(), rest.begin(), rest.end());
  const size_t whole = 2 * stream.size();
  ASSERT_EQ(uplink.size(), whole) << "bytes beyond the stream: " << uplink.size() - whole;
  EXPECT_EQ(std::memcmp(uplink.data(), stream.data(), whole), 0);
  EXPECT_EQ(rings.asr.GetFilledSize(), 0);
}

TEST_F(DuplexPolicyTest, ManualVoiceStartPausesTheCancellerOnlyInCloudAndFull) {
  for (Row row : {kMix, kCloud, kFull}) {
    Make(row, R"("voice_activity_detection_attributes":{"enable_external_vad_module":true})");
    logs_.Clear();
    policy_->dialog_state = kDialogListening;
    EasyMessage message(0);
    // The cloud and full configurations turn the external detector off, so
    // the host's start is refused there; the pause brackets it all the same.
    EXPECT_EQ(policy_->TriggerVadStartManually(message), row == kMix ? 0 : kInvalidState) << row;
    EXPECT_EQ(logs_.Contains("Pause data from AEC"), row != kMix) << row;
    EXPECT_EQ(Calls("SendHumanSpeech"), row == kMix ? 1 : 0) << row;
    TearDown();
  }
}

}  // namespace
}  // namespace testing
}  // namespace redezur
