// The linear echo path (delay estimator, WOLA analysis, adaptive filter,
// post-filter, WOLA synthesis) against speexdsp's echo canceller on the same
// espeak-ng/sox echo fixture in the same run: microseconds per 10 ms block
// per stage (mean, p99, max), the CPU ratio to speexdsp, ERLE of both, and the
// heap allocations of the steady-state blocks (counter "allocs_per_block").
#include <benchmark/benchmark.h>
#include <speex/speex_echo.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "common/alloc_counter.h"
#include "testing/aec/echo_fixture.h"
#include "testing/aec/linear_echo_path.h"
#include "testing/base/temp_dir.h"

namespace {

using redezur::testing::EchoFixture;
using redezur::testing::EnergyRatioDb;
using redezur::testing::LinearEchoPath;

// Also the frame size Speex is created with, so both cancellers get the same block boundaries.
constexpr int kBlock = 160;
// Samples left for the filters to converge: two seconds and 16384 more. Both ERLE calls start
// here, and allocations count only for blocks that begin at or after it.
constexpr size_t kSettle = 2 * EchoFixture::kRate + 16384;

// Built on the first call and kept for every tail length. dir is declared before f, so the
// directory exists while the fixture is made and is destroyed after it.
const EchoFixture& Fixture() {
  static redezur::testing::TempDir dir;
  static EchoFixture f = redezur::testing::MakeEchoFixture(dir);
  return f;
}

struct Stats {
  double mean = 0, p99 = 0, max = 0;
};

// Takes the samples by value because it sorts them. Empty input returns zeros, which keeps the
// division and back() below from running on nothing.
Stats Summarise(std::vector<double> us) {
  Stats s;
  if (us.empty()) return s;
  std::sort(us.begin(), us.end());
  for (double v : us) s.mean += v;
  s.mean /= us.size();
  // The index is truncated: 250 blocks give 247, the 248th smallest value, and a single block
  // gives index 0.
  s.p99 = us[std::min(us.size() - 1, static_cast<size_t>(0.99 * us.size()))];
  s.max = us.back();
  return s;
}

void Report(benchmark::State& state, const std::string& name, const Stats& s) {
  state.counters[name + "_mean_us"] = s.mean;
  state.counters[name + "_p99_us"] = s.p99;
  state.counters[name + "_max_us"] = s.max;
}

// Speex's canceller over the fixture; per-block microseconds and ERLE.
Stats RunSpeex(const EchoFixture& f, int tail, double* erle) {
  SpeexEchoState* st = speex_echo_state_init(kBlock, tail);
  int rate = EchoFixture::kRate;
  speex_echo_ctl(st, SPEEX_ECHO_SET_SAMPLING_RATE, &rate);
  std::vector<int16_t> out(f.mic.size(), 0);
  std::vector<double> us;
  // A trailing partial block is not processed; its samples in out stay zero.
  for (size_t b = 0; b + kBlock <= f.mic.size(); b += kBlock) {
    // The two clock reads enclose the canceller call alone, so growth of the us vector is not
    // timed.
    auto t0 = std::chrono::steady_clock::now();
    speex_echo_cancellation(st, &f.mic[b], &f.far[b], &out[b]);
    auto t1 = std::chrono::steady_clock::now();
    us.push_back(std::chrono::duration<double, std::micro>(t1 - t0).count());
  }
  speex_echo_state_destroy(st);
  *erle = EnergyRatioDb(f.mic, out, kSettle, f.near_start, 0);
  return Summarise(us);
}

void BM_EchoPathVsSpeex(benchmark::State& state) {
  const EchoFixture& f = Fixture();
  if (!f.error.empty()) {
    state.SkipWithError(f.error.c_str());
    return;
  }
  const int speex_tail = static_cast<int>(state.range(0));
  // One slot per stage, and a last one for the sum of the stages in each block.
  std::vector<std::vector<double>> stage_us(LinearEchoPath::kStages + 1);
  double erle = 0, speex_erle = 0;
  Stats speex;
  long allocs = 0, steady_blocks = 0;
  for (auto _ : state) {
    // Clearing here means the reported statistics describe the last iteration only.
    for (auto& v : stage_us) v.clear();
    // A new path each iteration adapts from scratch, as RunSpeex does with its new state.
    LinearEchoPath path;
    std::vector<int16_t> out(f.mic.size(), 0);
    int64_t ns[LinearEchoPath::kStages];
    allocs = 0;
    steady_blocks = 0;
    for (size_t b = 0; b + kBlock <= f.mic.size(); b += kBlock) {
      long before = redezur::bench::AllocationCount();
      path.Process(&f.mic[b], &f.far[b], &out[b], ns);
      if (b >= kSettle) {
        // Read before the push_back calls below, so the bench's own vector growth is not charged
        // to the path.
        allocs += redezur::bench::AllocationCount() - before;
        ++steady_blocks;
      }
      double total = 0;
      for (int s = 0; s < LinearEchoPath::kStages; ++s) {
        stage_us[s].push_back(ns[s] / 1000.0);
        total += ns[s] / 1000.0;
      }
      stage_us[LinearEchoPath::kStages].push_back(total);
    }
    // The path's output lags its input by kLatency, so that shift is passed here; Speex's call
    // passes 0.
    erle = EnergyRatioDb(f.mic, out, kSettle, f.near_start, LinearEchoPath::kLatency);
    speex = RunSpeex(f, speex_tail, &speex_erle);
    benchmark::DoNotOptimize(out.data());
  }
  // Indexed by stage, with the total at kStages: the order must match the entries of ns that
  // Process fills, and a new stage needs a name here.
  const char* names[] = {"tde", "analysis", "filter", "postfilter", "synthesis", "total"};
  Stats total;
  for (int s = 0; s <= LinearEchoPath::kStages; ++s) {
    Stats st = Summarise(stage_us[s]);
    Report(state, names[s], st);
    if (s == LinearEchoPath::kStages) total = st;
  }
  Report(state, "speex", speex);
  // Below 1 means the whole path takes less time per block than Speex.
  state.counters["cpu_ratio_vs_speex"] = total.mean / speex.mean;
  state.counters["erle_db"] = erle;
  state.counters["speex_erle_db"] = speex_erle;
  state.counters["allocs_per_block"] =
      steady_blocks > 0 ? static_cast<double>(allocs) / steady_blocks : 0.0;
  state.counters["blocks"] = static_cast<double>(stage_us[0].size());
}

// Speex with 64, 128 and 256 ms tails: the 30 ms delay and the room fit in each.
BENCHMARK(BM_EchoPathVsSpeex)
    ->Arg(1024)
    ->Arg(2048)
    ->Arg(4096)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
