// A canceller plugged into its seam: the audio engine feeds it, and the
// reference audio left when the host's player stops reaches it before the
// policy is told.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "engine/audio/aec_itf.h"
#include "engine/audio/audio_process_handler.h"
#include "engine/conversation/conv_engine.h"
#include "redezur/conversation.h"
#include "testing/base/log_capture.h"
#include "testing/base/temp_dir.h"
#include "testing/engine/engine_doubles.h"

namespace redezur {
namespace testing {
namespace {

// Records what it is fed in the doubles' shared call list, so that its
// order against the protocol's calls shows.
class RecordingCanceller : public AecCanceller {
 public:
  int Init(const AecSettings& settings, const AecCallbacks*) override {
    Record("AecInit:" + std::to_string(settings.mic_sample_rate) + "/" +
           std::to_string(settings.ref_sample_rate));
    return 0;
  }
  int UpdateAudio(const uint8_t*, const uint8_t*, int64_t, int64_t, int mic_length,
                  int ref_length) override {
    Record("AecAudio:" + std::to_string(mic_length) + "+" + std::to_string(ref_length));
    return 0;
  }
  void PlayerStart() override { Record("AecPlayerStart"); }
  void PlayerEnd() override { Record("AecPlayerEnd"); }
  void Reset() override {}
  void Pause() override {}
  void Resume() override {}
  int AlignApplyScale(int scale) override {
    Record("AecScale:" + std::to_string(scale));
    return 0;
  }
  void UpdateIds(const std::string&) override {}

 private:
  static void Record(const std::string& call) {
    Control& control = GetControl();
    std::lock_guard<std::mutex> lock(control.record_mutex);
    control.calls.push_back(call);
  }
};

class CancellerSeamTest : public ::testing::Test {
 protected:
  void SetUp() override {
    InstallDoubles();
    GetControl().Reset();
    AecCanceller::SetFactory(
        []() -> std::unique_ptr<AecCanceller> { return std::make_unique<RecordingCanceller>(); });
  }
  void TearDown() override {
    AecCanceller::SetFactory(nullptr);
    GetControl().Reset();
  }
  LogCapture logs_;
};

size_t IndexOf(const std::vector<std::string>& calls, const std::string& call) {
  for (size_t i = 0; i < calls.size(); ++i) {
    if (calls[i] == call) return i;
  }
  return calls.size();
}

TEST_F(CancellerSeamTest, ReferenceLeftAtPlayerStopReachesTheCancellerFirst) {
  Conversation* conversation =
      Conversation::CreateConversation(&testing::DiscardEvent, nullptr, nullptr);
  const std::string config =
      TestConfig(R"("mode":"tap_to_talk","enable_aec_module":true,"aec_apply_scale":700,)"
                 R"("upstream":{"sample_rate":16000},"downstream":{"sample_rate":48000})");
  ASSERT_EQ(conversation->Connect(config.c_str()), 0);
  std::vector<unsigned char> reference(3200, 5);
  ASSERT_EQ(conversation->SendRefData(reference.data(), reference.size()), 0);
  ASSERT_EQ(conversation->SetAction(kPlayerStopped), 0);
  ASSERT_EQ(conversation->SetAction(kPullOutHeadphones), 0);
  ASSERT_EQ(conversation->SetAction(kCancelHumanSpeech), 0);  // behind the posted ones
  const std::vector<std::string> calls = GetControl().Calls();
  EXPECT_LT(IndexOf(calls, "AecInit:16000/48000"), calls.size());
  const size_t pushed = IndexOf(calls, "AecAudio:0+3200");
  const size_t told = IndexOf(calls, "SendHumanListeningEnded");
  const size_t ended = IndexOf(calls, "AecPlayerEnd");
  ASSERT_LT(pushed, calls.size()) << "the reference left in the ring is pushed";
  ASSERT_LT(told, calls.size());
  EXPECT_LT(pushed, told);
  EXPECT_LT(told, ended);
  EXPECT_LT(IndexOf(calls, "AecScale:700"), calls.size());
  delete conversation;
}

// With cancellation off the microphone audio passes the canceller by, but
// its interface still dumps every microphone and reference block it is
// handed, as with cancellation on.
TEST_F(CancellerSeamTest, WithCancellationOffTheRawDumpsGetEveryBlock) {
  TempDir debug;
  Conversation* conversation =
      Conversation::CreateConversation(&testing::DiscardEvent, nullptr, nullptr);
  const std::string config =
      TestConfig(R"("save_wav":true,"save_log":false,"debug_path":")" + debug.path() +
                 R"(","upstream":{"sample_rate":16000},"downstream":{"sample_rate":16000})");
  ASSERT_EQ(conversation->Connect(config.c_str()), 0);
  ConvEngine* engine = GetControl().engine;
  ASSERT_NE(engine, nullptr);
  constexpr int kBlocks = 25;
  std::string mic_sent;
  std::string ref_sent;
  for (int k = 0; k < kBlocks; ++k) {
    const std::vector<unsigned char> ref(640, static_cast<unsigned char>(0x80 + k));
    const std::vector<unsigned char> mic(640, static_cast<unsigned char>(k + 1));
    ASSERT_EQ(conversation->SendRefData(ref.data(), ref.size()), 0);
    ASSERT_EQ(conversation->SendAudioData(mic.data(), mic.size(), kEncoderTypePcm), 0);
    ref_sent.append(ref.begin(), ref.end());
    mic_sent.append(mic.begin(), mic.end());
  }
  // Every block has left the handler's rings, and the message that took the
  // last one out has ended when a message posted behind it runs.
  AudioProcessHandler& handler = *engine->audio_handler;
  for (int i = 0; i < 2000; ++i) {
    if (handler.mic_transfer.IsEmpty() && handler.mic.IsEmpty() && handler.ref_transfer.IsEmpty() &&
        handler.ref.IsEmpty()) {
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  struct Behind : EasyHandler {
    std::promise<void> ran;
    void HandleMessage(EasyMessage&) override { ran.set_value(); }
  };
  auto behind = std::make_shared<Behind>();
  std::future<void> ran = behind->ran.get_future();
  engine->audio_looper->SendMessage(behind, EasyMessage(0));
  ASSERT_EQ(ran.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  ASSERT_EQ(conversation->Disconnect(), 0);  // closes the dumps
  EXPECT_EQ(ReadFile(debug.File("mic_in_aec_.pcm")), mic_sent);
  EXPECT_EQ(ReadFile(debug.File("ref_in_aec_.pcm")), ref_sent);
  const std::vector<std::string> calls = GetControl().Calls();
  EXPECT_EQ(IndexOf(calls, "AecInit:16000/16000"), calls.size()) << "a canceller was made";
  delete conversation;
}

}  // namespace
}  // namespace testing
}  // namespace redezur
