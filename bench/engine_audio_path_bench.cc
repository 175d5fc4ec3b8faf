// The uplink audio path with the local engines off: latency from the host's
// SendAudioData to the protocol's SendAudioData (p50, p99), the host call's
// own blocking time, and heap allocations per 10 ms frame in steady state.
// Reference: the same two thread hand-offs done with a plain mutex and
// condition variable queue.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <mutex>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include "redezur/conv_event.h"
#include "redezur/conversation.h"
#include "testing/engine/engine_doubles.h"

namespace {

// Raised by the replaced operator new at the end of the file, from whichever thread allocates,
// hence atomic. The allocation benchmark uses only the difference between two readings, so what
// start-up allocates does not matter.
std::atomic<uint64_t> g_allocations{0};

int64_t NowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

constexpr int kFrameBytes = 320;  // 10 ms of 16 kHz mono

// Connect needs a host that listens; the events themselves are not timed.
void IgnoreEvent(redezur::ConvEvent*, void*) {}

// Returns null when Connect reports a nonzero result, after deleting the conversation. Otherwise
// the caller owns it and must delete it.
redezur::Conversation* ConnectedConversation() {
  using redezur::testing::GetControl;
  redezur::testing::InstallDoubles();
  GetControl().Reset();
  GetControl().open_uplink = true;
  GetControl().keep_packages = false;
  redezur::Conversation* conversation =
      redezur::Conversation::CreateConversation(&IgnoreEvent, nullptr, nullptr);
  const std::string config = redezur::testing::TestConfig(
      R"("format":"pcm","sample_rate":16000,"inbound_frame_len":160,"log_level":"error")");
  if (conversation->Connect(config.c_str()) != 0) {
    delete conversation;
    return nullptr;
  }
  return conversation;
}

// Pushes one frame and waits until the protocol has it; returns the
// latency and the host call's time in ns.
bool PushFrame(redezur::Conversation* conversation, const unsigned char* frame, int64_t* latency,
               int64_t* call) {
  using redezur::testing::GetControl;
  // Read before the send, because the count may move before SendAudioData returns. A later reading
  // could already include this frame, and the loop below would then wait for one that never comes.
  const uint64_t before = GetControl().sent_packages;
  const int64_t t0 = NowNs();
  conversation->SendAudioData(frame, kFrameBytes, redezur::kEncoderTypePcm);
  *call = NowNs() - t0;
  // Only one frame is under way at a time. last_sent_ns is read once the count has moved, and the
  // subtraction needs it to be on the same clock as NowNs. On giving up, the call time is set but
  // the latency is left untouched.
  for (int spins = 0; GetControl().sent_packages == before; ++spins) {
    if (spins > 2000000) return false;
    std::this_thread::yield();
  }
  *latency = GetControl().last_sent_ns - t0;
  return true;
}

// Sorts the caller's vectors in place. With no samples it sets no counters, which also keeps
// size() - 1 below from wrapping.
void Report(benchmark::State& state, std::vector<int64_t>& latency, std::vector<int64_t>& call) {
  if (latency.empty()) return;
  std::sort(latency.begin(), latency.end());
  std::sort(call.begin(), call.end());
  const auto at = [](const std::vector<int64_t>& v, double q) {
    // The index is cut to a whole number: for 200 samples and q = 0.99, 0.99 * 199 = 197.01 picks
    // element 197. Dividing by 1000 turns ns into us.
    return static_cast<double>(v[static_cast<size_t>(q * (v.size() - 1))]) / 1000.0;
  };
  state.counters["p50_us"] = at(latency, 0.50);
  state.counters["p99_us"] = at(latency, 0.99);
  state.counters["call_p50_us"] = at(call, 0.50);
  state.counters["call_p99_us"] = at(call, 0.99);
}

void BM_EngineUplinkLatency(benchmark::State& state) {
  redezur::Conversation* conversation = ConnectedConversation();
  if (conversation == nullptr) {
    state.SkipWithError("connect failed");
    return;
  }
  unsigned char frame[kFrameBytes] = {0};
  std::vector<int64_t> latency;
  std::vector<int64_t> call;
  // Reserved up front so that the first 200000 samples cause no reallocation between timed frames.
  latency.reserve(200000);
  call.reserve(200000);
  for (auto _ : state) {
    int64_t l = 0;
    int64_t c = 0;
    if (!PushFrame(conversation, frame, &l, &c)) {
      state.SkipWithError("frame did not arrive");
      break;
    }
    latency.push_back(l);
    call.push_back(c);
  }
  Report(state, latency, call);
  delete conversation;
}
BENCHMARK(BM_EngineUplinkLatency)->UseRealTime();

void BM_EngineUplinkAllocationsPerFrame(benchmark::State& state) {
  redezur::Conversation* conversation = ConnectedConversation();
  if (conversation == nullptr) {
    state.SkipWithError("connect failed");
    return;
  }
  unsigned char frame[kFrameBytes] = {0};
  int64_t l = 0;
  int64_t c = 0;
  // Lets first-use allocations happen before the count is read.
  for (int i = 0; i < 200; ++i) PushFrame(conversation, frame, &l, &c);  // warm up
  uint64_t frames = 0;
  const uint64_t before = g_allocations;
  for (auto _ : state) {
    if (!PushFrame(conversation, frame, &l, &c)) break;
    ++frames;
  }
  // Taken before the counter is stored, since adding to state.counters can itself allocate. The
  // figure covers all threads: 600 allocations over 200 frames would report 3.
  const uint64_t allocations = g_allocations - before;
  state.counters["allocs_per_frame"] =
      frames > 0 ? static_cast<double>(allocations) / static_cast<double>(frames) : 0;
  delete conversation;
}
BENCHMARK(BM_EngineUplinkAllocationsPerFrame)->UseRealTime();

// Reference: host thread -> worker A -> worker B, each hand-off a mutex and
// condition variable queue, B noting the arrival time.
class HandOff {
 public:
  void Push(int64_t value) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      queue_.push_back(value);
    }
    cv_.notify_one();
  }
  // Blocks until a value is there. A negative value is the stop mark, for which it returns false,
  // so times pushed must not be negative.
  bool Pop(int64_t* value) {
    std::unique_lock<std::mutex> lock(mutex_);
    // The predicate covers spurious wake-ups and a Push that came before the wait.
    cv_.wait(lock, [this] { return !queue_.empty(); });
    *value = queue_.front();
    queue_.pop_front();
    return *value >= 0;
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  std::deque<int64_t> queue_;
};

void BM_ReferenceTwoHandOffs(benchmark::State& state) {
  HandOff a;
  HandOff b;
  std::atomic<uint64_t> arrived{0};
  std::atomic<int64_t> arrived_ns{0};
  std::thread first([&] {
    int64_t v = 0;
    while (a.Pop(&v)) b.Push(v);
    // The loop swallows the stop mark, so it is passed on here; otherwise the second thread would
    // never end.
    b.Push(-1);
  });
  std::thread second([&] {
    int64_t v = 0;
    while (b.Pop(&v)) {
      // The time is stored before the count goes up, so the benchmark loop, on seeing the new
      // count, reads this value's time.
      arrived_ns = NowNs();
      ++arrived;
    }
  });
  std::vector<int64_t> latency;
  std::vector<int64_t> call;
  latency.reserve(200000);
  call.reserve(200000);
  for (auto _ : state) {
    const uint64_t before = arrived;
    const int64_t t0 = NowNs();
    a.Push(t0);
    call.push_back(NowNs() - t0);
    while (arrived == before) std::this_thread::yield();
    latency.push_back(arrived_ns - t0);
  }
  // Both threads must be joined before the queues they use go out of scope.
  a.Push(-1);
  first.join();
  second.join();
  Report(state, latency, call);
}
BENCHMARK(BM_ReferenceTwoHandOffs)->UseRealTime();

}  // namespace

// A zero size becomes 1 because malloc(0) may return null, which would be taken here for a
// failure.
void* operator new(std::size_t size) {
  ++g_allocations;
  if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }

BENCHMARK_MAIN();
