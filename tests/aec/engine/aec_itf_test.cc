/*
 * Exercises AecItf, the layer that takes raw microphone and reference audio and passes results to
 * three plain callbacks. With the canceller off, the microphone goes straight to the callbacks
 * within the call; with it on, an aligner does the work and results arrive later, so tests wait on
 * Sink. The remaining tests check a failed start without a model file and how identifiers end up
 * in dump file names.
 */
#include "aec/api/aec_itf.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "testing/aec/chain_models.h"
#include "testing/base/log_capture.h"
#include "testing/base/temp_dir.h"

namespace redezur {
namespace {

// What reached the audio engine's three callbacks, in order.
struct Sink {
  // Guards the three vectors, which grow together: index i in each of them describes the same
  // callback.
  std::mutex mutex;
  std::vector<std::string> calls;  // "asr", "vad", "stereo"
  std::vector<uint32_t> lengths;
  std::vector<std::vector<uint8_t>> data;

  static void Record(const char* what, const uint8_t* d, uint32_t n, void* user) {
    auto* s = static_cast<Sink*>(user);
    std::lock_guard<std::mutex> lock(s->mutex);
    s->calls.push_back(what);
    s->lengths.push_back(n);
    s->data.emplace_back(d, d + n);
  }
  static void Asr(const uint8_t* d, uint32_t n, void* u) { Record("asr", d, n, u); }
  static void Vad(const uint8_t* d, uint32_t n, void* u) { Record("vad", d, n, u); }
  static void Stereo(const uint8_t* d, uint32_t n, void* u) { Record("stereo", d, n, u); }
  // Counts callbacks, not frames. The canceller makes three per frame, so five frames are awaited
  // as 15.
  size_t Count() {
    std::lock_guard<std::mutex> lock(mutex);
    return calls.size();
  }
  // The 10 s limit covers the whole wait and isn't extended when callbacks arrive.
  bool WaitFor(size_t n) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (Count() < n) {
      if (std::chrono::steady_clock::now() > until) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
  }
};

std::vector<int16_t> Block(size_t samples, int16_t base) {
  std::vector<int16_t> b(samples);
  for (size_t i = 0; i < samples; ++i) b[i] = static_cast<int16_t>(base + static_cast<int>(i));
  return b;
}

class AecItfTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The model has to exist before Init, which fails without it when the canceller is enabled.
    testing::WriteUnitMaskModel(dir_.File(AecItf::kModelFile), 3, "\n:1.0,0.6\n");
    callbacks_ = AecCallbacks{Sink::Asr, Sink::Vad, Sink::Stereo, &sink_};
  }
  // The fixture's directory serves both as the source of the model and as the place for saved
  // dumps, which is why the tests look for the dump files in dir_.
  int Init(AecItf* itf, bool enable, int mic_rate, int ref_rate, bool save = false,
           const std::string& ids = "") {
    return itf->Init(dir_.path(), enable, mic_rate, ref_rate, 10, 200, &callbacks_, save, ids,
                     dir_.path(), AecItf::kScene);
  }
  testing::TempDir dir_;
  // Outlives the AecItf under test, which is a local of each test body and is destroyed before the
  // fixture's members.
  Sink sink_;
  AecCallbacks callbacks_{};
};

TEST_F(AecItfTest, BypassHandsTheMicrophoneToEveryCallback) {
  AecItf itf;
  ASSERT_EQ(0, Init(&itf, false, 16000, 48000));
  EXPECT_EQ(nullptr, itf.aligner());
  const std::vector<int16_t> mic = Block(160, 10), ref = Block(480, 20);
  ASSERT_EQ(0, itf.UpdateAudio(mic.data(), ref.data(), 1, 2, 320, 960));
  ASSERT_EQ(0, itf.UpdateAudio(nullptr, ref.data(), 1, 2, 0, 960));  // reference only: nothing
  // No wait and no lock are needed, because bypass calls back before UpdateAudio returns. The
  // order also differs from the canceller's, where stereo comes first, and stereo here gets the
  // same 320 mono bytes as the others.
  ASSERT_EQ((std::vector<std::string>{"asr", "vad", "stereo"}), sink_.calls);
  const auto* bytes = reinterpret_cast<const uint8_t*>(mic.data());
  for (const auto& d : sink_.data) EXPECT_EQ(std::vector<uint8_t>(bytes, bytes + 320), d);
  itf.Reset(true);
  EXPECT_FALSE(itf.into_aec());
  EXPECT_EQ(0, itf.AlignApplyScale(0));
}

TEST_F(AecItfTest, CancellerRunsWithTheFacadesDefaults) {
  AecItf itf;
  // Rates of 0 and -1 stand for unset: the facade replaces them with 16000 and 48000, and the
  // input buffer becomes 48000 / 2 * 6 = 144000.
  ASSERT_EQ(0, Init(&itf, true, 0, -1));
  ASSERT_NE(nullptr, itf.aligner());
  EXPECT_EQ(16000, itf.aligner()->config().mic_sample_rate);
  EXPECT_EQ(48000, itf.aligner()->config().ref_sample_rate);
  EXPECT_EQ(144000, itf.aligner()->config().input_buffer_size);
  EXPECT_EQ(0, itf.AlignApplyScale(0));
  // Both blocks last 10 ms at the default rates: 160 samples at 16000 Hz and 480 at 48000 Hz.
  // Fifty of them give the 150 callbacks awaited below.
  const std::vector<int16_t> mic = Block(160, 0), ref = Block(480, 100);
  for (int k = 0; k < 50; ++k)
    ASSERT_EQ(0, itf.UpdateAudio(mic.data(), ref.data(), 0, 0, 320, 960));
  ASSERT_TRUE(sink_.WaitFor(150));
  std::lock_guard<std::mutex> lock(sink_.mutex);
  // Per frame: the stereo frame first, then the detector and recognition frames.
  for (size_t i = 0; i + 2 < 150; i += 3) {
    EXPECT_EQ("stereo", sink_.calls[i]);
    EXPECT_EQ(640u, sink_.lengths[i]);
    EXPECT_EQ("vad", sink_.calls[i + 1]);
    EXPECT_EQ("asr", sink_.calls[i + 2]);
    EXPECT_EQ(320u, sink_.lengths[i + 2]);
  }
}

TEST_F(AecItfTest, MissingModelFailsInit) {
  testing::TempDir empty;
  testing::LogCapture log;
  AecItf itf;
  // Saving is switched on here, so the check on the microphone dump below shows that a failed
  // start leaves no such file behind.
  EXPECT_EQ(kAecFeInitFailed, itf.Init(empty.path(), true, 16000, 48000, 10, 200, &callbacks_, true,
                                       "", empty.path(), AecItf::kScene));
  EXPECT_TRUE(log.Contains("create aec engine failed:-1."));
  EXPECT_EQ(nullptr, std::fopen((empty.path() + "/mic_in_aec_.pcm").c_str(), "rb"));
}

TEST_F(AecItfTest, FirstIdentifierRenamesTheDumpsInsideTheSaveDirectory) {
  {
    // Scoped so that the interface is destroyed before the dump sizes are read.
    AecItf itf;
    ASSERT_EQ(0, Init(&itf, true, 16000, 16000, true, ""));
    const std::vector<int16_t> mic = Block(160, 0), ref = Block(160, 9);
    for (int k = 0; k < 5; ++k)
      ASSERT_EQ(0, itf.UpdateAudio(mic.data(), ref.data(), 0, 0, 320, 320));
    ASSERT_TRUE(sink_.WaitFor(15));
    // Dots and slashes are removed while letters, digits and the hyphen stay, so the result can't
    // name another directory.
    itf.UpdateIds("../../etc/d-1/x");  // from the service: only name characters survive
    EXPECT_EQ("etcd-1x", itf.ids());
    for (int k = 0; k < 5; ++k)
      ASSERT_EQ(0, itf.UpdateAudio(mic.data(), ref.data(), 0, 0, 320, 320));
    ASSERT_TRUE(sink_.WaitFor(30));
    itf.UpdateIds("second");  // later identifiers rename nothing
  }
  struct Dump {
    const char* name;
    size_t bytes;
  };
  // Ten frames of 320 bytes make 3200 for each single-channel input; the two aec files interleave
  // two channels and hold 6400. Full sizes show that the five frames written before the new name
  // were kept.
  for (const Dump& d : {Dump{"ref_in_aec_etcd-1x.pcm", 3200}, Dump{"mic_in_aec_etcd-1x.pcm", 3200},
                        Dump{"aec_in_etcd-1x.pcm", 6400}, Dump{"aec_out_etcd-1x.pcm", 6400}}) {
    EXPECT_EQ(d.bytes, testing::ReadFile(dir_.File(d.name)).size()) << d.name;
  }
  for (const char* gone : {"ref_in_aec_.pcm", "mic_in_aec_.pcm", "aec_in_.pcm", "aec_out_.pcm",
                           "ref_in_aec_second.pcm"}) {
    EXPECT_EQ(nullptr, std::fopen(dir_.File(gone).c_str(), "rb")) << gone;
  }
  // An identifier made up of nothing but removed characters becomes empty, and one that is too
  // long is cut to the limit.
  EXPECT_EQ("", AecItf::SanitizeIds("/../"));
  EXPECT_EQ(AecItf::kMaxIdsLength, AecItf::SanitizeIds(std::string(500, 'a')).size());
}

}  // namespace
}  // namespace redezur
