// The keyword-spotting service over the oracle keyword model (the test
// fixture made by tests/data/common/engine_core/kwsr/oracle/make_oracle.py):
//  - latency from the keyword's last sample (the block holding the end the
//    recognizer reports) to OnKeywordSpotted, audio at real-time pace,
//    against the recognizer alone on the same audio and pace;
//  - resident memory over a one-hour stream fed faster than real time, with
//    a wake word every minute and the engine's stop/start after each;
//  - CPU of the idle polling threads, against one thread sleeping with the
//    callback thread's period.
#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "bench_smoke.h"
#include "common/engine_core/kws/kws.h"
#include "common/engine_core/kws/kws_impl.h"
#include "common/engine_core/kwsr/recognizer/pim_kws_recognizer.h"
#include "redezur/log.h"
#include "testing/kwsr/oracle_input.h"

namespace {

using Clock = std::chrono::steady_clock;
using voredurera::Kws;
using voredurera::KwsImpl;
using voredurera::KwsKeywordInfo;
using voredurera::KwsListener;

// At 16 kHz and two bytes a sample, 640 bytes are 320 samples, and 320 / 16000 is 0.02 s. This has
// to stay in step with kBlockTime and with the literal 640 given to UpdateData, or the pace is no
// longer real time.
constexpr size_t kBlockBytes = 640;  // 20 ms
constexpr auto kBlockTime = std::chrono::milliseconds(20);

// Makes the temporary directory on the first call and returns the same path afterwards, so the
// benchmarks of one process share one copy of the model pack. The service is given the directory,
// while the recognizer benchmark opens vq_kws.bin in it by name.
std::string Workspace() {
  static std::string dir;
  if (dir.empty()) {
    char tmpl[] = "/tmp/redezur-kws-bench-XXXXXX";
    // mkdtemp writes the final name over the X's, so the template has to be a writable array and
    // not a string literal.
    dir = mkdtemp(tmpl);
    const std::string cmd =
        "cp '" + deradudo::testing::OraclePack("audio") + "' '" + dir + "/vq_kws.bin'";
    if (std::system(cmd.c_str()) != 0) std::abort();
  }
  return dir;
}

// Copies the samples as they lie in memory, two bytes each in the machine's byte order, so the
// result does not depend on pcm staying alive.
std::vector<uint8_t> Bytes(const std::vector<int16_t>& pcm) {
  const uint8_t* b = reinterpret_cast<const uint8_t*>(pcm.data());
  return std::vector<uint8_t>(b, b + pcm.size() * 2);
}

// "sil:30 ba" and then silence, at the model's nine frames per state.
std::vector<uint8_t> KeywordAudio() {
  return Bytes(
      deradudo::testing::OracleAudio(deradudo::testing::OracleScript("sil:30 ba sil:100", 9)));
}

// Carries the moment of a spot from the thread that runs the callback to the benchmark thread,
// which polls spotted(). One mutex guards the flag, the time and the count.
class SpotListener : public KwsListener {
 public:
  void OnKeywordSpotted(const KwsKeywordInfo&) override {
    std::lock_guard<std::mutex> lock(mutex_);
    // Time and flag change under the same lock, so a caller that has seen spotted() return true
    // cannot read a time from before that spot.
    spotted_at_ = Clock::now();
    spotted_ = true;
    ++count_;
    changed_.notify_all();
  }
  void OnKeywordTrusted(const KwsKeywordInfo&) override {}
  void OnKeywordStart() override {}
  void OnKeywordData(const uint8_t*, int32_t) override {}
  void OnKeywordEnd() override {}
  void OnKeywordInfo(int32_t, const char*) override {}
  void OnKeywordProactiveStopped() override {}

  // Clears the flag alone: the old time stays until the next spot, so spotted_at() has a meaning
  // only once spotted() is true, and count_ runs on over the listener's whole life.
  void Reset() {
    std::lock_guard<std::mutex> lock(mutex_);
    spotted_ = false;
  }
  bool spotted() {
    std::lock_guard<std::mutex> lock(mutex_);
    return spotted_;
  }
  Clock::time_point spotted_at() {
    std::lock_guard<std::mutex> lock(mutex_);
    return spotted_at_;
  }
  int count() {
    std::lock_guard<std::mutex> lock(mutex_);
    return count_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool spotted_ = false;
  int count_ = 0;
  Clock::time_point spotted_at_;
};

// Audio fed at real time, 20 ms a block, until the keyword is spotted.
// Returns seconds from pushing the block that holds the keyword's last
// sample (the end the recognizer reports) to the listener's notice.
double OneLatency(Kws* kws, SpotListener* listener, const std::vector<uint8_t>& audio) {
  // Done before Start, so that a spot left from the previous run does not end the feeding loop at
  // its first test.
  listener->Reset();
  if (kws->Start("") != 0) std::abort();
  std::vector<Clock::time_point> pushed;
  Clock::time_point next = Clock::now();
  for (size_t at = 0; !listener->spotted() && at + kBlockBytes <= audio.size(); at += kBlockBytes) {
    std::this_thread::sleep_until(next);
    // The deadline moves 20 ms from the previous deadline, not from the present time, so late
    // wake-ups do not add up over the blocks.
    next += kBlockTime;
    kws->UpdateData(&audio[at], 640);
    pushed.push_back(Clock::now());
  }
  // When the audio runs out before the notice comes, the callback gets up to 100 more sleeps of 1
  // ms to arrive.
  for (int i = 0; i < 100 && !listener->spotted(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  // The spot frame serves directly as an index into pushed, so one frame counts as one 20 ms
  // block: frame 42 picks the block covering 840 to 860 ms. A negative frame becomes a huge size_t
  // and fails the range test below, which gives -1.
  const size_t spot_block = static_cast<size_t>(static_cast<KwsImpl*>(kws)->GetSpotFrame());
  const bool ok = listener->spotted() && spot_block < pushed.size();
  const double latency =
      ok ? std::chrono::duration<double>(listener->spotted_at() - pushed[spot_block]).count()
         : -1.0;
  kws->FinishDetection();
  kws->Stop();
  return latency;
}

void BM_SpottedLatency(benchmark::State& state) {
  redezur::logsdk::Log::SetLevel(redezur::logsdk::Log::kError);
  const std::vector<uint8_t> audio = KeywordAudio();
  Kws* kws = Kws::Create(nullptr, Workspace().c_str(), nullptr, "bench", 0);
  if (kws == nullptr) {
    state.SkipWithError("no spotter from the oracle pack");
    return;
  }
  kws->SetParam("kws_param_encoder_type_str", "none", 8);
  if (state.range(0) != 0) kws->SetParam("kws_param_is_process_parallel", "true", 8);
  SpotListener listener;
  kws->SetListener(&listener);
  std::vector<double> all;
  for (auto _ : state) {
    const double latency = OneLatency(kws, &listener, audio);
    if (latency < 0) {
      state.SkipWithError("keyword not spotted");
      // Leaves the loop and not the function, so that Destroy below still runs.
      break;
    }
    all.push_back(latency);
    // With UseManualTime this latency is the time reported for the iteration, not the paced
    // feeding around it.
    state.SetIterationTime(latency);
  }
  // The service was given the listener's address, so it is destroyed while the listener is still
  // in scope.
  Kws::Destroy(&kws);
  if (all.empty()) return;
  std::sort(all.begin(), all.end());
  // The upper of the two middle values when the number is even: of 20 sorted samples it takes
  // all[10], the 11th smallest.
  state.counters["p50_ms"] = all[all.size() / 2] * 1000.0;
  state.counters["max_ms"] = all.back() * 1000.0;
}
BENCHMARK(BM_SpottedLatency)
    ->Arg(0)
    ->Arg(1)
    ->ArgName("parallel")
    ->UseManualTime()
    ->Iterations(bench_smoke::SmokeIterations(20))
    ->Unit(benchmark::kMillisecond);

// The recognizer alone on the same audio and pace: from pushing the block
// that holds the keyword's reported end to the result being in hand.
void BM_RecognizerOnlyLatency(benchmark::State& state) {
  redezur::logsdk::Log::SetLevel(redezur::logsdk::Log::kError);
  const std::vector<uint8_t> audio = KeywordAudio();
  deradudo::PimKwsRecognizer* rec = nullptr;
  deradudo::PimKwsGrammar* grammar = nullptr;
  // The chain stops at the first failure, so no grammar is created from a recognizer that did not
  // load, and no grammar is loaded that did not compile.
  if (deradudo::PimKwsRecognizer::CreateFromPack(&rec, (Workspace() + "/vq_kws.bin").c_str(),
                                                 false) != 0 ||
      deradudo::PimKwsGrammar::Create(&grammar, rec) != 0 || grammar->Compile(nullptr, true) != 0 ||
      rec->LoadGrammar(grammar, "main", nullptr, nullptr) != 0) {
    state.SkipWithError("no recognizer from the oracle pack");
    return;
  }
  std::vector<double> all;
  for (auto _ : state) {
    rec->BeginUtterance();
    std::vector<Clock::time_point> pushed;
    Clock::time_point next = Clock::now();
    // A negative value means no usable result yet and keeps the feeding loop going.
    double latency = -1.0;
    for (size_t at = 0; latency < 0 && at + kBlockBytes <= audio.size(); at += kBlockBytes) {
      std::this_thread::sleep_until(next);
      next += kBlockTime;
      deradudo::PimKwsAudioBlock block{&audio[at], static_cast<int32_t>(kBlockBytes), 4};
      // Stamped before PushAudio, so the recognizer's work on this block counts in the latency.
      pushed.push_back(Clock::now());
      rec->PushAudio(block);
      rec->Advance();
      deradudo::KwsResult* results = nullptr;
      int32_t count = 0;
      rec->GetResults(&results, &count);
      if (results != nullptr && count > 0) {
        // Turns seconds into a block index at 50 blocks a second: an end time of 0.85 s gives
        // 42.5, cut to block 42, which covers 0.84 to 0.86 s.
        const size_t end_block = static_cast<size_t>(results[0].end_time * 50.0f);
        if (end_block < pushed.size()) {
          latency = std::chrono::duration<double>(Clock::now() - pushed[end_block]).count();
        }
      }
      // Runs for each block, found or not, and after the last use of results[0].
      rec->FreeResults(&results, &count);
    }
    rec->EndUtterance();
    if (latency < 0) {
      state.SkipWithError("keyword not spotted");
      break;
    }
    all.push_back(latency);
    state.SetIterationTime(latency);
  }
  // The grammar was created from the recognizer, so it goes first.
  deradudo::PimKwsGrammar::Destroy(&grammar);
  deradudo::PimKwsRecognizer::Destroy(&rec);
  if (all.empty()) return;
  std::sort(all.begin(), all.end());
  state.counters["p50_ms"] = all[all.size() / 2] * 1000.0;
  state.counters["max_ms"] = all.back() * 1000.0;
}
BENCHMARK(BM_RecognizerOnlyLatency)
    ->UseManualTime()
    ->Iterations(bench_smoke::SmokeIterations(20))
    ->Unit(benchmark::kMillisecond);

// The second field of statm is the resident size in pages; the first is read just to get past it.
// With 4096-byte pages the factor is 4, so 1000 pages give 4000 KB. A file that cannot be opened
// or parsed gives 0.
long ResidentKb() {
  FILE* f = fopen("/proc/self/statm", "r");
  long pages = 0;
  long resident = 0;
  if (f != nullptr) {
    if (fscanf(f, "%ld %ld", &pages, &resident) != 2) resident = 0;
    fclose(f);
  }
  return resident * (sysconf(_SC_PAGESIZE) / 1024);
}

// One hour of audio, a wake word a minute, each followed by the engine's
// FinishDetection/Stop/Start; resident memory sampled every ten minutes.
void BM_OneHourStreamResidentMemory(benchmark::State& state) {
  redezur::logsdk::Log::SetLevel(redezur::logsdk::Log::kError);
  // Fills one minute of 10 ms frames: 30 of silence, 54 for the keyword (six states of nine
  // frames) and 5916 of silence make 6000.
  const std::vector<uint8_t> minute = Bytes(deradudo::testing::OracleAudio(
      deradudo::testing::OracleScript("sil:30 ba sil:" + std::to_string(6000 - 30 - 54), 9)));
  for (auto _ : state) {
    Kws* kws = Kws::Create(nullptr, Workspace().c_str(), nullptr, "bench", 0);
    if (kws == nullptr) {
      state.SkipWithError("no spotter from the oracle pack");
      return;
    }
    kws->SetParam("kws_param_encoder_type_str", state.range(0) != 0 ? "opus" : "pcm", 8);
    SpotListener listener;
    kws->SetListener(&listener);
    kws->Start("");
    std::vector<long> samples;
    long after_first = 0;
    // A smoke run streams two minutes.
    const int minutes = bench_smoke::Active() ? 2 : 60;
    for (int m = 0; m < minutes; ++m) {
      // No sleep between blocks: the stream runs as fast as UpdateData returns.
      for (size_t at = 0; at + kBlockBytes <= minute.size(); at += kBlockBytes) {
        kws->UpdateData(&minute[at], 640);
      }
      kws->FinishDetection();
      kws->Stop();
      kws->Start("");
      // The baseline is taken after one full minute with its restart, so what the service
      // allocates on first use does not count as growth.
      if (m == 0) after_first = ResidentKb();
      // In a full run this samples after minutes 10, 20 and so on to 60. The second condition
      // gives a two-minute smoke run its one sample, so the vector is not empty below.
      if (m % 10 == 9 || m == minutes - 1) samples.push_back(ResidentKb());
    }
    kws->Stop();
    // Uses the highest sample, so a rise that has gone again by the last one still shows.
    const long growth = *std::max_element(samples.begin(), samples.end()) - after_first;
    state.counters["rss_after_1min_kb"] = static_cast<double>(after_first);
    // In a smoke run this is the value after two minutes, under the same counter name.
    state.counters["rss_after_60min_kb"] = static_cast<double>(samples.back());
    state.counters["rss_growth_kb"] = static_cast<double>(growth);
    state.counters["keywords"] = listener.count();
    state.counters["audio_s"] = minutes * 60;
    Kws::Destroy(&kws);
  }
}
BENCHMARK(BM_OneHourStreamResidentMemory)
    ->Arg(0)
    ->Arg(1)
    ->ArgName("opus")
    ->Iterations(1)
    ->Unit(benchmark::kSecond);

// User plus system time of the whole process, so the service's own threads are included.
double CpuSeconds() {
  struct rusage usage;
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_utime.tv_sec + usage.ru_stime.tv_sec +
         (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

// A started service that hears nothing, for one second: CPU per wall second.
void BM_IdlePollingCpu(benchmark::State& state) {
  redezur::logsdk::Log::SetLevel(redezur::logsdk::Log::kError);
  Kws* kws = Kws::Create(nullptr, Workspace().c_str(), nullptr, "bench", 0);
  if (kws == nullptr) {
    state.SkipWithError("no spotter from the oracle pack");
    return;
  }
  kws->SetParam("kws_param_encoder_type_str", state.range(0) != 0 ? "opus" : "pcm", 8);
  // The same argument switches on opus and parallel processing together, hence the name
  // all_threads.
  kws->SetParam("kws_param_is_process_parallel", state.range(0) != 0 ? "true" : "false", 8);
  SpotListener listener;
  kws->SetListener(&listener);
  kws->Start("");
  for (auto _ : state) {
    const double cpu = CpuSeconds();
    std::this_thread::sleep_for(std::chrono::seconds(1));
    // Percent of one core over a nominal second: 0.01 s of CPU gives 1.0. Each iteration
    // overwrites the counter, so the last one is reported.
    state.counters["cpu_percent"] = (CpuSeconds() - cpu) * 100.0;
  }
  kws->Stop();
  Kws::Destroy(&kws);
}
BENCHMARK(BM_IdlePollingCpu)
    ->Arg(0)
    ->Arg(1)
    ->ArgName("all_threads")
    ->Iterations(bench_smoke::SmokeIterations(3))
    ->Unit(benchmark::kSecond);

// The reference: one thread that wakes every 10 ms and does nothing.
void BM_IdleReferenceSleeper(benchmark::State& state) {
  std::atomic<bool> stop{false};
  std::thread sleeper([&] {
    while (!stop) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  });
  for (auto _ : state) {
    const double cpu = CpuSeconds();
    std::this_thread::sleep_for(std::chrono::seconds(1));
    state.counters["cpu_percent"] = (CpuSeconds() - cpu) * 100.0;
  }
  // The sleeper sees the flag after its current sleep, and the join keeps stop alive until the
  // thread has finished with it.
  stop = true;
  sleeper.join();
}
BENCHMARK(BM_IdleReferenceSleeper)
    ->Iterations(bench_smoke::SmokeIterations(3))
    ->Unit(benchmark::kSecond);

}  // namespace

BENCHMARK_MAIN();
