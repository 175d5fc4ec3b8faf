// The whole canceller on espeak-ng/sox echoes: the chain through its function
// interface, and the threaded aligner with its dumps, checked with sox.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "aec/api/aec_aligner.h"
#include "aec/api/fe_api.h"
#include "aec/engine/fe_engine.h"
#include "aec/engine/fe_handle.h"
#include "testing/aec/echo_fixture.h"
#include "testing/base/temp_dir.h"

namespace redezur {
namespace {

using testing::EchoFixture;
using testing::EnergyRatioDb;

// In bytes: 160 samples of 16 bits, which is 10 ms. Offsets that step by kFrame are byte offsets
// too.
constexpr int kFrame = 320;
// In samples, unlike kFrame: output sample i + 320 belongs to input sample i.
constexpr size_t kLatency = 320;
// Fade-in, the estimator's first 16384-sample frame and some adaptation.
constexpr size_t kSettle = 2 * EchoFixture::kRate + 16384;

// The signals are made once for the whole suite and the tests only read them, so the order of the
// tests does not matter. When they cannot be made, SetUp skips each test with the fixture's error
// instead of failing it.
class FeEchoTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // The directory comes first because the fixture is built in it; teardown goes the other way
    // round.
    dir_ = new testing::TempDir();
    fixture_ = new EchoFixture(testing::MakeEchoFixture(*dir_));
  }
  static void TearDownTestSuite() {
    delete fixture_;
    delete dir_;
  }
  void SetUp() override {
    if (!fixture_->error.empty()) GTEST_SKIP() << fixture_->error;
  }
  static testing::TempDir* dir_;
  static EchoFixture* fixture_;
};

testing::TempDir* FeEchoTest::dir_ = nullptr;
EchoFixture* FeEchoTest::fixture_ = nullptr;

// Keeps the other defaults and puts the tap behind the echo filter, so that the aligner test can
// measure cancellation on the tap as well as on the output.
fe_config Config() {
  fe_config c;
  fe_config_default(&c);
  c.alg_TDE_fixed = 0;  // the fixture's echo path has no fixed playback latency
  c.asr_src = "aec";
  return c;
}

struct Chain {
  std::vector<int16_t> out;
  std::vector<int> delays;  // per frame
};

Chain RunChain(const std::vector<int16_t>& mic, const std::vector<int16_t>& ref) {
  fe_config c = Config();
  fe_handle* h = fe_init(&c);
  Chain r;
  // An empty out tells the caller that init failed.
  if (h == nullptr) return r;
  r.out.assign(mic.size(), 0);
  const auto* m = reinterpret_cast<const uint8_t*>(mic.data());
  const auto* f = reinterpret_cast<const uint8_t*>(ref.data());
  auto* o = reinterpret_cast<uint8_t*>(r.out.data());
  // Counts bytes, hence mic.size() * 2. A tail shorter than a frame is not processed and stays
  // zero in out.
  for (size_t at = 0; at + kFrame <= mic.size() * 2; at += kFrame) {
    int n = 0;
    fe_process(h, m + at, f + at, kFrame, o + at, nullptr, &n);
    // Read after each frame, so entry i is the estimate at frame i, or i * 0.01 s.
    r.delays.push_back(tde_delay(h->engine->estimator.get()));
  }
  fe_uninit(&h);
  return r;
}

// Near end kept: what the near end adds to the output against itself.
double NearEndSnrDb(const EchoFixture& f, const std::vector<int16_t>& out,
                    const std::vector<int16_t>& echo_only) {
  // The tiny start values keep the division and the logarithm defined for silent or identical
  // signals.
  double sig = 1e-9, err = 1e-9;
  for (size_t i = static_cast<size_t>(f.near_start); i + kLatency < out.size(); ++i) {
    // Both runs share the far end and the echo, so subtracting them leaves what the near end
    // contributed. With outputs 1040 and 50 and a near-end sample of 1000, added is 990 and the
    // error 10, which alone would be 40 dB.
    const double added = out[i + kLatency] - echo_only[i + kLatency];
    sig += static_cast<double>(f.near[i]) * f.near[i];
    err += (added - f.near[i]) * (added - f.near[i]);
  }
  return 10.0 * std::log10(sig / err);
}

TEST_F(FeEchoTest, ChainCancelsTheEchoKeepsTheNearEndAndFindsTheDelay) {
  const EchoFixture& f = *fixture_;
  Chain with_near = RunChain(f.mic, f.far);
  Chain echo_only = RunChain(f.echo, f.far);
  ASSERT_FALSE(with_near.out.empty());
  // Measured between settling and the start of the near end; after that, speech that is meant to
  // pass would count as echo left over.
  const double erle =
      EnergyRatioDb(f.mic, with_near.out, kSettle, static_cast<size_t>(f.near_start), kLatency);
  const double near_snr = NearEndSnrDb(f, with_near.out, echo_only.out);
  // The size serves as "not found", which the assertion after the loop turns into a failure. A
  // delay of 0 means there is no estimate yet.
  size_t first = with_near.delays.size();
  for (size_t i = 0; i < with_near.delays.size(); ++i) {
    if (with_near.delays[i] != 0) {
      first = i;
      break;
    }
  }
  ASSERT_LT(first, with_near.delays.size()) << "no delay found";
  std::printf("[ chain    ] ERLE %.1f dB, near end kept at SNR %.1f dB, delay %d after %.2f s\n",
              erle, near_snr, with_near.delays[first], first * 0.01);
  // 20 dB leaves at most a hundredth of the microphone's energy.
  EXPECT_GT(erle, 20.0);
  EXPECT_GT(near_snr, 6.0);
  EXPECT_LT(first * 0.01, 3.0);
  for (size_t i = first; i < with_near.delays.size(); ++i) {
    if (with_near.delays[i] == 0) continue;  // estimation restarted while the far end paused
    // The estimator reports a microphone that lags the reference as a negative delay, hence the
    // sign. Eight samples are half a millisecond at 16 kHz.
    ASSERT_NEAR(with_near.delays[i], -EchoFixture::kEchoDelay, 8) << "frame " << i;
  }
}

// Collects the first output of every frame on the worker thread.
struct Outputs {
  // Has to be set before Init, because Vad runs on the worker thread and fetches its frame through
  // this pointer.
  AecAligner* aligner = nullptr;
  std::mutex mutex;
  std::vector<int16_t> vad;
  static void Vad(int index, void* user) {
    auto* o = static_cast<Outputs*>(user);
    AecFrame f = o->aligner->GetAecVadFrame(index);
    // Guards vad alone; the frame was fetched before the lock was taken, so the waiting thread is
    // not held up by that call.
    std::lock_guard<std::mutex> lock(o->mutex);
    const auto* s = reinterpret_cast<const int16_t*>(f.data.get());
    // f.length is in bytes, so a 320-byte frame adds 160 samples.
    o->vad.insert(o->vad.end(), s, s + f.length / 2);
  }
  bool WaitFor(size_t samples) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    for (;;) {
      {
        // The lock ends with this inner block; holding it through the sleep would keep the
        // callback from adding samples.
        std::lock_guard<std::mutex> lock(mutex);
        if (vad.size() >= samples) return true;
      }
      if (std::chrono::steady_clock::now() > until) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }
};

al_config Al(int ref_rate) {
  // Value initialisation zeroes the fields that are not set below.
  al_config a{};
  a.mic_sample_rate = 16000;
  a.ref_sample_rate = ref_rate;
  a.input_buffer_size = ref_rate / 2 * 6;
  a.output_buffer_num = 16;
  a.tolerate_delay_ms = 200;
  a.enable_aec = true;
  a.callback_frame_ms = 10;
  return a;
}

// Feeds 10-ms chunks through an aligner with dumps; returns the first output.
std::vector<int16_t> RunAligner(const std::vector<int16_t>& mic, const std::vector<int16_t>& ref,
                                int ref_rate, const std::string& in_dump,
                                const std::string& out_dump) {
  // Declared outside the aligner's scope so that it outlives the aligner. By the time vad is
  // returned without the lock, and the caller opens the dumps, the aligner has been destroyed.
  Outputs o;
  const size_t frames = mic.size() / 160;
  {
    AecAligner a;
    o.aligner = &a;
    fe_config fe = Config();
    if (a.Init(Al(ref_rate), fe, Outputs::Vad, nullptr, nullptr, in_dump, out_dump, &o) != 0) {
      return {};
    }
    // 10 ms of reference: 160 samples at 16 kHz or 480 at 48 kHz, set against 160 microphone
    // samples either way.
    const size_t ref_chunk = static_cast<size_t>(ref_rate / 100);
    for (size_t k = 0; k < frames; ++k) {
      if (a.UpdateAudio(&mic[k * 160], &ref[k * ref_chunk], 0, 0, kFrame,
                        static_cast<int>(ref_chunk * 2)) != 0) {
        return {};
      }
      // Faster than real time: pace the feed so the bounded input queue
      // never drops a frame, even on a slow (sanitised) build.
      const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
      // The time limit keeps a stalled worker from hanging the test here; the feed then simply
      // goes on.
      while (a.engine().InputQueueSize() > 100 && std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
    }
    // Waits before the scope ends, so frames still queued can come out. The result is not looked
    // at: after a timeout the returned vector is just shorter than the input.
    o.WaitFor(frames * 160);
  }
  return o.vad;
}

// sox splits a stereo dump into its two channels.
bool SplitDump(const std::string& dump, const std::string& left, const std::string& right,
               std::string* error) {
  // Raw files have no header, so sox must be told the sample format of the input and, separately,
  // of the output.
  const std::vector<std::string> in = {"-t", "raw", "-e", "signed", "-b", "16",
                                       "-c", "2",   "-r", "16000",  dump};
  const std::vector<std::string> out = {"-t", "raw", "-e", "signed", "-b", "16", "-c", "1"};
  for (int ch = 1; ch <= 2; ++ch) {
    std::vector<std::string> args = in;
    args.insert(args.end(), out.begin(), out.end());
    args.push_back(ch == 1 ? left : right);
    // In sox the effect follows the output file, and remix counts channels from 1.
    args.push_back("remix");
    args.push_back(std::to_string(ch));
    if (!testing::Sox(args, error)) return false;
  }
  return true;
}

TEST_F(FeEchoTest, AlignerDumpsSplitBySoxHoldTheInputsAndTheCancelledOutput) {
  const EchoFixture& f = *fixture_;
  testing::TempDir dir;
  const std::vector<int16_t> out =
      RunAligner(f.mic, f.far, 16000, dir.File("aec_in.pcm"), dir.File("aec_out.pcm"));
  // RunAligner feeds whole frames only: 100100 samples would come out as 625 * 160 = 100000.
  const size_t n = f.mic.size() / 160 * 160;
  ASSERT_EQ(n, out.size());
  std::string error;
  ASSERT_TRUE(
      SplitDump(dir.File("aec_in.pcm"), dir.File("in_mic.raw"), dir.File("in_ref.raw"), &error))
      << error;
  ASSERT_TRUE(
      SplitDump(dir.File("aec_out.pcm"), dir.File("out_1.raw"), dir.File("out_2.raw"), &error))
      << error;
  std::vector<int16_t> mic(f.mic.begin(), f.mic.begin() + static_cast<long>(n));
  std::vector<int16_t> far(f.far.begin(), f.far.begin() + static_cast<long>(n));
  // The input dump must hold both inputs unchanged, microphone left and reference right. Comparing
  // inside EXPECT_TRUE keeps a failure from printing whole signals.
  EXPECT_TRUE(testing::ReadS16(dir.File("in_mic.raw")) == mic);
  EXPECT_TRUE(testing::ReadS16(dir.File("in_ref.raw")) == far);
  EXPECT_TRUE(testing::ReadS16(dir.File("out_1.raw")) == out);
  const std::vector<int16_t> tap = testing::ReadS16(dir.File("out_2.raw"));
  ASSERT_EQ(n, tap.size());
  const double erle =
      EnergyRatioDb(f.mic, out, kSettle, static_cast<size_t>(f.near_start), kLatency);
  // The same lag is used for the tap as for the first output, so the two figures can be compared.
  const double tap_erle =
      EnergyRatioDb(f.mic, tap, kSettle, static_cast<size_t>(f.near_start), kLatency);
  std::printf("[ aligner  ] ERLE %.1f dB on the first output, %.1f dB on the tap\n", erle,
              tap_erle);
  EXPECT_GT(erle, 20.0);
  EXPECT_GT(tap_erle, 20.0);
}

TEST_F(FeEchoTest, ReferenceAt48kHzIsResampledLikeSoxRate) {
  const EchoFixture& f = *fixture_;
  testing::TempDir dir;
  const std::string raw16 = dir.File("far16.raw"), raw48 = dir.File("far48.raw");
  {
    std::FILE* o = std::fopen(raw16.c_str(), "wb");
    ASSERT_NE(nullptr, o);
    std::fwrite(f.far.data(), 2, f.far.size(), o);
    std::fclose(o);
  }
  std::string error;
  const std::vector<std::string> fmt = {"-t", "raw", "-e", "signed", "-b", "16", "-c", "1"};
  auto sox_rate = [&](const std::string& in, int in_rate, const std::string& out, int out_rate) {
    std::vector<std::string> args = fmt;
    args.insert(args.end(), {"-r", std::to_string(in_rate), in});
    args.insert(args.end(), fmt.begin(), fmt.end());
    args.insert(args.end(), {"-r", std::to_string(out_rate), out, "rate", "-v"});
    return testing::Sox(args, &error);
  };
  ASSERT_TRUE(sox_rate(raw16, 16000, raw48, 48000)) << error;
  // The expected signal is the 48 kHz file brought back by sox, not the original, so both sides
  // start from the same 48 kHz samples and differ only in the step down.
  ASSERT_TRUE(sox_rate(raw48, 48000, dir.File("back16.raw"), 16000)) << error;
  const std::vector<int16_t> far48 = testing::ReadS16(raw48);
  const std::vector<int16_t> want = testing::ReadS16(dir.File("back16.raw"));
  // Counts the frames both signals can fill, 160 microphone samples against 480 of reference, so
  // RunAligner does not read past either one.
  const size_t frames = std::min(f.mic.size() / 160, far48.size() / 480);
  std::vector<int16_t> mic(f.mic.begin(), f.mic.begin() + static_cast<long>(frames * 160));
  ASSERT_FALSE(RunAligner(mic, far48, 48000, dir.File("aec_in.pcm"), "").empty());
  ASSERT_TRUE(SplitDump(dir.File("aec_in.pcm"), dir.File("m.raw"), dir.File("r.raw"), &error))
      << error;
  // The right channel of the input dump is the reference after the aligner has brought it down to
  // 16 kHz.
  const std::vector<int16_t> got = testing::ReadS16(dir.File("r.raw"));
  ASSERT_EQ(frames * 160, got.size());
  // The resampler's filter delays its output; take the best lag.
  double best = -100;
  int best_lag = 0;
  for (int lag = 0; lag <= 400; ++lag) {
    double sig = 1e-9, err = 1e-9;
    // Starts one second in, which keeps the resamplers' start-up out of the figure.
    for (size_t i = 16000; i + static_cast<size_t>(lag) < got.size() && i < want.size(); ++i) {
      const double d = got[i + static_cast<size_t>(lag)] - want[i];
      sig += double(want[i]) * want[i];
      err += d * d;
    }
    const double snr = 10.0 * std::log10(sig / err);
    // A strict comparison keeps the smallest lag when several score the same.
    if (snr > best) {
      best = snr;
      best_lag = lag;
    }
  }
  std::printf("[ 48k->16k ] SNR %.1f dB against sox rate, lag %d samples\n", best, best_lag);
  // 30 dB allows an error energy of one thousandth of the signal's.
  EXPECT_GT(best, 30.0);
}

}  // namespace
}  // namespace redezur
