// The keyword recognizer over the oracle audio model: seconds of processing
// per second of audio, for the whole recognizer (front end, network, WFST
// decoder, confidence pass) against its front end alone in the same run, so
// the ratio shows what the recognizer adds to the features. About nine seconds of
// tone keywords and silence, pushed in 20-ms blocks as the spotting service
// does.
#include <benchmark/benchmark.h>

#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "common/engine_core/fe/frontend_pipeline.h"
#include "common/engine_core/kwsr/recognizer/kwsr_recognizer.h"
#include "platform/android_log.h"
#include "redezur/log.h"
#include "testing/kwsr/oracle_input.h"

namespace {

using deradudo::testing::OracleDir;

constexpr size_t kBlockSamples = 320;

void Quiet() {
  redezur::platform::SetAndroidLogToStderr(false);
  redezur::logsdk::Log::SetLevel(redezur::logsdk::Log::kError);
}

std::vector<int16_t> TenSeconds() {
  std::string script;
  for (int i = 0; i < 10; ++i) script += i % 2 ? "sil:30 cab sil:22 " : "sil:30 ba sil:34 ";
  return deradudo::testing::OracleAudio(deradudo::testing::OracleScript(script, 4));
}

void SetAudioSeconds(benchmark::State& state, size_t samples) {
  const double seconds = static_cast<double>(samples) / deradudo::testing::kOracleSampleRate;
  state.counters["audio_s_per_iter"] = seconds;
  state.counters["x_real_time"] = benchmark::Counter(
      seconds * static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}

void BM_FrontEndOnly(benchmark::State& state) {
  Quiet();
  const std::vector<int16_t> pcm = TenSeconds();
  deradudo::FrontendPipeline fe;
  if (fe.InitFromFile(OracleDir("audio/kwsr.cfg")) != 0) {
    state.SkipWithError("front end did not initialise");
    return;
  }
  deradudo::xnnFloatRuntimeMatrix frames;
  for (auto _ : state) {
    fe.Reset();
    for (size_t at = 0; at < pcm.size(); at += kBlockSamples) {
      fe.PushAudio(pcm.data() + at, static_cast<int32_t>(kBlockSamples * 2), 2);
      fe.ReadFeatures(64, frames);
    }
    fe.InputFinished();
    fe.ReadFeatures(64, frames);
    benchmark::DoNotOptimize(frames.Cols());
  }
  SetAudioSeconds(state, pcm.size());
}
BENCHMARK(BM_FrontEndOnly)->Unit(benchmark::kMillisecond);

void BM_Recognizer(benchmark::State& state) {
  Quiet();
  const std::vector<int16_t> pcm = TenSeconds();
  const bool with_cc = state.range(0) != 0;
  deradudo::KwsrRecognizer rec(false);
  const std::string cfg = OracleDir(with_cc ? "audio/kwsr_cc.cfg" : "audio/kwsr.cfg");
  if (rec.InitFromFile(cfg, OracleDir("audio"), false) != 0) {
    state.SkipWithError("recognizer did not initialise");
    return;
  }
  std::ifstream list(OracleDir("audio/keywords.json"));
  std::unique_ptr<deradudo::KwsrGraph> graph(rec.CompileGrammar(list));
  rec.LoadGrammar(graph.get(), "main", nullptr, nullptr);
  size_t accepted = 0;
  for (auto _ : state) {
    rec.BeginUtterance();
    for (size_t at = 0; at < pcm.size(); at += kBlockSamples) {
      rec.PushAudio(pcm.data() + at, static_cast<int32_t>(kBlockSamples * 2), 2);
      rec.Advance();
      accepted += rec.accepted_results().size();
    }
    rec.EndUtterance();
  }
  if (accepted == 0) state.SkipWithError("nothing was spotted");
  SetAudioSeconds(state, pcm.size());
}
BENCHMARK(BM_Recognizer)->Arg(0)->Arg(1)->ArgName("cc")->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
