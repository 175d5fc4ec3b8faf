// The feature front end on the spoken fixture audio, fed in 10 ms pushes as
// the detector feeds it: microseconds per output frame, real-time factor
// (processing time / audio time) and heap allocations per frame of the
// steady-state utterances (an utterance is run once to size everything,
// then the measured ones follow, each after Reset). One pipeline per output
// type adds one component after another, so each component's cost is the
// difference to the line before; the filter bank's window computation is
// also timed alone. The pitch tracker keeps one search trace per frame for
// the whole utterance (about 3.3 KB each) and rebuilds its lag filters per
// utterance, so its line shows allocations per frame.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "common/alloc_counter.h"
#include "common/engine_core/base/parse_options.h"
#include "common/engine_core/fe/frontend_pipeline.h"
#include "common/engine_core/fe/waveform2filterbank.h"

namespace {

using deradudo::FrontendPipeline;
using deradudo::xnnFloatRuntimeMatrix;

std::vector<int16_t> Speech(const char* name) {
  std::ifstream is(std::string(REDEZUR_SOURCE_DIR) + "/tests/data/common/engine_core/fe/" + name,
                   std::ios::binary);
  std::vector<char> b((std::istreambuf_iterator<char>(is)), std::istreambuf_iterator<char>());
  std::vector<int16_t> s(b.size() / 2);
  for (size_t i = 0; i < s.size(); ++i) {
    s[i] = static_cast<int16_t>(static_cast<uint8_t>(b[2 * i]) |
                                (static_cast<uint8_t>(b[2 * i + 1]) << 8));
  }
  return s;
}

// One utterance in 10 ms pushes, frames read after each; returns frames.
uint64_t RunUtterance(FrontendPipeline& p, const std::vector<int16_t>& audio, int32_t push,
                      xnnFloatRuntimeMatrix& out) {
  uint64_t frames = 0;
  p.Reset();
  for (size_t pos = 0; pos + static_cast<size_t>(push) <= audio.size(); pos += push) {
    p.PushAudio(audio.data() + pos, push * 2, 2);
    frames += p.ReadFeatures(1000, out);
  }
  p.InputFinished();
  frames += p.ReadFeatures(1000, out);
  return frames;
}

void BM_Pipeline(benchmark::State& state, const char* input_type, const char* output_type,
                 int repeat) {
  const bool wide = std::string(input_type) == "FE_16K_16BIT_PCM";
  const std::vector<int16_t> once = Speech(wide ? "speech16k.s16" : "speech8k.s16");
  std::vector<int16_t> audio;
  for (int i = 0; i < repeat; ++i) audio.insert(audio.end(), once.begin(), once.end());
  const int32_t rate = wide ? 16000 : 8000;
  FrontendPipeline p;
  const std::string cfg = std::string("--input-type=") + input_type +
                          "\n--output-type=" + output_type +
                          "\n--Waveform2Pitch::sample-frequency=" + std::to_string(rate) + "\n";
  if (p.InitFromConfig(cfg, "", false) != 0) {
    state.SkipWithError("init failed");
    return;
  }
  xnnFloatRuntimeMatrix out;
  RunUtterance(p, audio, rate / 100, out);  // sizes every buffer
  uint64_t frames = 0;
  long allocs = 0;
  double seconds = 0.0;
  for (auto _ : state) {
    const long before = redezur::bench::AllocationCount();
    const auto t0 = std::chrono::steady_clock::now();
    frames += RunUtterance(p, audio, rate / 100, out);
    seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    allocs += redezur::bench::AllocationCount() - before;
  }
  const double audio_seconds =
      static_cast<double>(state.iterations()) * static_cast<double>(audio.size()) / rate;
  state.counters["us_per_frame"] = frames ? 1e6 * seconds / static_cast<double>(frames) : 0.0;
  state.counters["rtf"] = seconds / audio_seconds;
  state.counters["allocs_per_frame"] =
      frames ? static_cast<double>(allocs) / static_cast<double>(frames) : 0.0;
  state.counters["dim"] = static_cast<double>(p.FeatureDim());
}

void BM_FilterbankWindow(benchmark::State& state) {
  const int32_t rate = static_cast<int32_t>(state.range(0));
  const int32_t window = rate / 40;
  deradudo::ParseOptions opts("bench");
  deradudo::Waveform2Filterbank fb(&opts, "Waveform2Filterbank");
  fb.SetInputDim(window);
  fb.Options().sample_frequency = static_cast<float>(rate);
  fb.SetEnergyFlag(true);
  fb.Init();
  const std::vector<int16_t> audio = Speech(rate == 16000 ? "speech16k.s16" : "speech8k.s16");
  std::vector<float> x(static_cast<size_t>(window)), y(24);
  size_t pos = 0;
  const long before = redezur::bench::AllocationCount();
  for (auto _ : state) {
    if (pos + static_cast<size_t>(window) > audio.size()) pos = 0;
    for (int32_t i = 0; i < window; ++i) x[static_cast<size_t>(i)] = audio[pos + i];
    fb.MfccCompute(x.data(), y.data());
    benchmark::DoNotOptimize(y.data());
    pos += static_cast<size_t>(rate / 100);
  }
  state.counters["allocs_per_frame"] =
      static_cast<double>(redezur::bench::AllocationCount() - before) /
      static_cast<double>(state.iterations());
  state.counters["rtf"] =
      benchmark::Counter(static_cast<double>(state.iterations()) * 0.01,
                         benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

BENCHMARK(BM_FilterbankWindow)->Arg(8000)->Arg(16000);
BENCHMARK_CAPTURE(BM_Pipeline, fbank_8k, "FE_8K_16BIT_PCM", "FE_LOGFB", 1);
BENCHMARK_CAPTURE(BM_Pipeline, fbank_mfcc_8k, "FE_8K_16BIT_PCM", "FE_MFCC", 1);
BENCHMARK_CAPTURE(BM_Pipeline, fbank_mfcc_context_8k, "FE_8K_16BIT_PCM", "FE_MFCC_0_D_A+N+P", 1);
BENCHMARK_CAPTURE(BM_Pipeline, fbank_mfcc_delta2_dec3_8k, "FE_8K_16BIT_PCM", "FE_MFCC0_Delta2+Dec3",
                  1);
BENCHMARK_CAPTURE(BM_Pipeline, fbank_16k, "FE_16K_16BIT_PCM", "FE_LOGFB", 1);
BENCHMARK_CAPTURE(BM_Pipeline, fbank_mfcc_16k, "FE_16K_16BIT_PCM", "FE_MFCC", 1);
BENCHMARK_CAPTURE(BM_Pipeline, fbank_mfcc_pitch_16k, "FE_16K_16BIT_PCM", "FE_MFCC_PITCH", 1);
// The same speech eight times in one utterance: the tracker's setup per
// utterance spreads over more frames, what is left is per frame.
BENCHMARK_CAPTURE(BM_Pipeline, fbank_mfcc_pitch_16k_12s, "FE_16K_16BIT_PCM", "FE_MFCC_PITCH", 8);

}  // namespace

BENCHMARK_MAIN();
