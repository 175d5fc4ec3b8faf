// The host's audio on its way into the engine with nothing consuming it: a
// whole file pushed at once fits, the queue of engine messages stays a few
// entries long however many calls come, and a full queue refuses the call
// whole with its own code instead of dropping older audio.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "engine/audio/audio_process_handler.h"
#include "engine/conversation/conv_engine.h"
#include "engine/conversation/conv_engine_codes.h"
#include "engine/conversation/conv_engine_handler.h"
#include "engine/policy/modes/tap_to_talk_policy.h"
#include "redezur/conv_types.h"
#include "runtime/looper/easy_looper.h"
#include "testing/base/log_capture.h"
#include "testing/engine/engine_doubles.h"
#include "testing/engine/ws_policy_fixture.h"

namespace redezur {
namespace {

using testing::GetControl;
using testing::HostRecorder;

// Which of the two audio calls a case drives.
struct AudioCall {
  const char* name;
  bool reference;
};

class HostAudioQueueTest : public ::testing::TestWithParam<AudioCall> {
 protected:
  void SetUp() override {
    testing::InstallDoubles();
    GetControl().Reset();
    engine_.reset(new ConvEngine(&HostRecorder::Callback, nullptr, &host_, nullptr));
    // Reference audio is taken only with the library's own canceller.
    const std::string json =
        std::string(R"({"url":"ws://127.0.0.1:9/ws","apikey":"key-1","app_id":"app",)") +
        R"("workspace_id":"ws-1","appkey":"ak-1","token":"tk-1","ws_version":2,)" +
        R"("enable_vad_module":false,"enable_kws_module":false,"enable_aec_module":)" +
        (GetParam().reference ? "true" : "false") + "}";
    ASSERT_EQ(engine_->config.UpdateConvConfig(nullptr, json.c_str(), false), 0);
    ASSERT_EQ(engine_->audio_handler->InitRingBuffers(), 0);
    policy_ = std::make_shared<Tap2TalkProcessPolicy>(engine_.get());
    engine_->policy = policy_;
    ASSERT_EQ(policy_->Init(), 0);
    policy_->session_state = kStateConversationStarted;
    policy_->dialog_state = kDialogListening;
    policy_->connection_state = 1;
    policy_->initialized = true;
    policy_->audio_engine_started = true;
    // A queue that nobody polls: the engine's thread is late.
    engine_->engine_looper = std::make_shared<EasyLooper>();
  }
  void TearDown() override {
    if (engine_ != nullptr) {
      engine_->engine_looper->RemoveMessages(engine_->engine_handler, -1);
      engine_->protocol.Release(true);
      engine_->policy.reset();
    }
    policy_.reset();
    engine_.reset();
    GetControl().Reset();
  }

  int Push(const std::vector<uint8_t>& bytes) { return Push(bytes.data(), bytes.size()); }
  int Push(const uint8_t* data, unsigned long length) {
    return GetParam().reference ? engine_->UpdateRefData(data, length, 0)
                                : engine_->UpdateAudioData(data, length, 0);
  }
  BlockRingBuffer& Ring() {
    return GetParam().reference ? engine_->audio_handler->ref_transfer
                                : engine_->audio_handler->mic_transfer;
  }
  // Takes the queued engine messages out; with `run`, handles each as the
  // engine's thread would.
  int TakeQueued(bool run) {
    std::vector<EasyMessage> queued;
    engine_->engine_looper->RemoveMessages(engine_->engine_handler, -1,
                                           [&](EasyMessage& m) { queued.push_back(m); });
    for (EasyMessage& m : queued) {
      if (run) engine_->engine_handler->HandleMessage(m);
    }
    return static_cast<int>(queued.size());
  }
  // A frame-sized block of non-zero audio.
  static std::vector<uint8_t> Chunk(size_t bytes) {
    std::vector<uint8_t> chunk(bytes);
    for (size_t i = 0; i < bytes; ++i) chunk[i] = static_cast<uint8_t>(i * 13 + 1);
    return chunk;
  }

  testing::LogCapture logs_;
  HostRecorder host_;
  std::unique_ptr<ConvEngine> engine_;
  std::shared_ptr<TurnPolicy> policy_;
};

// An 8.6 s file pushed at once in 20 ms or 100 ms chunks at 16 kHz.
TEST_P(HostAudioQueueTest, AWholeFilePushedAtOnceIsTakenWithAFewMessages) {
  struct Burst {
    size_t chunk_bytes;
    int chunks;
  };
  const Burst bursts[] = {{640, 430}, {3200, 86}};
  for (const Burst& burst : bursts) {
    SCOPED_TRACE(burst.chunk_bytes);
    const std::vector<uint8_t> chunk = Chunk(burst.chunk_bytes);
    for (int i = 0; i < burst.chunks; ++i) ASSERT_EQ(Push(chunk), 0) << "chunk " << i;
    EXPECT_EQ(Ring().GetFilledSize(), static_cast<int>(burst.chunk_bytes) * burst.chunks);
    EXPECT_LE(TakeQueued(false), ConvEngine::kMaxPendingAudioPosts);
    Ring().Reset();
    engine_->pending_audio_posts = 0;
    engine_->pending_ref_posts = 0;
  }
}

TEST_P(HostAudioQueueTest, AFullQueueRefusesTheWholeCallWithItsCode) {
  const std::vector<uint8_t> chunk = Chunk(640);
  int taken = 0;
  int code = 0;
  while ((code = Push(chunk)) == 0) {
    ++taken;
    ASSERT_LT(taken, 100000) << "the queue never filled";
  }
  EXPECT_EQ(code, kAudioQueueFull);
  const int filled = Ring().GetFilledSize();
  EXPECT_EQ(filled, taken * 640) << "older audio was dropped";
  EXPECT_GT(filled + 640, Ring().GetLimit());
  EXPECT_EQ(Push(chunk), kAudioQueueFull);
  EXPECT_EQ(Ring().GetFilledSize(), filled) << "a refused call took some of its audio";
  EXPECT_TRUE(logs_.Contains("queue of host audio full")) << logs_.Text();
  EXPECT_LE(TakeQueued(true), ConvEngine::kMaxPendingAudioPosts) << taken << " calls";

  // Once the engine has read what it holds, the host's audio is taken again
  // and gets a message of its own.
  std::vector<uint8_t> sink(static_cast<size_t>(filled));
  uint64_t ts = 0;
  ASSERT_EQ(Ring().Read(sink.data(), filled, &ts), filled);
  EXPECT_EQ(Push(chunk), 0);
  EXPECT_EQ(TakeQueued(false), 1);
}

TEST_P(HostAudioQueueTest, MoreThanTheQueueCanEverHoldIsRefusedWhole) {
  const std::vector<uint8_t> large = Chunk(static_cast<size_t>(Ring().GetLimit()) + 2);
  EXPECT_EQ(Push(large), kInvalidParameters);
  EXPECT_EQ(Ring().GetFilledSize(), 0);
  EXPECT_EQ(TakeQueued(false), 0);
  const std::vector<uint8_t> whole = Chunk(static_cast<size_t>(Ring().GetLimit()));
  EXPECT_EQ(Push(whole), 0) << "exactly the queue's size fits";
}

INSTANTIATE_TEST_SUITE_P(Calls, HostAudioQueueTest,
                         ::testing::Values(AudioCall{"SendAudioData", false},
                                           AudioCall{"SendRefData", true}),
                         [](const ::testing::TestParamInfo<AudioCall>& info) {
                           return std::string(info.param.name);
                         });

}  // namespace
}  // namespace redezur
