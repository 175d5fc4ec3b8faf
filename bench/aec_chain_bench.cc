// The whole echo-cancelling chain through its function interface against
// speexdsp's and WebRTC's echo cancellers on the same espeak-ng/sox echo
// fixture, one core, in the same run: real-time factor (processing time over
// audio time), the chain's ratio to each reference, ERLE of all, and the
// heap allocations of the chain's steady-state blocks ("allocs_per_block").
#include <benchmark/benchmark.h>
#include <speex/speex_echo.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "aec/api/fe_api.h"
#include "testing/aec/chain_models.h"
#include "testing/aec/echo_fixture.h"
#include "testing/base/temp_dir.h"
#include "webrtc/modules/audio_processing/include/audio_processing.h"
#include "webrtc/modules/interface/module_common_types.h"

namespace {
std::atomic<long> g_allocs{0};
}  // namespace

extern "C" void* __libc_malloc(size_t);
extern "C" void* __libc_calloc(size_t, size_t);
extern "C" void* __libc_realloc(void*, size_t);

extern "C" void* malloc(size_t n) {
  g_allocs.fetch_add(1, std::memory_order_relaxed);
  return __libc_malloc(n);
}
extern "C" void* calloc(size_t a, size_t b) {
  g_allocs.fetch_add(1, std::memory_order_relaxed);
  return __libc_calloc(a, b);
}
extern "C" void* realloc(void* p, size_t n) {
  g_allocs.fetch_add(1, std::memory_order_relaxed);
  return __libc_realloc(p, n);
}

namespace {

using redezur::testing::EchoFixture;
using redezur::testing::EnergyRatioDb;
using Clock = std::chrono::steady_clock;

constexpr int kBlock = 160;
constexpr size_t kSettle = 2 * EchoFixture::kRate + 16384;

const EchoFixture& Fixture() {
  static redezur::testing::TempDir dir;
  static EchoFixture f = redezur::testing::MakeEchoFixture(dir);
  return f;
}

double AudioSeconds(const EchoFixture& f) {
  return static_cast<double>(f.mic.size() / kBlock * kBlock) / EchoFixture::kRate;
}

struct Result {
  double seconds = 0;  // processing time
  double erle = 0;
  double allocs_per_block = 0;
};

// The chain; with_models adds a residual-echo mask, a noise mask and the
// double-talk detector on small synthetic models (unit masks, a detector
// that always hears speech), so their per-block cost is in the figure.
Result RunChain(const EchoFixture& f, bool with_models) {
  static redezur::testing::TempDir dir;
  const std::string aes = dir.File("aes.bin"), mask = dir.File("mask.bin"), dtd = dir.File("dtd");
  redezur::testing::WriteUnitMaskModel(aes, 3, "\n:1.0,0.6\n");
  redezur::testing::WriteUnitMaskModel(mask, 1, "");
  redezur::testing::WriteDetectorModel(dtd, true);
  redezur::fe_config c;
  redezur::fe_config_default(&c);
  c.alg_TDE_fixed = 0;
  c.asr_src = "aec";
  if (with_models) {
    c.aes_model_file = aes.c_str();
    c.nnmask_model_file = mask.c_str();
    c.vad_model_file = dtd.c_str();
  }
  Result r;
  redezur::fe_handle* h = redezur::fe_init(&c);
  if (h == nullptr) return r;
  std::vector<int16_t> out(f.mic.size(), 0), tap(f.mic.size(), 0);
  const auto* m = reinterpret_cast<const uint8_t*>(f.mic.data());
  const auto* x = reinterpret_cast<const uint8_t*>(f.far.data());
  long allocs = 0, steady = 0;
  const auto t0 = Clock::now();
  for (size_t b = 0; b + kBlock <= f.mic.size(); b += kBlock) {
    const long before = g_allocs.load(std::memory_order_relaxed);
    int n = 0;
    redezur::fe_process(h, m + 2 * b, x + 2 * b, 2 * kBlock, reinterpret_cast<uint8_t*>(&out[b]),
                        reinterpret_cast<uint8_t*>(&tap[b]), &n);
    if (b >= kSettle) {
      allocs += g_allocs.load(std::memory_order_relaxed) - before;
      ++steady;
    }
  }
  r.seconds = std::chrono::duration<double>(Clock::now() - t0).count();
  redezur::fe_uninit(&h);
  const size_t latency = with_models ? 320 + 2 * 480 : 320;
  r.erle = EnergyRatioDb(f.mic, out, kSettle, static_cast<size_t>(f.near_start), latency);
  r.allocs_per_block = steady > 0 ? static_cast<double>(allocs) / steady : 0;
  return r;
}

Result RunSpeex(const EchoFixture& f, int tail) {
  SpeexEchoState* st = speex_echo_state_init(kBlock, tail);
  int rate = EchoFixture::kRate;
  speex_echo_ctl(st, SPEEX_ECHO_SET_SAMPLING_RATE, &rate);
  std::vector<int16_t> out(f.mic.size(), 0);
  const auto t0 = Clock::now();
  for (size_t b = 0; b + kBlock <= f.mic.size(); b += kBlock) {
    speex_echo_cancellation(st, &f.mic[b], &f.far[b], &out[b]);
  }
  Result r;
  r.seconds = std::chrono::duration<double>(Clock::now() - t0).count();
  speex_echo_state_destroy(st);
  r.erle = EnergyRatioDb(f.mic, out, kSettle, static_cast<size_t>(f.near_start), 0);
  return r;
}

// WebRTC's full-band canceller with the extended filter and delay-agnostic
// estimation, or its mobile canceller.
Result RunWebRtc(const EchoFixture& f, bool mobile) {
  webrtc::Config config;
  config.Set<webrtc::ExtendedFilter>(new webrtc::ExtendedFilter(true));
  config.Set<webrtc::DelayAgnostic>(new webrtc::DelayAgnostic(true));
  std::unique_ptr<webrtc::AudioProcessing> apm(webrtc::AudioProcessing::Create(config));
  if (mobile) {
    apm->echo_control_mobile()->Enable(true);
    apm->echo_control_mobile()->set_routing_mode(webrtc::EchoControlMobile::kLoudSpeakerphone);
  } else {
    apm->echo_cancellation()->Enable(true);
    apm->echo_cancellation()->enable_drift_compensation(false);
    apm->echo_cancellation()->set_suppression_level(webrtc::EchoCancellation::kHighSuppression);
  }
  webrtc::AudioFrame near_frame, far_frame;
  for (webrtc::AudioFrame* fr : {&near_frame, &far_frame}) {
    fr->sample_rate_hz_ = EchoFixture::kRate;
    fr->num_channels_ = 1;
    fr->samples_per_channel_ = kBlock;
  }
  std::vector<int16_t> out(f.mic.size(), 0);
  const auto t0 = Clock::now();
  for (size_t b = 0; b + kBlock <= f.mic.size(); b += kBlock) {
    std::memcpy(far_frame.data_, &f.far[b], sizeof(int16_t) * kBlock);
    std::memcpy(near_frame.data_, &f.mic[b], sizeof(int16_t) * kBlock);
    apm->ProcessReverseStream(&far_frame);
    apm->set_stream_delay_ms(0);
    apm->ProcessStream(&near_frame);
    std::memcpy(&out[b], near_frame.data_, sizeof(int16_t) * kBlock);
  }
  Result r;
  r.seconds = std::chrono::duration<double>(Clock::now() - t0).count();
  r.erle = EnergyRatioDb(f.mic, out, kSettle, static_cast<size_t>(f.near_start), 0);
  return r;
}

void BM_ChainVsReferences(benchmark::State& state) {
  const EchoFixture& f = Fixture();
  if (!f.error.empty()) {
    state.SkipWithError(f.error.c_str());
    return;
  }
  const bool with_models = state.range(0) != 0;
  Result chain, speex, speex_long, webrtc_aec, webrtc_aecm;
  for (auto _ : state) {
    chain = RunChain(f, with_models);
    speex = RunSpeex(f, 1024);
    speex_long = RunSpeex(f, 2048);
    webrtc_aec = RunWebRtc(f, false);
    webrtc_aecm = RunWebRtc(f, true);
  }
  const double audio = AudioSeconds(f);
  state.counters["chain_rtf"] = chain.seconds / audio;
  state.counters["speex1024_rtf"] = speex.seconds / audio;
  state.counters["speex2048_rtf"] = speex_long.seconds / audio;
  state.counters["webrtc_aec_rtf"] = webrtc_aec.seconds / audio;
  state.counters["webrtc_aecm_rtf"] = webrtc_aecm.seconds / audio;
  state.counters["ratio_vs_speex1024"] = chain.seconds / speex.seconds;
  state.counters["ratio_vs_webrtc_aec"] = chain.seconds / webrtc_aec.seconds;
  state.counters["chain_erle_db"] = chain.erle;
  state.counters["speex1024_erle_db"] = speex.erle;
  state.counters["speex2048_erle_db"] = speex_long.erle;
  state.counters["webrtc_aec_erle_db"] = webrtc_aec.erle;
  state.counters["webrtc_aecm_erle_db"] = webrtc_aecm.erle;
  state.counters["allocs_per_block"] = chain.allocs_per_block;
}

// 0: delay estimation, echo filter, post-filter, monitor; 1: plus both mask
// stages and the double-talk detector on synthetic models.
BENCHMARK(BM_ChainVsReferences)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
