/*
 * Drives AecAligner from the pushing side and watches what its worker thread hands back.
 * UpdateAudio takes microphone and reference bytes, the worker announces results by slot index,
 * and Collector fetches and copies each slot so that a test can wait for a count and then compare
 * bytes. The tests cover refused configurations, pairing with and without a playing reference, the
 * output layout, the queue limit while paused and running, a released engine, and dump files that
 * change name midway.
 */
#include "aec/api/aec_aligner.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "testing/base/log_capture.h"
#include "testing/base/temp_dir.h"

namespace redezur {
namespace {

// Counted in bytes, not samples: 160 samples of 2 bytes each. UpdateAudio takes its lengths in the
// same unit.
constexpr int kFrame = 320;  // 10 ms at 16000 Hz

// The input buffer follows the reference rate: 16000 / 2 * 6 gives 48000. The 200 ms tolerated
// delay equals 20 frames of 10 ms, which the pairing cases below count on, and the 16 output slots
// make index 16 the first invalid one.
al_config Al(int callback_ms = 10, int ref_rate = 16000) {
  al_config a{};
  a.mic_sample_rate = 16000;
  a.ref_sample_rate = ref_rate;
  a.input_buffer_size = ref_rate / 2 * 6;
  a.output_buffer_num = 16;
  a.tolerate_delay_ms = 200;
  a.enable_aec = true;
  a.callback_frame_ms = callback_ms;
  return a;
}

fe_config Fe() {
  fe_config c;
  fe_config_default(&c);
  c.alg_TDE_fixed = 0;
  return c;
}

// What the callbacks fetched, on the worker thread.
struct Collector {
  // Has to be set before the worker can call back, because the static callbacks reach the aligner
  // through it; Init below sees to that.
  AecAligner* aligner = nullptr;
  std::mutex mutex;
  std::vector<std::vector<uint8_t>> vad, asr, stereo;
  std::atomic<int> failed_fetches{0};

  // A fetch without data is counted and not stored, so a lost slot shows up as a failure count
  // instead of an empty frame. The bytes are copied under the lock because the test thread reads
  // the same vectors.
  static void Keep(AecFrame f, std::vector<std::vector<uint8_t>>* into, Collector* c) {
    if (f.data == nullptr) {
      ++c->failed_fetches;
      return;
    }
    std::lock_guard<std::mutex> lock(c->mutex);
    into->emplace_back(f.data.get(), f.data.get() + f.length);
  }
  static void Vad(int i, void* u) {
    auto* c = static_cast<Collector*>(u);
    Keep(c->aligner->GetAecVadFrame(i), &c->vad, c);
  }
  static void Asr(int i, void* u) {
    auto* c = static_cast<Collector*>(u);
    Keep(c->aligner->GetAecAsrFrame(i), &c->asr, c);
  }
  static void Stereo(int i, void* u) {
    auto* c = static_cast<Collector*>(u);
    Keep(c->aligner->GetAecStereoFrame(i), &c->stereo, c);
  }
  // Counts recognition frames alone. Tests that go on to read vad or stereo right after a wait
  // rely on the recognition callback being the last of the three for a frame.
  size_t Count() {
    std::lock_guard<std::mutex> lock(mutex);
    return asr.size();
  }
  // Waits until `n` frames have come back, or none came for 10 s: a loaded
  // machine slows a long burst down, but a worker that stopped stops it.
  bool WaitFor(size_t n) {
    size_t seen = Count();
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (seen < n) {
      if (std::chrono::steady_clock::now() > until) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
      const size_t now = Count();
      if (now > seen) until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
      seen = now;
    }
    return true;
  }
};

// A ramp that repeats every 97 samples. As 97 divides neither 80 nor 160, neighbouring frames
// start on different values and a shifted or swapped frame can be told apart.
std::vector<int16_t> Samples(size_t n, int16_t base) {
  std::vector<int16_t> s(n);
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<int16_t>(base + static_cast<int>(i % 97));
  return s;
}

int Init(AecAligner* a, Collector* c, const al_config& al, const fe_config& fe,
         const std::string& in = "", const std::string& out = "") {
  // Assigned before Init, since callbacks may arrive as soon as the worker runs.
  c->aligner = a;
  return a->Init(al, fe, Collector::Vad, Collector::Asr, Collector::Stereo, in, out, c);
}

TEST(AecAlignerTest, InitRefusesWhatTheEngineCannotRun) {
  struct Case {
    const char* what;
    al_config al;
    bool bad_fe;
    int expect;
  };
  al_config no_rate = Al();
  no_rate.mic_sample_rate = 0;
  const Case cases[] = {
      {"no callback frame", Al(0), false, kAecBadConfig},
      {"15 ms is not whole 10-ms frames", Al(15), false, kAecBadConfig},
      {"a frame beyond the output arrays", Al(1000), false, kAecBadConfig},
      {"no microphone rate", no_rate, false, kAecBadConfig},
      {"front end refused", Al(), true, kAecFeInitFailed},
      {"usable", Al(20), false, kAecOk},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    testing::LogCapture log;
    AecAligner a;
    Collector c;
    fe_config fe = Fe();
    if (k.bad_fe) fe.vad_model_file = "/nonexistent/dtd.txt";
    ASSERT_EQ(k.expect, Init(&a, &c, k.al, fe));
    // 640 samples are 1280 bytes or 40 ms, which makes two callbacks at the 20 ms setting of the
    // usable case.
    const std::vector<int16_t> mic = Samples(640, 0);
    const int r = a.UpdateAudio(mic.data(), nullptr, 0, 0, 1280, 0);
    if (k.expect == kAecOk) {
      EXPECT_EQ(kAecOk, r);
      EXPECT_TRUE(c.WaitFor(2));
    } else {
      // No worker runs: the audio is refused, not queued.
      EXPECT_NE(kAecOk, r);
      EXPECT_EQ(0, a.engine().InputQueueSize());
      EXPECT_EQ(kAecNoEngine, a.AlignApplyScale(1000));
    }
    if (k.bad_fe) {
      EXPECT_TRUE(log.Contains("fe_init failed!"));
    }
  }
  AecAligner never_started;  // destroyed without Init
  EXPECT_EQ(kAecOk, never_started.engine().Release());
}

// Each case pushes its audio in a single call and then reads the input dump to see which pairs
// were formed. While the player is idle, microphone frames pass with a zero reference; while it
// plays, they are held until they exceed the tolerated delay. So 20 frames (200 ms) without
// reference give no pair, and 21 give one.
TEST(AecAlignerTest, PairsMicrophoneAndReferenceByPlayerState) {
  struct Case {
    const char* what;
    bool playing;
    int mic_frames;
    int ref_halves;       // reference written, in half frames
    int pairs;            // pairs expected in the input dump
    int real_ref_halves;  // reference halves expected among them
  };
  const Case cases[] = {
      {"idle without reference", false, 3, 0, 3, 0},
      {"idle with 1.5 frames of reference", false, 3, 3, 2, 3},
      {"playing, reference short of the tolerated delay", true, 20, 0, 0, 0},
      {"playing, one frame past the tolerated delay", true, 21, 0, 1, 0},
      {"playing with reference", true, 4, 8, 4, 8},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    testing::TempDir dir;
    {
      // The inner scope destroys the aligner before the dumps are read, so the sizes checked below
      // are final.
      AecAligner a;
      Collector c;
      ASSERT_EQ(kAecOk, Init(&a, &c, Al(), Fe(), dir.File("in.pcm"), dir.File("out.pcm")));
      if (k.playing) a.ExternalPlayerStart();
      const std::vector<int16_t> mic = Samples(static_cast<size_t>(k.mic_frames) * 160, 100);
      // A half frame is 80 samples or 160 bytes. Three halves fill three of the four halves in two
      // pairs, and the last one is zero. The base of 5000 keeps real samples away from zero, so a
      // zero in the dump means padding.
      const std::vector<int16_t> ref = Samples(static_cast<size_t>(k.ref_halves) * 80, 5000);
      ASSERT_EQ(kAecOk, a.UpdateAudio(mic.data(), ref.empty() ? nullptr : ref.data(), 0, 0,
                                      k.mic_frames * kFrame, k.ref_halves * kFrame / 2));
      ASSERT_TRUE(c.WaitFor(static_cast<size_t>(k.pairs)));
      // WaitFor returns at once when no pair is expected, and it can't notice a surplus; the pause
      // gives unwanted frames time to arrive before the exact count.
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      EXPECT_EQ(static_cast<size_t>(k.pairs), c.Count());
      EXPECT_EQ(static_cast<size_t>(k.pairs), c.stereo.size());
    }
    // The input dump interleaves microphone and reference samples.
    const std::string in = testing::ReadFile(dir.File("in.pcm"));
    ASSERT_EQ(static_cast<size_t>(k.pairs) * 2 * kFrame, in.size());
    const int16_t* s = reinterpret_cast<const int16_t*>(in.data());
    int real = 0;
    for (int p = 0; p < k.pairs; ++p) {
      for (int half = 0; half < 2; ++half) {
        // Reference samples sit at odd positions: pair 1, half 1 starts at 2 * (160 + 80) + 1 =
        // 481.
        const int16_t r = s[2 * (p * 160 + half * 80) + 1];
        if (r != 0) ++real;
      }
      // Pair 1 begins at microphone sample 160, and 160 % 97 is 63, so its first value is 163.
      EXPECT_EQ(100 + (p * 160) % 97, s[2 * p * 160]) << "microphone of pair " << p;
    }
    EXPECT_EQ(k.real_ref_halves, real);
    const std::string out = testing::ReadFile(dir.File("out.pcm"));
    EXPECT_EQ(in.size(), out.size());
  }
}

TEST(AecAlignerTest, OutputsArriveAsSlotsOfTheirRings) {
  AecAligner a;
  Collector c;
  ASSERT_EQ(kAecOk, Init(&a, &c, Al(20), Fe()));
  // 3200 samples are 200 ms, hence ten frames of 20 ms: 640 bytes for a mono output and 1280 for
  // the stereo one.
  const std::vector<int16_t> mic = Samples(3200, 0), ref = Samples(3200, 3000);
  ASSERT_EQ(kAecOk, a.UpdateAudio(mic.data(), ref.data(), 0, 0, 6400, 6400));
  ASSERT_TRUE(c.WaitFor(10));
  std::lock_guard<std::mutex> lock(c.mutex);
  ASSERT_EQ(10u, c.stereo.size());
  for (size_t f = 0; f < 10; ++f) {
    ASSERT_EQ(640u, c.vad[f].size());
    ASSERT_EQ(1280u, c.stereo[f].size());
    // Stereo sample i takes four bytes, two for each output. For i = 5, vad byte 10 must equal
    // stereo byte 20, and asr byte 11 must equal stereo byte 23.
    for (size_t i = 0; i < 320; ++i) {  // samples: first output, then second
      ASSERT_EQ(c.vad[f][2 * i], c.stereo[f][4 * i]);
      ASSERT_EQ(c.asr[f][2 * i + 1], c.stereo[f][4 * i + 3]);
    }
  }
  EXPECT_EQ(0, c.failed_fetches.load());
  testing::LogCapture log;
  AecFrame none = a.GetAecVadFrame(16);
  EXPECT_EQ(nullptr, none.data);
  EXPECT_EQ(0u, none.length);
  EXPECT_TRUE(log.Contains("Get AEC Frame 16 Failed"));
}

TEST(AecAlignerTest, PausedEngineKeepsABoundedQueue) {
  testing::LogCapture log;
  AecAligner a;
  Collector c;
  ASSERT_EQ(kAecOk, Init(&a, &c, Al(), Fe()));
  a.Pause();
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  const size_t frames = AecEngHandler::kMaxQueuedPairs + 50;
  const std::vector<int16_t> mic = Samples(160, 0);
  // Pushing past the limit still returns kAecOk while paused: the 50 oldest pairs make way, so the
  // queue stays at its maximum and the drop counter reads 50.
  for (size_t f = 0; f < frames; ++f) {
    ASSERT_EQ(kAecOk, a.UpdateAudio(mic.data(), nullptr, 0, 0, kFrame, 0));
  }
  EXPECT_EQ(0u, c.Count());
  EXPECT_EQ(static_cast<int>(AecEngHandler::kMaxQueuedPairs), a.engine().InputQueueSize());
  EXPECT_EQ(50u, a.engine().DroppedPairs());
  EXPECT_TRUE(log.Contains("dropped the oldest"));
  a.Resume();
  // Waits for the queue limit and not for all pushed frames, since the 50 dropped ones can't come
  // back.
  EXPECT_TRUE(c.WaitFor(AecEngHandler::kMaxQueuedPairs));
}

// A running worker slower than the pusher (the host's whole backlog at
// once): the pusher waits for room, and every pair comes back.
TEST(AecAlignerTest, RunningEngineTakesABurstPastItsQueueWhole) {
  testing::LogCapture log;
  AecAligner a;
  Collector c;
  ASSERT_EQ(kAecOk, Init(&a, &c, Al(), Fe()));
  const size_t frames = 2 * AecEngHandler::kMaxQueuedPairs;
  const std::vector<int16_t> mic = Samples(160, 0), ref = Samples(160, 3000);
  for (size_t f = 0; f < frames; ++f) {
    ASSERT_EQ(kAecOk, a.UpdateAudio(mic.data(), ref.data(), 0, 0, kFrame, kFrame));
  }
  EXPECT_TRUE(c.WaitFor(frames)) << c.Count() << " of " << frames;
  EXPECT_EQ(0u, a.engine().DroppedPairs());
  EXPECT_FALSE(log.Contains("dropped the oldest"));
}

TEST(AecAlignerTest, StoppedEngineIsReported) {
  testing::LogCapture log;
  AecAligner a;
  Collector c;
  ASSERT_EQ(kAecOk, Init(&a, &c, Al(), Fe()));
  a.engine().Release();
  const std::vector<int16_t> mic = Samples(320, 0);
  EXPECT_EQ(kAecEngineStopped, a.UpdateAudio(mic.data(), nullptr, 0, 0, 640, 0));
  EXPECT_EQ(kAecEngineStopped, a.UpdateAudio(mic.data(), nullptr, 0, 0, 640, 0));
  EXPECT_TRUE(log.Contains("audio is not processed"));
  // The engine is already released here, yet the answer concerns the length of 100 bytes, so the
  // size check comes before the stopped check.
  EXPECT_EQ(kAecWrongFrameSize,
            a.engine().PushFrame(reinterpret_cast<const uint8_t*>(mic.data()), nullptr, 100));
}

TEST(AecAlignerTest, ReopenedDumpsKeepWhatWasWritten) {
  testing::TempDir dir;
  const std::string old_in = dir.File("aec_in_.pcm"), old_out = dir.File("aec_out_.pcm");
  const std::string new_in = dir.File("aec_in_d1.pcm"), new_out = dir.File("aec_out_d1.pcm");
  const std::vector<int16_t> mic = Samples(800, 0), ref = Samples(800, 2000);
  {
    AecAligner a;
    Collector c;
    ASSERT_EQ(kAecOk, Init(&a, &c, Al(), Fe(), old_in, old_out));
    ASSERT_EQ(kAecOk, a.UpdateAudio(mic.data(), ref.data(), 0, 0, 1600, 1600));
    // Lets the first five frames finish under the old names, so the later size check proves that
    // reopening keeps earlier data.
    ASSERT_TRUE(c.WaitFor(5));
    a.ReopenDumpFiles(old_in, old_out, new_in, new_out);
    ASSERT_EQ(kAecOk, a.UpdateAudio(mic.data(), ref.data(), 0, 0, 1600, 1600));
    ASSERT_TRUE(c.WaitFor(10));
  }
  EXPECT_EQ(nullptr, std::fopen(old_in.c_str(), "rb"));
  // Ten frames of 640 interleaved bytes make 6400, five from before the change of name and five
  // from after it.
  EXPECT_EQ(10u * 2 * kFrame, testing::ReadFile(new_in).size());
  EXPECT_EQ(10u * 2 * kFrame, testing::ReadFile(new_out).size());
}

}  // namespace
}  // namespace redezur
