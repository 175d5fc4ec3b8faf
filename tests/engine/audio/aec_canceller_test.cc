// The front end's canceller behind the audio engine's interface: bypass,
// the facade's defaults, outputs, dumps and renames, and a conversation with
// cancellation configured on.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "engine/audio/aec_canceller_impl.h"
#include "engine/audio/aec_itf.h"
#include "engine/audio/audio_engine_codes.h"
#include "redezur/conversation.h"
#include "redezur/log.h"
#include "testing/aec/chain_models.h"
#include "testing/base/log_capture.h"
#include "testing/base/log_lines.h"
#include "testing/base/temp_dir.h"
#include "testing/engine/engine_doubles.h"

namespace redezur {
namespace testing {
namespace {

// What reached the audio engine's three callbacks, in order.
struct Sink {
  // Guards the three vectors below. They grow together, so index i in each describes the same
  // callback.
  std::mutex mutex;
  std::vector<std::string> calls;  // "asr", "vad", "stereo"
  std::vector<int> lengths;
  std::vector<std::vector<uint8_t>> data;

  // The callbacks are plain function pointers, so the sink arrives through the user pointer. The
  // bytes are copied, which lets a test compare them long after the callback has returned.
  static void Record(const char* what, const uint8_t* d, int n, void* user) {
    auto* s = static_cast<Sink*>(user);
    std::lock_guard<std::mutex> lock(s->mutex);
    s->calls.push_back(what);
    s->lengths.push_back(n);
    s->data.emplace_back(d, d + n);
  }
  static void Asr(const uint8_t* d, int n, void* u) { Record("asr", d, n, u); }
  static void Vad(const uint8_t* d, int n, void* u) { Record("vad", d, n, u); }
  static void Stereo(const uint8_t* d, int n, void* u) { Record("stereo", d, n, u); }
  size_t Count() {
    std::lock_guard<std::mutex> lock(mutex);
    return calls.size();
  }
  // Polls until at least n callbacks have arrived, giving up after 10 seconds. Count takes the
  // mutex on every round, so a caller must not hold it while waiting.
  bool WaitFor(size_t n) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (Count() < n) {
      if (std::chrono::steady_clock::now() > until) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
  }
};

// A rising ramp of 16-bit samples, low byte first. With base 3000 the first sample is 0x0BB8,
// stored as b8 0b. 160 samples make 320 bytes, which is 10 ms at 16 kHz; 480 make 960 bytes, 10 ms
// at 48 kHz.
std::vector<uint8_t> Block(size_t samples, int base) {
  std::vector<uint8_t> b(2 * samples);
  for (size_t i = 0; i < samples; ++i) {
    const int16_t v = static_cast<int16_t>(base + static_cast<int>(i));
    b[2 * i] = static_cast<uint8_t>(v & 0xff);
    b[2 * i + 1] = static_cast<uint8_t>((v >> 8) & 0xff);
  }
  return b;
}

class AecCancellerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The canceller looks for its model under this name in the resource directory, so without this
    // step each Init with cancellation on would fail as in MissingModelFailsInit.
    WriteUnitMaskModel(dir_.File(AecCancellerImpl::kModelFile), 3, "\n:1.0,0.6\n");
    callbacks_.asr = Sink::Asr;
    callbacks_.vad = Sink::Vad;
    callbacks_.stereo = Sink::Stereo;
    // A raw pointer to a fixture member. It stays valid because the tests create their interface
    // or canceller as a local, which is gone before the fixture is.
    callbacks_.user = &sink_;
  }
  // Model and dumps share one temporary directory by default; a test that needs them apart
  // replaces the path afterwards.
  AecSettings Settings(int mic_rate, int ref_rate, bool save = false) {
    AecSettings s;
    s.resource_dir = dir_.path();
    s.mic_sample_rate = mic_rate;
    s.ref_sample_rate = ref_rate;
    s.scene = AecCancellerImpl::kScene;
    s.save_debug = save;
    s.save_path = dir_.path();
    return s;
  }
  LogCapture logs_;
  TempDir dir_;
  Sink sink_;
  AecCallbacks callbacks_;
};

TEST_F(AecCancellerTest, BypassHandsTheMicrophoneToEveryCallback) {
  AecItf itf;
  ASSERT_EQ(0, itf.Init(Settings(16000, 48000), false, &callbacks_, ""));
  const std::vector<uint8_t> mic = Block(160, 10), ref = Block(480, 20);
  ASSERT_EQ(0, itf.UpdateAudio(mic.data(), ref.data(), 1, 2, 320, 960));
  ASSERT_EQ(0, itf.UpdateAudio(nullptr, ref.data(), 1, 2, 0, 960));  // reference only: nothing
  // No waiting and no lock here: in bypass the callbacks are expected to have run by the time
  // UpdateAudio returns. The second call, with a null microphone, must have added nothing to these
  // three.
  ASSERT_EQ((std::vector<std::string>{"asr", "vad", "stereo"}), sink_.calls);
  for (const auto& d : sink_.data) EXPECT_EQ(mic, d);
  itf.Reset(true);
  // Reset and the alignment call must also be accepted when no canceller is running.
  EXPECT_EQ(0, itf.AlignApplyScale(0));
}

// Off or on, the interface first reports the front end's version and both
// configurations, and keeps the raw input dumps; every block is traced.
TEST_F(AecCancellerTest, ConfigurationLinesAndRawDumpsComeBeforeTheEnableCheck) {
  for (const bool enable : {false, true}) {
    SCOPED_TRACE(enable);
    // A new directory for each pass, because both use the identifier "d-7" and would otherwise
    // write dumps of the same name.
    TempDir save;
    AecSettings s = Settings(16000, 48000, true);
    s.save_path = save.path();
    logs_.Clear();
    {
      // The inner scope destroys the interface before the dumps are measured, so that their sizes
      // are final.
      AecItf itf;
      ASSERT_EQ(0, itf.Init(s, enable, &callbacks_, "d-7"));
      const std::vector<std::string> info = LinesOf(logs_, "AecItf", kLogInfo);
      ASSERT_EQ(info.size(), 3u);
      // rfind with position 0 can match only at the start, which makes this a prefix test. The
      // rest of the version line is left open.
      EXPECT_EQ(info[0].rfind("SDK VERSION INFO:", 0), 0u) << info[0];
      EXPECT_EQ(
          info[1].rfind("\nfe_config:\n  aes_model_file=" + dir_.path() + "/mindaes.bin\n", 0), 0u)
          << info[1];
      EXPECT_NE(info[1].find(std::string(" enable_aec=") + (enable ? "true" : "false")),
                std::string::npos);
      EXPECT_EQ(info[2],
                std::string("\nal_config:\n  hardware_mic_delay_ms=0 input_buffer_size=144000 "
                            "output_buffer_num=16\n  mic_sample_rate=16000 "
                            "ref_sample_rate=48000 callback_frame_ms=10 "
                            "tolerate_delay_ms=200 enable_aec=") +
                    (enable ? "true" : "false"));
      // The per-block trace is logged at verbose level, so the level is raised just for the feed
      // and put back afterwards.
      logsdk::Log::SetLevel(logsdk::Log::kVerbose);
      const std::vector<uint8_t> mic = Block(160, 0), ref = Block(480, 9);
      for (int k = 0; k < 4; ++k) {
        ASSERT_EQ(0, itf.UpdateAudio(mic.data(), ref.data(), 11, 12, 320, 960));
      }
      logsdk::Log::SetLevel(logsdk::Log::kInfo);
      // The line is checked in two parts, its beginning and its end, each expected once for every
      // one of the four blocks.
      EXPECT_EQ(LinesWith(logs_, "AecItf", kLogVerbose, "Update audio to AEC, mic(").size(), 4u);
      EXPECT_EQ(LinesWith(logs_, "AecItf", kLogVerbose,
                          "bytes, mic_ts:11, ref_ts:12, into_aec:" +
                              std::string(enable ? "true" : "false"))
                    .size(),
                4u);
    }
    EXPECT_EQ(ReadFile(save.File("mic_in_aec_d-7.pcm")).size(), 4u * 320u);
    EXPECT_EQ(ReadFile(save.File("ref_in_aec_d-7.pcm")).size(), 4u * 960u);
  }
}

TEST_F(AecCancellerTest, CancellerRunsWithTheFacadesDefaults) {
  AecCancellerImpl canceller;
  // Rates of 0 and -1 stand for "not given": the canceller must replace them with 16000 for the
  // microphone and 48000 for the reference, which the blocks below are sized for.
  ASSERT_EQ(0, canceller.Init(Settings(0, -1), &callbacks_));
  ASSERT_NE(nullptr, canceller.aligner());
  EXPECT_EQ(16000, canceller.aligner()->config().mic_sample_rate);
  EXPECT_EQ(48000, canceller.aligner()->config().ref_sample_rate);
  EXPECT_EQ(144000, canceller.aligner()->config().input_buffer_size);
  EXPECT_EQ(0, canceller.AlignApplyScale(1000));
  const std::vector<uint8_t> mic = Block(160, 0), ref = Block(480, 100);
  for (int k = 0; k < 50; ++k) {
    ASSERT_EQ(0, canceller.UpdateAudio(mic.data(), ref.data(), 0, 0, 320, 960));
  }
  // 50 blocks with three callbacks each make 150. The frames arrive later than UpdateAudio
  // returns, hence the wait; the lock is taken only afterwards because WaitFor needs it too.
  ASSERT_TRUE(sink_.WaitFor(150));
  std::lock_guard<std::mutex> lock(sink_.mutex);
  // Per frame: the stereo frame first, then the detector and recognition frames.
  for (size_t i = 0; i + 2 < 150; i += 3) {
    // The stereo frame has 160 samples in each of two channels at two bytes, 640 bytes; the
    // recognition frame is one channel, 320.
    EXPECT_EQ("stereo", sink_.calls[i]);
    EXPECT_EQ(640, sink_.lengths[i]);
    EXPECT_EQ("vad", sink_.calls[i + 1]);
    EXPECT_EQ("asr", sink_.calls[i + 2]);
    EXPECT_EQ(320, sink_.lengths[i + 2]);
  }
}

TEST_F(AecCancellerTest, MissingModelFailsInit) {
  TempDir empty;
  AecItf itf;
  // Saving is switched on so that the last check means something: an Init that fails must not
  // leave a raw dump behind.
  AecSettings s = Settings(16000, 48000, true);
  s.resource_dir = empty.path();
  s.save_path = empty.path();
  EXPECT_EQ(kAecModelMissing, itf.Init(s, true, &callbacks_, ""));
  EXPECT_TRUE(logs_.Contains("create aec engine failed:144."));
  EXPECT_TRUE(logs_.Contains("echo canceller model " + empty.path() + "/mindaes.bin is missing"));
  EXPECT_EQ(nullptr, std::fopen((empty.path() + "/mic_in_aec_.pcm").c_str(), "rb"));
}

TEST_F(AecCancellerTest, FirstIdentifierRenamesTheDumpsInsideTheSaveDirectory) {
  {
    AecItf itf;
    // Init gets an empty identifier, so the dumps start out under names such as "mic_in_aec_.pcm".
    ASSERT_EQ(0, itf.Init(Settings(16000, 16000, true), true, &callbacks_, ""));
    const std::vector<uint8_t> mic = Block(160, 0), ref = Block(160, 9);
    for (int k = 0; k < 5; ++k) {
      ASSERT_EQ(0, itf.UpdateAudio(mic.data(), ref.data(), 0, 0, 320, 320));
    }
    // Five blocks give 15 callbacks. Waiting for them puts the first half through the canceller
    // before the rename, so the rename happens on dumps already in use.
    ASSERT_TRUE(sink_.WaitFor(15));
    // Dots and slashes are dropped and the rest is joined: "etc", "d-1" and "x" become "etcd-1x",
    // which can't lead out of the save directory.
    itf.UpdateIds("../../etc/d-1/x");  // from the service: only name characters survive
    EXPECT_EQ("etcd-1x", itf.ids());
    for (int k = 0; k < 5; ++k) {
      ASSERT_EQ(0, itf.UpdateAudio(mic.data(), ref.data(), 0, 0, 320, 320));
    }
    ASSERT_TRUE(sink_.WaitFor(30));
    itf.UpdateIds("second");  // later identifiers rename nothing
  }
  struct Dump {
    const char* name;
    size_t bytes;
  };
  // The sizes cover all ten blocks, so what was written before the rename and after it must be in
  // the same file: 10 x 320 bytes for each raw input, 10 x 640 for the canceller's own input and
  // output.
  for (const Dump& d : {Dump{"ref_in_aec_etcd-1x.pcm", 3200}, Dump{"mic_in_aec_etcd-1x.pcm", 3200},
                        Dump{"aec_in_etcd-1x.pcm", 6400}, Dump{"aec_out_etcd-1x.pcm", 6400}}) {
    EXPECT_EQ(d.bytes, ReadFile(dir_.File(d.name)).size()) << d.name;
  }
  // Neither the names from before the rename nor one made from the second identifier may exist.
  for (const char* gone : {"ref_in_aec_.pcm", "mic_in_aec_.pcm", "aec_in_.pcm", "aec_out_.pcm",
                           "ref_in_aec_second.pcm"}) {
    EXPECT_EQ(nullptr, std::fopen(dir_.File(gone).c_str(), "rb")) << gone;
  }
  // An identifier with no usable character becomes empty, and a long one is cut to the limit.
  EXPECT_EQ("", AecCancellerImpl::SanitizeIds("/../"));
  EXPECT_EQ(AecCancellerImpl::kMaxIdsLength,
            AecCancellerImpl::SanitizeIds(std::string(500, 'a')).size());
}

// One conversation fed `frames` 10-ms microphone blocks with their 48 kHz
// reference; what reached the uplink once `want` bytes have (or 10 s passed).
std::string Converse(const std::string& workspace, bool aec, int frames, size_t want) {
  // The doubles' control outlives a single conversation, so it is reset before the run and again
  // after it; otherwise packages of one run could be counted in the next.
  InstallDoubles();
  GetControl().Reset();
  GetControl().open_uplink = true;
  Conversation* conversation =
      Conversation::CreateConversation(&testing::DiscardEvent, nullptr, nullptr);
  const std::string extra = std::string(R"("enable_aec_module":)") + (aec ? "true" : "false") +
                            R"(,"workspace":")" + workspace +
                            R"(","mode":"tap_to_talk","format":"pcm","sample_rate":16000,)"
                            R"("upstream":{"audio_format":"pcm","sample_rate":16000},)"
                            R"("downstream":{"sample_rate":48000})";
  std::string sent;
  // If Connect fails nothing is fed and the result stays empty, which the caller's size checks
  // report.
  if (conversation->Connect(TestConfig(extra).c_str()) == 0) {
    const std::vector<uint8_t> mic = Block(160, 3000), ref = Block(480, 50);
    for (int k = 0; k < frames; ++k) {
      conversation->SendRefData(ref.data(), ref.size());
      conversation->SendAudioData(mic.data(), mic.size(), kEncoderTypePcm);
    }
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    do {
      // Packages is read from the beginning on every round, so the text is rebuilt rather than
      // appended to. With a want of 0 the loop runs once and doesn't wait.
      sent.clear();
      for (const std::string& p : GetControl().Packages()) sent += p;
      if (want > 0 && sent.size() >= want) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    } while (want > 0 && std::chrono::steady_clock::now() < until);
  }
  // The conversation goes before the control is reset, so nothing it still sends while ending is
  // left over for the next run.
  delete conversation;
  GetControl().Reset();
  return sent;
}

// Sum of the squared samples in a byte range, stopping early if the data is shorter. Only whole
// samples count.
double Energy(const std::string& pcm, size_t begin, size_t bytes) {
  double e = 0;
  for (size_t i = begin; i + 1 < begin + bytes && i + 1 < pcm.size(); i += 2) {
    // The casts to uint8_t matter where char is signed: a low byte of 0x80 or more would otherwise
    // extend its sign over the high byte.
    const int16_t v = static_cast<int16_t>(static_cast<uint8_t>(pcm[i]) |
                                           (static_cast<uint8_t>(pcm[i + 1]) << 8));
    e += double(v) * v;
  }
  return e;
}

// A conversation with the canceller configured on: microphone and reference
// go through the front end's thread, and its output, not the raw
// microphone, reaches the uplink.
TEST_F(AecCancellerTest, ConversationWithTheCancellerOnSendsItsOutput) {
  constexpr int kFrames = 100;
  // 20 blocks of 320 bytes, 200 ms of sound. 100 blocks are fed, so the wait can be met even if
  // the canceller holds some back.
  constexpr size_t kBytes = 20 * 320;
  const std::string raw = Converse(dir_.path(), false, kFrames, kBytes);
  const std::string cancelled = Converse(dir_.path(), true, kFrames, kBytes);
  EXPECT_FALSE(logs_.Contains("create aec engine failed"));
  ASSERT_GE(raw.size(), kBytes);
  // The sizes must be established first: an empty result has zero energy and would pass the
  // comparison below without the canceller having sent anything.
  ASSERT_GE(cancelled.size(), kBytes);
  // The canceller fades its input in over 1.5 s: its first frames are far
  // quieter than the microphone that the bypass sends unchanged.
  EXPECT_LT(Energy(cancelled, 0, 3200), 0.01 * Energy(raw, 0, 3200));
  EXPECT_GT(Energy(raw, 0, 3200), 0.0);
}

}  // namespace
}  // namespace testing
}  // namespace redezur
