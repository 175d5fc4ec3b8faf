// The audio handler's uplink gates and waits, driven directly.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <future>
#include <memory>
#include <mutex>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "dialog/orv_config.h"
#include "engine/audio/audio_engine.h"
#include "engine/audio/audio_process_handler.h"
#include "engine/conversation/conv_engine.h"
#include "redezur/conversation.h"
#include "redezur/log.h"
#include "runtime/util/time_utils.h"
#include "testing/base/log_capture.h"
#include "testing/base/log_lines.h"
#include "testing/engine/engine_doubles.h"

namespace redezur {
namespace testing {
namespace {

// An engine with a policy, the test protocol, an encoder and rings, but no
// threads: SendDataToServer runs on the test's thread.
class UplinkTest : public ::testing::Test {
 protected:
  void SetUp() override {
    InstallDoubles();
    GetControl().Reset();
  }
  void TearDown() override {
    if (engine_ != nullptr) engine_->protocol.Release(false);
    engine_.reset();
    GetControl().Reset();
  }
  void Make(const std::string& format) {
    engine_.reset(new ConvEngine(nullptr, nullptr, nullptr, nullptr));
    const std::string extra = R"("format":")" + format + R"(","sample_rate":16000,"upstream":{)" +
                              R"("audio_format":")" + format + R"(","sample_rate":16000})";
    ASSERT_EQ(engine_->config.UpdateConvConfig(nullptr, TestConfig(extra).c_str(), false), 0);
    engine_->policy = std::make_shared<TestPolicy>(engine_.get(), false);
    engine_->protocol.Init(ProtocolEventCallback(), engine_->config.orv_config, engine_.get());
    int error = 0;
    engine_->encoder.TryCreateAudioEncoder(format, 1, 16000, &error);
    ASSERT_EQ(engine_->audio_handler->InitRingBuffers(), 0);
  }
  int Send(int bytes) {
    std::vector<unsigned char> pcm(static_cast<size_t>(bytes), 3);
    EasyMessage message(4);
    message.obj = pcm.data();
    message.size = bytes;
    return engine_->audio_handler->SendDataToServer(message);
  }
  ConvProcessPolicy& policy() { return *engine_->policy; }
  AudioProcessHandler& handler() { return *engine_->audio_handler; }

  LogCapture logs_;
  std::unique_ptr<ConvEngine> engine_;
};

TEST_F(UplinkTest, OutsideASentenceAudioIsBufferedThenSentWhole) {
  Make("raw-opus");
  policy().orv_sending = true;
  policy().session_state = kStateConversationStarted;
  EXPECT_EQ(Send(1280), 0);
  EXPECT_TRUE(GetControl().Packages().empty());
  EXPECT_GT(handler().orv_encoded.GetFilledSize(), 0) << "encoded while waiting";
  policy().session_state = kStateSentenceBegin;
  EXPECT_EQ(Send(640), 0);
  EXPECT_EQ(GetControl().Packages().size(), 3u);
  EXPECT_EQ(handler().orv_encoded.GetFilledSize(), 0);
}

TEST_F(UplinkTest, SpeechStartedWaitHoldsAudioWithoutSleepingThenSendsAll) {
  Make("pcm");
  policy().orv_sending = true;
  policy().session_state = kStateSentenceBegin;
  // Each frame comes at the start of the 200 ms wait: it is held, and the
  // call returns while the wait is still open instead of sleeping it out.
  // The wait restarts per frame: on a loaded machine five calls in a row
  // may outlast one wait, a single call hardly.
  for (int i = 0; i < 5; ++i) {
    const int64_t begin = SteadyNowUs();
    policy().human_speech_start_us = begin;
    EXPECT_EQ(Send(640), 0);
    EXPECT_LT(SteadyNowUs() - begin, 200000) << "frame " << i << " slept on";
    EXPECT_NE(policy().human_speech_start_us.load(), 0) << "frame " << i;
  }
  EXPECT_TRUE(GetControl().Packages().empty());
  policy().human_speech_start_us = SteadyNowUs() - 250000;
  EXPECT_EQ(Send(640), 0);
  EXPECT_EQ(GetControl().Packages().size(), 6u);
  EXPECT_TRUE(logs_.Contains("Wait SpeechStarted timeout"));
  EXPECT_EQ(policy().human_speech_start_us.load(), 0);
}

struct HeldCase {
  const char* name;
  bool sending;
  int session_state;
  size_t sent;  // packages out at the end of speech
};

// Five frames held by the SpeechStarted wait, then the end of speech.
TEST_F(UplinkTest, EndOfSpeechSendsWhatTheWaitHeldUnderTheSameGates) {
  const HeldCase cases[] = {
      {"open", true, kStateSentenceBegin, 5},
      {"sending closed", false, kStateSentenceBegin, 0},
      {"outside a sentence", true, kStateConversationStarted, 0},
  };
  for (const HeldCase& c : cases) {
    Make("pcm");
    GetControl().Reset();
    policy().orv_sending = true;
    policy().session_state = kStateSentenceBegin;
    policy().human_speech_start_us = SteadyNowUs();
    for (int i = 0; i < 5; ++i) EXPECT_EQ(Send(640), 0);
    ASSERT_TRUE(GetControl().Packages().empty()) << c.name;
    policy().orv_sending = c.sending;
    policy().session_state = c.session_state;
    handler().SendHeldAudio();
    EXPECT_EQ(GetControl().Packages().size(), c.sent) << c.name;
    EXPECT_EQ(handler().orv.GetFilledSize(), c.sent == 0 ? 5 * 640 : 0) << c.name;
    if (c.sent > 0) {
      EXPECT_EQ(policy().human_speech_start_us.load(), 0) << c.name;
    }
    engine_->protocol.Release(false);
  }
}

// Blocks encoded on one thread while another sends what the uplink holds
// (the held-audio send once the service's SpeechStarted came): every package
// leaves whole and none is lost, a header never read without its package.
TEST_F(UplinkTest, PackagesLeaveWholeWhileAnotherThreadSends) {
  Make("opu");
  policy().orv_sending = true;
  policy().session_state = kStateSentenceBegin;
  constexpr size_t kBlocks = 2000;
  std::atomic<bool> done{false};
  std::thread held([&] {
    EasyMessage send_held(AudioProcessHandler::MSG_AUDIO_CMD_SEND_HELD);
    while (!done) handler().HandleMessage(send_held);
  });
  for (size_t i = 0; i < kBlocks; ++i) Send(640);
  done = true;
  held.join();
  const std::vector<std::string> packages = GetControl().Packages();
  EXPECT_EQ(packages.size(), kBlocks);
  size_t bad = 0;
  for (const std::string& p : packages) {
    bad += p.empty() || static_cast<unsigned char>(p[0]) != p.size() - 1;
  }
  EXPECT_EQ(bad, 0u) << "packages that are not one whole opu packet";
  EXPECT_FALSE(logs_.Contains("orv_encoded_ring_buffer!")) << "framing lost";
  EXPECT_FALSE(logs_.Contains("ret_len is")) << "a header without its package";
}

TEST_F(UplinkTest, AFramingHeaderThatIsNotOursResetsTheEncodedRing) {
  Make("opu");
  policy().orv_sending = true;
  policy().session_state = kStateSentenceBegin;
  const char junk[] = "NotOggOpus";
  handler().orv_encoded.Write(junk, 9);
  EXPECT_EQ(Send(100), 0);
  EXPECT_TRUE(logs_.Contains("cannot get package size info of orv_encoded_ring_buffer!"));
  EXPECT_EQ(handler().orv_encoded.GetFilledSize(), 0);
  EXPECT_TRUE(GetControl().Packages().empty());
}

TEST_F(UplinkTest, WithoutSendingFlagNothingLeaves) {
  Make("pcm");
  policy().session_state = kStateSentenceBegin;
  EXPECT_EQ(Send(1280), 0);
  EXPECT_TRUE(GetControl().Packages().empty());
  EXPECT_EQ(handler().orv.GetFilledSize(), 1280);
}

struct RateCase {
  int in;
  int out;
  const char* format;
  int code;
  int mic_bytes;  // of the microphone-rate rings
  int ref_bytes;  // of the reference rings
  const char* log;
};

// Every ring holds the same time of its own rate's audio (16 s at the
// configured 512,000 bytes for 16 kHz, never less): a reference rate below
// the microphone's, or not a whole multiple of it, sizes its rings by the
// rates, not by their whole-number ratio (which made 0 or too little).
TEST_F(UplinkTest, RingSizesFollowTheRatesTheServiceGives) {
  const RateCase cases[] = {
      {16000, 48000, "pcm", 0, 512000, 1536000, nullptr},
      {16000, 44100, "pcm", 0, 512000, 1411200, nullptr},
      {16000, 8000, "pcm", 0, 512000, 256000, nullptr},
      {48000, 16000, "pcm", 0, 1536000, 512000, nullptr},
      {22050, 48000, "pcm", 0, 705600, 1536000, nullptr},
      {8000, 48000, "pcm", 0, 512000, 3072000, nullptr},
      {48000, 48000, "opus", 0, 1536000, 1536000, nullptr},
      {1000, 48000, "pcm", 53, 0, 0,
       "inbound sample_rate 1000: the audio path takes 8000 to 192000."},
      {16000, 1000000, "pcm", 53, 0, 0,
       "outbound sample_rate 1000000: the audio path takes 8000 to 192000."},
      {44100, 48000, "opu", 53, 0, 0,
       "inbound sample_rate 44100 cannot go up as opu, which takes 8000, 12000, 16000, 24000 or "
       "48000."},
  };
  for (const RateCase& c : cases) {
    SCOPED_TRACE(std::to_string(c.in) + "/" + std::to_string(c.out) + " " + c.format);
    logs_.Clear();
    ConvEngine engine(nullptr, nullptr, nullptr, nullptr);
    const std::string extra = R"("upstream":{"audio_format":")" + std::string(c.format) +
                              R"(","sample_rate":)" + std::to_string(c.in) +
                              R"(},"downstream":{"sample_rate":)" + std::to_string(c.out) + "}";
    const int parsed = engine.config.UpdateConvConfig(nullptr, TestConfig(extra).c_str(), false);
    if (!OrvConfig::IsSupportedSampleRate(c.in) || !OrvConfig::IsSupportedSampleRate(c.out)) {
      // Such rates do not get past the configuration; the rings' own check
      // is reached through the setter (AudioQueueTest).
      EXPECT_EQ(parsed, kInvalidParameters) << c.in << "/" << c.out;
      continue;
    }
    ASSERT_EQ(parsed, 0);
    ASSERT_EQ(engine.config.orv_config.GetSampleRate(), c.in);
    ASSERT_EQ(engine.config.orv_config.GetOutboundSampleRate(), c.out);
    AudioProcessHandler& rings = *engine.audio_handler;
    EXPECT_EQ(rings.InitRingBuffers(), c.code);
    if (c.code == 0) {
      for (BlockRingBuffer* ring : {&rings.mic_transfer, &rings.mic}) {
        EXPECT_EQ(ring->GetLimit(), c.mic_bytes);
      }
      for (BlockRingBuffer* ring : {&rings.ref_transfer, &rings.ref}) {
        EXPECT_EQ(ring->GetLimit(), c.ref_bytes);
      }
      EXPECT_EQ(rings.mic_ring_bytes(), c.mic_bytes);
    }
    if (c.log != nullptr) {
      EXPECT_TRUE(logs_.Contains(c.log)) << logs_.Text();
    }
  }
}

TEST(AudioQueueTest, RingsAreRebuiltOnTheAudioThreadForNewRates) {
  InstallDoubles();
  GetControl().Reset();
  GetControl().open_uplink = true;
  LogCapture logs;
  Conversation* conversation =
      Conversation::CreateConversation(&testing::DiscardEvent, nullptr, nullptr);
  ASSERT_EQ(conversation->Connect(TestConfig(R"("format":"pcm","sample_rate":16000)").c_str()), 0);
  ConvEngine* engine = GetControl().engine;
  ASSERT_NE(engine, nullptr);
  engine->config.orv_config.SetOutboundSampleRate(24000);
  EXPECT_EQ(engine->audio_handler->RebuildRingBuffers(engine->audio_looper, 2000), 0);
  const unsigned char frame[640] = {9};
  ASSERT_EQ(conversation->SendAudioData(frame, sizeof(frame), kEncoderTypePcm), 0);
  ASSERT_EQ(conversation->SetAction(kCancelHumanSpeech), 0);
  EXPECT_EQ(GetControl().Packages().size(), 1u) << "audio flows through the new rings";
  // A rate the rings cannot take is refused before it sizes anything.
  engine->config.orv_config.SetOutboundSampleRate(1000000);
  EXPECT_EQ(engine->audio_handler->RebuildRingBuffers(engine->audio_looper, 2000), 53);
  EXPECT_TRUE(logs.Contains("outbound sample_rate 1000000: the audio path takes 8000 to 192000."));
  ASSERT_EQ(conversation->SendAudioData(frame, sizeof(frame), kEncoderTypePcm), 0);
  ASSERT_EQ(conversation->SetAction(kCancelHumanSpeech), 0);
  EXPECT_EQ(GetControl().Packages().size(), 2u) << "the refused rebuild left the rings working";
  delete conversation;
  GetControl().Reset();
}

// The host keeps pushing 20 ms frames while the audio thread is stalled (a
// loaded machine, a slow send): every frame must still reach the service,
// in order, once the thread runs again.
TEST(AudioQueueTest, FramesPushedWhileTheAudioThreadStallsAreAllSentInOrder) {
  InstallDoubles();
  GetControl().Reset();
  GetControl().open_uplink = true;
  LogCapture logs;
  Conversation* conversation =
      Conversation::CreateConversation(&testing::DiscardEvent, nullptr, nullptr);
  ASSERT_EQ(conversation->Connect(TestConfig(R"("format":"pcm","sample_rate":16000)").c_str()), 0);
  ConvEngine* engine = GetControl().engine;
  ASSERT_NE(engine, nullptr);
  constexpr uint32_t kFrames = 100;  // far more than the transfer ring has blocks
  std::vector<unsigned char> frame(640, 1);
  auto push = [&](uint32_t index) {
    std::memcpy(frame.data(), &index, sizeof(index));
    return conversation->SendAudioData(frame.data(), frame.size(), kEncoderTypePcm);
  };
  GetControl().send_gate.Close();
  ASSERT_EQ(push(0), 0);
  // Frame 0 has left the transfer ring: the audio thread now blocks in its send.
  for (int i = 0; i < 200 && !engine->audio_handler->mic_transfer.IsEmpty(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ASSERT_TRUE(engine->audio_handler->mic_transfer.IsEmpty());
  for (uint32_t i = 1; i < kFrames; ++i) ASSERT_EQ(push(i), 0);
  EXPECT_EQ(engine->audio_handler->mic_transfer.GetFilledSize(),
            640 * static_cast<int>(kFrames - 1))
      << "the stalled frames wait in the transfer ring";
  GetControl().send_gate.Open();
  ASSERT_EQ(conversation->SetAction(kCancelHumanSpeech), 0);  // after every queued update
  const std::vector<std::string> packages = GetControl().Packages();
  ASSERT_EQ(packages.size(), kFrames);
  for (uint32_t i = 0; i < kFrames; ++i) {
    uint32_t index = 0;
    ASSERT_EQ(packages[i].size(), 640u);
    std::memcpy(&index, packages[i].data(), sizeof(index));
    EXPECT_EQ(index, i) << "package " << i;
  }
  EXPECT_FALSE(logs.Contains("full")) << "nothing overflowed";
  delete conversation;
  GetControl().Reset();
}

TEST(AudioQueueTest, ClearingTheQueueAnswersAWaitingPosterAtOnce) {
  InstallDoubles();
  GetControl().Reset();
  GetControl().open_uplink = true;
  LogCapture logs;
  Conversation* conversation =
      Conversation::CreateConversation(&testing::DiscardEvent, nullptr, nullptr);
  ASSERT_EQ(conversation->Connect(TestConfig(R"("format":"pcm","sample_rate":16000)").c_str()), 0);
  ConvEngine* engine = GetControl().engine;
  ASSERT_NE(engine, nullptr);
  GetControl().send_gate.Close();
  const unsigned char frame[640] = {0};
  // The audio thread blocks inside the send of this frame.
  ASSERT_EQ(conversation->SendAudioData(frame, sizeof(frame), kEncoderTypePcm), 0);
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  std::future<int> poster = std::async(std::launch::async, [engine] {
    EasyMessage message(MSG_POLICY_CMD_PUSH_DATA);
    message.size = 640;
    return engine->policy->UpdateAudio(message);
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  engine->audio_handler->ClearQueuedMessages(engine->audio_looper);
  ASSERT_EQ(poster.wait_for(std::chrono::milliseconds(1500)), std::future_status::ready)
      << "the poster of a removed message must not wait out its 2 s";
  EXPECT_EQ(poster.get(), 0);
  // The engine thread's own wait, on the message being handled, runs out.
  std::this_thread::sleep_for(std::chrono::milliseconds(2100));
  EXPECT_TRUE(logs.Contains("wait MSG_AUDIO_CMD_UPDATE_AUDIO timeout with"));
  GetControl().send_gate.Open();
  delete conversation;
  GetControl().Reset();
}

// The per-frame entry and skip lines are written on every frame the level
// lets through, not on a sample of them, and not at all when filtered out.
TEST_F(UplinkTest, PerFrameLinesAreWrittenEachTimeTheLevelAllows) {
  struct LevelCase {
    int level;
    size_t entry_lines;  // per call kind
    size_t skip_lines;
  };
  constexpr int kFrames = 12;
  const LevelCase cases[] = {
      {logsdk::Log::kVerbose, kFrames, kFrames},
      {logsdk::Log::kWarning, 0, kFrames},
      {logsdk::Log::kError, 0, 0},
  };
  for (const LevelCase& c : cases) {
    SCOPED_TRACE(c.level);
    Make("pcm");
    policy().orv_sending = true;
    policy().session_state = kStateConversationStarted;
    logsdk::Log::SetLevel(c.level);
    logs_.Clear();
    std::vector<unsigned char> pcm(640, 1);
    for (int frame = 0; frame < kFrames; ++frame) {
      engine_->UpdateAudioData(pcm.data(), pcm.size(), 0);
      engine_->UpdateRefData(pcm.data(), pcm.size(), 0);
      EXPECT_EQ(Send(640), 0);
    }
    logsdk::Log::SetLevel(logsdk::Log::kInfo);
    EXPECT_EQ(
        LinesWith(logs_, "ConvEngine", kLogVerbose, "UpdateAudioData 640bytes with state(").size(),
        c.entry_lines);
    EXPECT_EQ(
        LinesWith(logs_, "ConvEngine", kLogVerbose, "UpdateRefData 640bytes with state(").size(),
        c.entry_lines);
    EXPECT_EQ(LinesWith(logs_, "AudioProc", kLogWarn,
                        "Current session state is kStateConversationStarted, skip sending.")
                  .size(),
              c.skip_lines);
    TearDown();
    SetUp();
  }
}

// The reference read of each pairing names its buffer, in the form of the
// message that ran the pairing: the microphone's or the reference's.
TEST_F(UplinkTest, ReferenceReadLinesFollowTheirMessage) {
  struct Case {
    const char* name;
    bool from_ref;
    const char* open;   // around the buffer's address
    const char* close;  // (a pattern)
  };
  const Case cases[] = {
      {"microphone message", false, "(", R"(\)\.)"},
      {"reference message", true, " ", R"(\.)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Make("pcm");
    engine_->audio_engine = std::make_shared<AudioEngine>(engine_.get());
    ASSERT_EQ(engine_->audio_engine->Initialize(), 0);
    std::vector<unsigned char> mic(640, 1), ref(640, 2);
    const uint64_t stamp = 1700000000123ULL;
    if (c.from_ref) {
      ASSERT_EQ(handler().mic.Write(mic.data(), 640, stamp), 640);
    } else {
      ASSERT_EQ(handler().mic_transfer.Write(mic.data(), 640, stamp), 640);
    }
    ASSERT_EQ(handler().ref_transfer.Write(ref.data(), 640, stamp), 640);
    logsdk::Log::SetLevel(logsdk::Log::kVerbose);
    logs_.Clear();
    EXPECT_EQ(
        c.from_ref ? handler().HandleAudioCmdUpdateRef() : handler().HandleAudioCmdUpdateAudio(),
        0);
    logsdk::Log::SetLevel(logsdk::Log::kInfo);
    const std::vector<std::string> lines =
        LinesWith(logs_, "AudioProc", kLogVerbose, "from ref_ring_buffer with ts(");
    ASSERT_EQ(lines.size(), 1u) << logs_.Text();
    const std::string head = "[(nil)] read 640bytes from ref_ring_buffer with ts(" +
                             FormatMsTimestamp(stamp) + ") into buffer" + c.open;
    const std::regex line(std::regex_replace(head, std::regex(R"([.^$|()\[\]{}*+?\\])"), R"(\$&)") +
                          "0x[0-9a-f]+" + c.close);
    EXPECT_TRUE(std::regex_match(lines[0], line)) << lines[0];
    engine_->audio_engine->Uninitialize();
    engine_->audio_engine.reset();
    TearDown();
    SetUp();
  }
}

// Counts the sound levels the host receives.
class LevelSink {
 public:
  static void OnEvent(ConvEvent* event, void* user) {
    if (event == nullptr || event->GetMsgType() != ConvEvent::kSoundLevel) return;
    auto* sink = static_cast<LevelSink*>(user);
    std::lock_guard<std::mutex> lock(sink->mutex_);
    ++sink->levels_;
    sink->cv_.notify_all();
  }
  bool WaitLevels(int count, std::chrono::milliseconds timeout) {
    std::unique_lock<std::mutex> lock(mutex_);
    return cv_.wait_for(lock, timeout, [&] { return levels_ >= count; });
  }
  int Levels() {
    std::lock_guard<std::mutex> lock(mutex_);
    return levels_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  int levels_ = 0;
};

// While the dialog listens, the level of a handled push goes to the host
// before that push's audio is sent: a send that stalls does not hold it back.
TEST(SoundLevelTest, LevelReachesTheHostWhileItsFrameIsStillBeingSent) {
  InstallDoubles();
  GetControl().Reset();
  GetControl().open_uplink = true;
  LevelSink sink;
  Conversation* conversation =
      Conversation::CreateConversation(&LevelSink::OnEvent, nullptr, &sink);
  ASSERT_EQ(conversation->Connect(TestConfig(R"("format":"pcm","sample_rate":16000)").c_str()), 0);
  ConvEngine* engine = GetControl().engine;
  ASSERT_NE(engine, nullptr);
  engine->policy->dialog_state = kDialogListening;
  std::vector<unsigned char> frame(640);
  for (size_t i = 0; i < frame.size(); ++i) frame[i] = static_cast<unsigned char>(i * 37);
  GetControl().send_gate.Close();
  ASSERT_EQ(conversation->SendAudioData(frame.data(), frame.size(), kEncoderTypePcm), 0);
  const bool heard = sink.WaitLevels(1, std::chrono::seconds(10));
  const size_t sent_meanwhile = GetControl().Packages().size();
  GetControl().send_gate.Open();
  EXPECT_TRUE(heard) << "the level waited for its frame's send";
  EXPECT_EQ(sent_meanwhile, 0u) << "the send was held";
  ASSERT_EQ(conversation->SetAction(kCancelHumanSpeech), 0);  // after the queued update
  EXPECT_EQ(GetControl().Packages().size(), 1u);
  EXPECT_EQ(GetControl().Packages()[0], std::string(frame.begin(), frame.end()));
  delete conversation;
  EXPECT_EQ(sink.Levels(), 1) << "one level per handled push";
  GetControl().Reset();
}

}  // namespace
}  // namespace testing
}  // namespace redezur
