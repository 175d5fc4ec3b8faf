// The whole echo-cancelling chain through its function interface against
// speexdsp's and WebRTC's echo cancellers on the same espeak-ng/sox echo
// fixture, one core, in the same run. Every benchmark iteration is one round
// that runs the chain and each reference once; times are the thread's CPU
// time. Counters: real-time factors (CPU time over audio time) of the last
// round, the chain's ratio to each reference (median, min and max over the
// rounds), ERLE of all, and the heap allocations of the chain's steady-state
// blocks ("allocs_per_block"). The main references are WebRTC's canceller
// with its noise suppression, the nearest to the chain with its mask stages:
// "webrtc_aec_ns" with the extended filter and delay-agnostic estimation,
// "webrtc_aec_ns_plain" in the module's plain configuration.
#include <benchmark/benchmark.h>
#include <speex/speex_echo.h>
#include <time.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "aec/api/fe_api.h"
#include "common/alloc_counter.h"
#include "testing/aec/chain_models.h"
#include "testing/aec/echo_fixture.h"
#include "testing/base/temp_dir.h"
#include "webrtc/modules/audio_processing/include/audio_processing.h"
#include "webrtc/modules/interface/module_common_types.h"

namespace {

using redezur::testing::EchoFixture;
using redezur::testing::EnergyRatioDb;

double ThreadCpuSeconds() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + 1e-9 * static_cast<double>(t.tv_nsec);
}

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

// Which model stages the chain runs, as bits of the benchmark's argument.
enum Stages { kAes = 1, kNnMask = 2, kDtd = 4, kAllStages = 7 };

// The chain; the stages add a residual-echo mask (with its second output, the
// "aes_asr" tap the duplex modes take), a noise mask and the double-talk
// detector on the test models (unit masks, a detector that always hears
// speech), so their per-block cost is in the figure.
Result RunChain(const EchoFixture& f, int stages) {
  static redezur::testing::TempDir dir;
  const std::string aes = dir.File("aes.bin"), mask = dir.File("mask.bin"), dtd = dir.File("dtd");
  redezur::testing::WriteUnitMaskModel(aes, 3, "\n:1.0,0.6\n");
  redezur::testing::WriteUnitMaskModel(mask, 1, "");
  redezur::testing::WriteDetectorModel(dtd, true);
  redezur::fe_config c;
  redezur::fe_config_default(&c);
  c.alg_TDE_fixed = 0;
  c.asr_src = (stages & kAes) != 0 ? "aes_asr" : "aec";
  if ((stages & kAes) != 0) c.aes_model_file = aes.c_str();
  if ((stages & kNnMask) != 0) c.nnmask_model_file = mask.c_str();
  if ((stages & kDtd) != 0) c.vad_model_file = dtd.c_str();
  Result r;
  redezur::fe_handle* h = redezur::fe_init(&c);
  if (h == nullptr) return r;
  std::vector<int16_t> out(f.mic.size(), 0), tap(f.mic.size(), 0);
  const auto* m = reinterpret_cast<const uint8_t*>(f.mic.data());
  const auto* x = reinterpret_cast<const uint8_t*>(f.far.data());
  long allocs = 0, steady = 0;
  const double t0 = ThreadCpuSeconds();
  for (size_t b = 0; b + kBlock <= f.mic.size(); b += kBlock) {
    const long before = redezur::bench::AllocationCount();
    int n = 0;
    redezur::fe_process(h, m + 2 * b, x + 2 * b, 2 * kBlock, reinterpret_cast<uint8_t*>(&out[b]),
                        reinterpret_cast<uint8_t*>(&tap[b]), &n);
    if (b >= kSettle) {
      allocs += redezur::bench::AllocationCount() - before;
      ++steady;
    }
  }
  r.seconds = ThreadCpuSeconds() - t0;
  redezur::fe_uninit(&h);
  // Each mask stage delays by three blocks; the detector adds none.
  const size_t latency =
      320 + ((stages & kAes) != 0 ? 480 : 0) + ((stages & kNnMask) != 0 ? 480 : 0);
  r.erle = EnergyRatioDb(f.mic, out, kSettle, static_cast<size_t>(f.near_start), latency);
  r.allocs_per_block = steady > 0 ? static_cast<double>(allocs) / steady : 0;
  return r;
}

Result RunSpeex(const EchoFixture& f, int tail) {
  SpeexEchoState* st = speex_echo_state_init(kBlock, tail);
  int rate = EchoFixture::kRate;
  speex_echo_ctl(st, SPEEX_ECHO_SET_SAMPLING_RATE, &rate);
  std::vector<int16_t> out(f.mic.size(), 0);
  const double t0 = ThreadCpuSeconds();
  for (size_t b = 0; b + kBlock <= f.mic.size(); b += kBlock) {
    speex_echo_cancellation(st, &f.mic[b], &f.far[b], &out[b]);
  }
  Result r;
  r.seconds = ThreadCpuSeconds() - t0;
  speex_echo_state_destroy(st);
  r.erle = EnergyRatioDb(f.mic, out, kSettle, static_cast<size_t>(f.near_start), 0);
  return r;
}

// WebRTC's full-band canceller with the extended filter and delay-agnostic
// estimation (with or without its noise suppression), the nearest to a chain
// that estimates the echo delay itself; the same with noise suppression in
// the module's plain configuration (no extended filter, the delay taken as
// reported: 0 ms); or its mobile canceller.
enum class WebRtc { kAec, kAecNs, kAecNsPlain, kAecm };

Result RunWebRtc(const EchoFixture& f, WebRtc which) {
  webrtc::Config config;
  if (which != WebRtc::kAecNsPlain) {
    config.Set<webrtc::ExtendedFilter>(new webrtc::ExtendedFilter(true));
    config.Set<webrtc::DelayAgnostic>(new webrtc::DelayAgnostic(true));
  }
  std::unique_ptr<webrtc::AudioProcessing> apm(webrtc::AudioProcessing::Create(config));
  if (which == WebRtc::kAecm) {
    apm->echo_control_mobile()->Enable(true);
    apm->echo_control_mobile()->set_routing_mode(webrtc::EchoControlMobile::kLoudSpeakerphone);
  } else {
    apm->echo_cancellation()->Enable(true);
    apm->echo_cancellation()->enable_drift_compensation(false);
    apm->echo_cancellation()->set_suppression_level(webrtc::EchoCancellation::kHighSuppression);
  }
  if (which == WebRtc::kAecNs || which == WebRtc::kAecNsPlain) {
    apm->noise_suppression()->set_level(webrtc::NoiseSuppression::kModerate);
    apm->noise_suppression()->Enable(true);
  }
  webrtc::AudioFrame near_frame, far_frame;
  for (webrtc::AudioFrame* fr : {&near_frame, &far_frame}) {
    fr->sample_rate_hz_ = EchoFixture::kRate;
    fr->num_channels_ = 1;
    fr->samples_per_channel_ = kBlock;
  }
  std::vector<int16_t> out(f.mic.size(), 0);
  const double t0 = ThreadCpuSeconds();
  for (size_t b = 0; b + kBlock <= f.mic.size(); b += kBlock) {
    std::memcpy(far_frame.data_, &f.far[b], sizeof(int16_t) * kBlock);
    std::memcpy(near_frame.data_, &f.mic[b], sizeof(int16_t) * kBlock);
    apm->ProcessReverseStream(&far_frame);
    apm->set_stream_delay_ms(0);
    apm->ProcessStream(&near_frame);
    std::memcpy(&out[b], near_frame.data_, sizeof(int16_t) * kBlock);
  }
  Result r;
  r.seconds = ThreadCpuSeconds() - t0;
  r.erle = EnergyRatioDb(f.mic, out, kSettle, static_cast<size_t>(f.near_start), 0);
  return r;
}

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  const size_t n = v.size();
  return n == 0 ? 0.0 : n % 2 == 1 ? v[n / 2] : 0.5 * (v[n / 2 - 1] + v[n / 2]);
}

// The ratios of the rounds as three counters: median, min and max.
void RatioCounters(benchmark::State& state, const std::string& name, const std::vector<double>& v) {
  state.counters[name] = Median(v);
  state.counters[name + "_min"] = v.empty() ? 0.0 : *std::min_element(v.begin(), v.end());
  state.counters[name + "_max"] = v.empty() ? 0.0 : *std::max_element(v.begin(), v.end());
}

void BM_ChainVsReferences(benchmark::State& state) {
  const EchoFixture& f = Fixture();
  if (!f.error.empty()) {
    state.SkipWithError(f.error.c_str());
    return;
  }
  const int stages = static_cast<int>(state.range(0));
  Result chain, speex, speex_long, webrtc_aec, webrtc_aec_ns, webrtc_aec_ns_plain, webrtc_aecm;
  std::vector<double> vs_aec_ns, vs_aec_ns_plain, vs_aec, vs_speex;
  for (auto _ : state) {
    chain = RunChain(f, stages);
    speex = RunSpeex(f, 1024);
    speex_long = RunSpeex(f, 2048);
    webrtc_aec = RunWebRtc(f, WebRtc::kAec);
    webrtc_aec_ns = RunWebRtc(f, WebRtc::kAecNs);
    webrtc_aec_ns_plain = RunWebRtc(f, WebRtc::kAecNsPlain);
    webrtc_aecm = RunWebRtc(f, WebRtc::kAecm);
    vs_aec_ns.push_back(chain.seconds / webrtc_aec_ns.seconds);
    vs_aec_ns_plain.push_back(chain.seconds / webrtc_aec_ns_plain.seconds);
    vs_aec.push_back(chain.seconds / webrtc_aec.seconds);
    vs_speex.push_back(chain.seconds / speex.seconds);
  }
  const double audio = AudioSeconds(f);
  state.counters["chain_rtf"] = chain.seconds / audio;
  state.counters["speex1024_rtf"] = speex.seconds / audio;
  state.counters["speex2048_rtf"] = speex_long.seconds / audio;
  state.counters["webrtc_aec_rtf"] = webrtc_aec.seconds / audio;
  state.counters["webrtc_aec_ns_rtf"] = webrtc_aec_ns.seconds / audio;
  state.counters["webrtc_aec_ns_plain_rtf"] = webrtc_aec_ns_plain.seconds / audio;
  state.counters["webrtc_aecm_rtf"] = webrtc_aecm.seconds / audio;
  RatioCounters(state, "ratio_vs_webrtc_aec_ns", vs_aec_ns);
  RatioCounters(state, "ratio_vs_webrtc_aec_ns_plain", vs_aec_ns_plain);
  RatioCounters(state, "ratio_vs_webrtc_aec", vs_aec);
  RatioCounters(state, "ratio_vs_speex1024", vs_speex);
  state.counters["chain_erle_db"] = chain.erle;
  state.counters["speex1024_erle_db"] = speex.erle;
  state.counters["speex2048_erle_db"] = speex_long.erle;
  state.counters["webrtc_aec_erle_db"] = webrtc_aec.erle;
  state.counters["webrtc_aec_ns_erle_db"] = webrtc_aec_ns.erle;
  state.counters["webrtc_aec_ns_plain_erle_db"] = webrtc_aec_ns_plain.erle;
  state.counters["webrtc_aecm_erle_db"] = webrtc_aecm.erle;
  state.counters["allocs_per_block"] = chain.allocs_per_block;
}

// 0: delay estimation, echo filter, post-filter, monitor; 7: plus both mask
// stages and the double-talk detector (the duplex chain); 1, 2, 4: one model
// stage each (residual-echo mask, noise mask, detector), for the breakdown.
BENCHMARK(BM_ChainVsReferences)
    ->Arg(0)
    ->Arg(kAllStages)
    ->Arg(kAes)
    ->Arg(kNnMask)
    ->Arg(kDtd)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(5);

}  // namespace

BENCHMARK_MAIN();
