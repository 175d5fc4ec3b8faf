// The looper against a plain mutex + condition-variable queue in the same
// run: post-to-handle latency (one message in flight; p50 and p99 as
// counters, in ns), throughput (a producer posting as fast as it can), and
// heap allocations per message in both.
#include <benchmark/benchmark.h>
#include <pthread.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <ctime>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <new>
#include <thread>
#include <vector>

#include "bench_smoke.h"
#include "runtime/looper/easy_looper.h"
#include "runtime/looper/handler_thread.h"
#include "runtime/looper/looper_clock.h"

// Every heap allocation of the program is counted.
std::atomic<int64_t> g_allocations{0};

void* operator new(size_t size) {
  g_allocations.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, size_t) noexcept { std::free(p); }
void* operator new(size_t size, std::align_val_t align) {
  g_allocations.fetch_add(1, std::memory_order_relaxed);
  void* p = nullptr;
  if (posix_memalign(&p, static_cast<size_t>(align), size == 0 ? 1 : size) == 0) return p;
  throw std::bad_alloc();
}
void operator delete(void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete(void* p, size_t, std::align_val_t) noexcept { std::free(p); }

namespace {

using redezur::EasyHandler;
using redezur::EasyLooper;

int64_t NowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// Latency samples of one run: p50 and p99 and allocations per message.
class Samples {
 public:
  Samples() { ns_.reserve(1 << 22); }
  void Add(int64_t ns) {
    if (ns_.size() < ns_.capacity()) ns_.push_back(ns);
  }
  void Report(benchmark::State& state, int64_t allocations, int64_t messages) {
    if (!ns_.empty()) {
      std::sort(ns_.begin(), ns_.end());
      state.counters["p50_ns"] = static_cast<double>(ns_[ns_.size() / 2]);
      state.counters["p99_ns"] = static_cast<double>(ns_[ns_.size() * 99 / 100]);
    }
    state.counters["allocs_per_msg"] =
        messages > 0 ? static_cast<double>(allocations) / static_cast<double>(messages) : 0;
  }

 private:
  std::vector<int64_t> ns_;
};
using redezur::EasyMessage;
using redezur::HandlerThread;

class CountingHandler : public EasyHandler {
 public:
  void HandleMessage(EasyMessage&) override {
    handled_ns.store(NowNs(), std::memory_order_relaxed);
    handled.fetch_add(1, std::memory_order_release);
  }
  std::atomic<int64_t> handled{0};
  std::atomic<int64_t> handled_ns{0};
};

// Notes the loop's thread, so that its CPU time can be read from outside.
class PacedHandler : public CountingHandler {
 public:
  void HandleMessage(EasyMessage& m) override {
    if (!has_thread.load(std::memory_order_relaxed)) {
      thread = pthread_self();
      has_thread.store(true, std::memory_order_release);
    }
    CountingHandler::HandleMessage(m);
  }
  pthread_t thread{};
  std::atomic<bool> has_thread{false};
};

int64_t ThreadCpuNs(pthread_t thread) {
  clockid_t clock;
  struct timespec ts = {};
  if (pthread_getcpuclockid(thread, &clock) != 0 || clock_gettime(clock, &ts) != 0) return 0;
  return static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

// Holds the loop until opened.
class GateHandler : public EasyHandler {
 public:
  void HandleMessage(EasyMessage&) override {
    while (!open.load()) std::this_thread::yield();
  }
  std::atomic<bool> open{false};
};

// The reference: one consumer thread draining a deque under a mutex.
class PlainQueue {
 public:
  // stamped: each post reads the looper's clock, as a looper post must
  // for its due time; the queue keeps the stamp with the message.
  explicit PlainQueue(bool stamped = false) : stamped_(stamped), worker_([this] { Loop(); }) {}
  ~PlainQueue() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      stop_ = true;
    }
    cv_.notify_one();
    worker_.join();
  }
  void Post(const EasyMessage& m) {
    const int64_t stamp = stamped_ ? redezur::GetTimeNs() : 0;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      queue_.push_back(m);
      if (stamped_) queue_.back().stamp = stamp;
    }
    cv_.notify_one();
  }
  std::thread::native_handle_type Consumer() { return worker_.native_handle(); }
  std::atomic<int64_t> handled{0};
  std::atomic<int64_t> handled_ns{0};

 private:
  void Loop() {
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
      cv_.wait(lock, [this] { return stop_ || !queue_.empty(); });
      if (queue_.empty()) return;
      EasyMessage m = std::move(queue_.front());
      queue_.pop_front();
      lock.unlock();
      handled_ns.store(NowNs(), std::memory_order_relaxed);
      handled.fetch_add(1, std::memory_order_release);
      lock.lock();
    }
  }
  std::mutex mutex_;
  std::condition_variable cv_;
  std::deque<EasyMessage> queue_;
  bool stop_ = false;
  const bool stamped_;
  std::thread worker_;
};

// The plain queue carrying what a looper entry must carry: the post's
// wall-clock stamp (gettimeofday, as the looper's clock), a strong
// reference to the handler, and a call of its HandleMessage. Against this
// the looper's own machinery is compared; against PlainQueue, the record
// as well.
class RecordQueue {
 public:
  RecordQueue() : worker_([this] { Loop(); }) {}
  ~RecordQueue() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      stop_ = true;
    }
    cv_.notify_one();
    worker_.join();
  }
  void Post(const std::shared_ptr<EasyHandler>& handler, const EasyMessage& m) {
    const int64_t stamp = redezur::GetTimeNs();
    {
      std::lock_guard<std::mutex> lock(mutex_);
      queue_.push_back(Record{stamp, handler, m});
    }
    cv_.notify_one();
  }

 private:
  struct Record {
    int64_t due_ns;
    std::shared_ptr<EasyHandler> handler;
    EasyMessage message;
  };
  void Loop() {
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
      cv_.wait(lock, [this] { return stop_ || !queue_.empty(); });
      if (queue_.empty()) return;
      Record r = std::move(queue_.front());
      queue_.pop_front();
      lock.unlock();
      r.handler->HandleMessage(r.message);
      r.handler.reset();
      lock.lock();
    }
  }
  std::mutex mutex_;
  std::condition_variable cv_;
  std::deque<Record> queue_;
  bool stop_ = false;
  std::thread worker_;
};

void WaitFor(const std::atomic<int64_t>& counter, int64_t value) {
  while (counter.load(std::memory_order_acquire) < value) std::this_thread::yield();
}

void BM_Latency_Looper(benchmark::State& state) {
  auto thread = std::make_shared<HandlerThread>("bench_looper");
  thread->Start(thread);
  auto looper = thread->GetLooper();
  auto handler = std::make_shared<CountingHandler>();
  int64_t sent = 0;
  Samples samples;
  const int64_t allocations = g_allocations.load();
  for (auto _ : state) {
    const int64_t start = NowNs();
    looper->SendMessage(handler, EasyMessage(1));
    WaitFor(handler->handled, ++sent);
    samples.Add(handler->handled_ns.load(std::memory_order_relaxed) - start);
  }
  samples.Report(state, g_allocations.load() - allocations, sent);
  thread->RequestExit();
  thread->Join();
}
BENCHMARK(BM_Latency_Looper)->UseRealTime();

void BM_Latency_PlainQueue(benchmark::State& state) {
  PlainQueue queue;
  int64_t sent = 0;
  Samples samples;
  const int64_t allocations = g_allocations.load();
  for (auto _ : state) {
    const int64_t start = NowNs();
    queue.Post(EasyMessage(1));
    WaitFor(queue.handled, ++sent);
    samples.Add(queue.handled_ns.load(std::memory_order_relaxed) - start);
  }
  samples.Report(state, g_allocations.load() - allocations, sent);
}
BENCHMARK(BM_Latency_PlainQueue)->UseRealTime();

// The same with the consumer asleep when each post comes: the poster waits
// long enough after each delivery for any spin to have ended, so every post
// pays the full wake-up.
constexpr auto kConsumerAsleep = std::chrono::microseconds(300);

void BM_LatencyAsleep_Looper(benchmark::State& state) {
  auto thread = std::make_shared<HandlerThread>("bench_looper");
  thread->Start(thread);
  auto looper = thread->GetLooper();
  auto handler = std::make_shared<CountingHandler>();
  int64_t sent = 0;
  Samples samples;
  const int64_t allocations = g_allocations.load();
  for (auto _ : state) {
    std::this_thread::sleep_for(kConsumerAsleep);
    const int64_t start = NowNs();
    looper->SendMessage(handler, EasyMessage(1));
    WaitFor(handler->handled, ++sent);
    samples.Add(handler->handled_ns.load(std::memory_order_relaxed) - start);
  }
  samples.Report(state, g_allocations.load() - allocations, sent);
  thread->RequestExit();
  thread->Join();
}
BENCHMARK(BM_LatencyAsleep_Looper)->UseRealTime();

void BM_LatencyAsleep_PlainQueue(benchmark::State& state) {
  PlainQueue queue;
  int64_t sent = 0;
  Samples samples;
  const int64_t allocations = g_allocations.load();
  for (auto _ : state) {
    std::this_thread::sleep_for(kConsumerAsleep);
    const int64_t start = NowNs();
    queue.Post(EasyMessage(1));
    WaitFor(queue.handled, ++sent);
    samples.Add(queue.handled_ns.load(std::memory_order_relaxed) - start);
  }
  samples.Report(state, g_allocations.load() - allocations, sent);
}
BENCHMARK(BM_LatencyAsleep_PlainQueue)->UseRealTime();

constexpr int kBurst = 10000;

void BM_Throughput_Looper(benchmark::State& state) {
  auto thread = std::make_shared<HandlerThread>("bench_looper");
  thread->Start(thread);
  auto looper = thread->GetLooper();
  auto handler = std::make_shared<CountingHandler>();
  // One whole burst queued first, behind a handler that holds the loop:
  // the entries the queue keeps for reuse are made once.
  auto gate = std::make_shared<GateHandler>();
  looper->SendMessage(gate, EasyMessage(0));
  for (int i = 0; i < kBurst; ++i) looper->SendMessage(handler, EasyMessage(i));
  gate->open.store(true);
  WaitFor(handler->handled, kBurst);
  int64_t sent = 0;
  const EasyLooper::SpinStats stats_before = looper->GetSpinStats();
  // Counted from the first post of a burst to its last delivery only: what
  // the benchmark framework allocates between iterations is not the loop's.
  int64_t allocations = 0;
  for (auto _ : state) {
    const int64_t before = g_allocations.load();
    for (int i = 0; i < kBurst; ++i) looper->SendMessage(handler, EasyMessage(i));
    sent += kBurst;
    WaitFor(handler->handled, sent + kBurst);
    allocations += g_allocations.load() - before;
  }
  state.SetItemsProcessed(sent);
  state.counters["allocs_per_msg"] = static_cast<double>(allocations) / static_cast<double>(sent);
  // How often the loop ran dry within a burst, and caught the next post
  // with its watch rather than a wake-up.
  const EasyLooper::SpinStats stats = looper->GetSpinStats();
  state.counters["idles_per_msg"] =
      static_cast<double>(stats.idles - stats_before.idles) / static_cast<double>(sent);
  state.counters["caught_per_idle"] =
      static_cast<double>(stats.caught - stats_before.caught) /
      static_cast<double>(std::max<uint64_t>(1, stats.idles - stats_before.idles));
  thread->RequestExit();
  thread->Join();
}
BENCHMARK(BM_Throughput_Looper)->UseRealTime();

// Argument 1: the plain queue with the clock reading per post that a
// looper post cannot do without (its due stamp): the floor for the looper
// where the reading is a large part of a message, as on one CPU.
void BM_Throughput_PlainQueue(benchmark::State& state) {
  PlainQueue queue(state.range(0) == 1);
  int64_t sent = 0;
  int64_t allocations = 0;
  for (auto _ : state) {
    const int64_t before = g_allocations.load();
    for (int i = 0; i < kBurst; ++i) queue.Post(EasyMessage(i));
    sent += kBurst;
    WaitFor(queue.handled, sent);
    allocations += g_allocations.load() - before;
  }
  state.SetItemsProcessed(sent);
  state.counters["allocs_per_msg"] = static_cast<double>(allocations) / static_cast<double>(sent);
}
BENCHMARK(BM_Throughput_PlainQueue)->Arg(0)->Arg(1)->UseRealTime();

// The wake-up the looper's design fixes, with no queue at all: a thread
// blocked in epoll_wait on an eventfd, woken by an 8-byte write, reading
// the counter back before it stamps the time (argument 0) or after it (1,
// as the looper drains it after the delivery). What the looper adds to a
// sleeping consumer's latency is its difference to this.
void BM_LatencyAsleep_EpollFloor(benchmark::State& state) {
  const bool drain_after = state.range(0) == 1;
  const int wake_fd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  const int epoll_fd = epoll_create1(EPOLL_CLOEXEC);
  struct epoll_event event = {};
  event.events = EPOLLIN;
  event.data.fd = wake_fd;
  epoll_ctl(epoll_fd, EPOLL_CTL_ADD, wake_fd, &event);
  std::atomic<int64_t> handled{0};
  std::atomic<int64_t> handled_ns{0};
  std::atomic<bool> stop{false};
  std::thread consumer([&] {
    struct epoll_event events[16];
    while (!stop.load()) {
      if (epoll_wait(epoll_fd, events, 16, -1) <= 0) continue;
      uint64_t counter = 0;
      if (!drain_after && read(wake_fd, &counter, sizeof(counter)) != sizeof(counter)) continue;
      handled_ns.store(NowNs(), std::memory_order_relaxed);
      handled.fetch_add(1, std::memory_order_release);
      if (drain_after && read(wake_fd, &counter, sizeof(counter)) != sizeof(counter)) continue;
    }
  });
  int64_t sent = 0;
  Samples samples;
  const uint64_t one = 1;
  for (auto _ : state) {
    std::this_thread::sleep_for(kConsumerAsleep);
    const int64_t start = NowNs();
    if (write(wake_fd, &one, sizeof(one)) != sizeof(one)) state.SkipWithError("write failed");
    WaitFor(handled, ++sent);
    samples.Add(handled_ns.load(std::memory_order_relaxed) - start);
  }
  samples.Report(state, 0, sent);
  stop.store(true);
  if (write(wake_fd, &one, sizeof(one)) != sizeof(one)) state.SkipWithError("write failed");
  consumer.join();
  close(epoll_fd);
  close(wake_fd);
}
BENCHMARK(BM_LatencyAsleep_EpollFloor)->Arg(0)->Arg(1)->UseRealTime();

// The same for a condition variable: the plain queue's wake-up alone.
void BM_LatencyAsleep_FutexFloor(benchmark::State& state) {
  std::mutex mutex;
  std::condition_variable cv;
  int64_t posted = 0;
  bool stop = false;
  std::atomic<int64_t> handled{0};
  std::atomic<int64_t> handled_ns{0};
  std::thread consumer([&] {
    std::unique_lock<std::mutex> lock(mutex);
    int64_t seen = 0;
    for (;;) {
      cv.wait(lock, [&] { return stop || posted > seen; });
      if (stop) return;
      seen = posted;
      handled_ns.store(NowNs(), std::memory_order_relaxed);
      handled.fetch_add(1, std::memory_order_release);
    }
  });
  int64_t sent = 0;
  Samples samples;
  for (auto _ : state) {
    std::this_thread::sleep_for(kConsumerAsleep);
    const int64_t start = NowNs();
    {
      std::lock_guard<std::mutex> lock(mutex);
      ++posted;
    }
    cv.notify_one();
    WaitFor(handled, ++sent);
    samples.Add(handled_ns.load(std::memory_order_relaxed) - start);
  }
  samples.Report(state, 0, sent);
  {
    std::lock_guard<std::mutex> lock(mutex);
    stop = true;
  }
  cv.notify_one();
  consumer.join();
}
BENCHMARK(BM_LatencyAsleep_FutexFloor)->UseRealTime();

void BM_Throughput_RecordQueue(benchmark::State& state) {
  RecordQueue queue;
  auto handler = std::make_shared<CountingHandler>();
  int64_t sent = 0;
  const int64_t allocations = g_allocations.load();
  for (auto _ : state) {
    for (int i = 0; i < kBurst; ++i) queue.Post(handler, EasyMessage(i));
    sent += kBurst;
    WaitFor(handler->handled, sent);
  }
  state.SetItemsProcessed(sent);
  state.counters["allocs_per_msg"] =
      static_cast<double>(g_allocations.load() - allocations) / static_cast<double>(sent);
}
BENCHMARK(BM_Throughput_RecordQueue)->UseRealTime();

void BM_LatencyAsleep_RecordQueue(benchmark::State& state) {
  RecordQueue queue;
  auto handler = std::make_shared<CountingHandler>();
  int64_t sent = 0;
  Samples samples;
  const int64_t allocations = g_allocations.load();
  for (auto _ : state) {
    std::this_thread::sleep_for(kConsumerAsleep);
    const int64_t start = NowNs();
    queue.Post(handler, EasyMessage(1));
    WaitFor(handler->handled, ++sent);
    samples.Add(handler->handled_ns.load(std::memory_order_relaxed) - start);
  }
  samples.Report(state, g_allocations.load() - allocations, sent);
}
BENCHMARK(BM_LatencyAsleep_RecordQueue)->UseRealTime();

// CPU time of the consumer per wake-up when posts come at a slow pace (the
// conversation wakes its loops once per 20 ms audio frame). Argument 0 is
// the pace in ms; argument 1 the looper's spin: 0 as it comes (adaptive),
// 1 none (blocks at once: the floor), 2 a fixed watch before every wait
// (what the loop did before it adapted).
constexpr int kPacedWarmUp = 8;

void BM_SlowPaceCpu_Looper(benchmark::State& state) {
  const auto pace = std::chrono::milliseconds(state.range(0));
  auto thread = std::make_shared<HandlerThread>("bench_looper");
  thread->Start(thread);
  auto looper = thread->GetLooper();
  if (state.range(1) == 1) looper->SetSpinWaitUs(0);
  if (state.range(1) == 2) looper->SetSpinAdaptive(false);
  auto handler = std::make_shared<PacedHandler>();
  int64_t sent = 0;
  // Whatever the loop learns from the pace, it has seen it first.
  for (int i = 0; i < kPacedWarmUp; ++i) {
    std::this_thread::sleep_for(pace);
    looper->SendMessage(handler, EasyMessage(1));
    WaitFor(handler->handled, ++sent);
  }
  const int64_t cpu_before = ThreadCpuNs(handler->thread);
  const EasyLooper::SpinStats stats_before = looper->GetSpinStats();
  int64_t wakes = 0;
  for (auto _ : state) {
    std::this_thread::sleep_for(pace);
    looper->SendMessage(handler, EasyMessage(1));
    WaitFor(handler->handled, ++sent);
    ++wakes;
  }
  // The loop's last idle watch has ended by now.
  std::this_thread::sleep_for(std::chrono::milliseconds(1));
  state.counters["cpu_ns_per_wake"] =
      static_cast<double>(ThreadCpuNs(handler->thread) - cpu_before) / static_cast<double>(wakes);
  // How many of those wake-ups the loop watched for a post first.
  state.counters["spins_per_wake"] =
      static_cast<double>(looper->GetSpinStats().spins - stats_before.spins) /
      static_cast<double>(wakes);
  thread->RequestExit();
  thread->Join();
}
BENCHMARK(BM_SlowPaceCpu_Looper)
    ->Args({2, 0})
    ->Args({2, 1})
    ->Args({2, 2})
    ->Args({20, 0})
    ->Args({20, 2})
    ->Iterations(bench_smoke::SmokeIterations(200))
    ->UseRealTime();

void BM_SlowPaceCpu_PlainQueue(benchmark::State& state) {
  const auto pace = std::chrono::milliseconds(state.range(0));
  PlainQueue queue;
  int64_t sent = 0;
  for (int i = 0; i < kPacedWarmUp; ++i) {
    std::this_thread::sleep_for(pace);
    queue.Post(EasyMessage(1));
    WaitFor(queue.handled, ++sent);
  }
  const int64_t cpu_before = ThreadCpuNs(queue.Consumer());
  int64_t wakes = 0;
  for (auto _ : state) {
    std::this_thread::sleep_for(pace);
    queue.Post(EasyMessage(1));
    WaitFor(queue.handled, ++sent);
    ++wakes;
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(1));
  state.counters["cpu_ns_per_wake"] =
      static_cast<double>(ThreadCpuNs(queue.Consumer()) - cpu_before) / static_cast<double>(wakes);
}
BENCHMARK(BM_SlowPaceCpu_PlainQueue)
    ->Arg(2)
    ->Arg(20)
    ->Iterations(bench_smoke::SmokeIterations(200))
    ->UseRealTime();

// Paired runs: the variants take turns within one benchmark, so that every
// ratio compares figures taken under the same load of a shared machine.
// Each consumer stamps the time of a delivery the same way (one clock
// reading, one counter), and none is pinned.
class PairedConsumer {
 public:
  virtual ~PairedConsumer() = default;
  virtual void Post(int i) = 0;
  virtual pthread_t Thread() const = 0;
  std::atomic<int64_t> handled{0};
  std::atomic<int64_t> handled_ns{0};

 protected:
  void Delivered() {
    handled_ns.store(NowNs(), std::memory_order_relaxed);
    handled.fetch_add(1, std::memory_order_release);
  }
};

class LooperConsumer : public PairedConsumer {
 public:
  LooperConsumer() : thread_(std::make_shared<HandlerThread>("bench_looper")) {
    thread_->Start(thread_);
    looper_ = thread_->GetLooper();
    handler_ = std::make_shared<Handler>(this);
    // The loop's thread, known once it has handled a message.
    Post(0);
    WaitFor(handled, 1);
  }
  ~LooperConsumer() override {
    thread_->RequestExit();
    thread_->Join();
  }
  void Post(int i) override { looper_->SendMessage(handler_, EasyMessage(i)); }
  pthread_t Thread() const override { return handler_->thread; }
  EasyLooper& looper() { return *looper_; }

 private:
  class Handler : public EasyHandler {
   public:
    explicit Handler(LooperConsumer* owner) : owner_(owner) {}
    void HandleMessage(EasyMessage&) override {
      if (!has_thread_) {
        thread = pthread_self();
        has_thread_ = true;
      }
      owner_->Delivered();
    }
    pthread_t thread{};

   private:
    LooperConsumer* owner_;
    bool has_thread_ = false;
  };
  std::shared_ptr<HandlerThread> thread_;
  std::shared_ptr<EasyLooper> looper_;
  std::shared_ptr<Handler> handler_;
};

// The plain mutex + condition-variable queue. stamped: each post also
// reads the looper's clock, as a looper post must for its due time.
class PlainConsumer : public PairedConsumer {
 public:
  explicit PlainConsumer(bool stamped = false) : stamped_(stamped), worker_([this] { Loop(); }) {}
  ~PlainConsumer() override {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      stop_ = true;
    }
    cv_.notify_one();
    worker_.join();
  }
  void Post(int i) override {
    EasyMessage m(i);
    if (stamped_) m.stamp = redezur::GetTimeNs();
    {
      std::lock_guard<std::mutex> lock(mutex_);
      queue_.push_back(std::move(m));
    }
    cv_.notify_one();
  }
  pthread_t Thread() const override { return const_cast<std::thread&>(worker_).native_handle(); }

 private:
  void Loop() {
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
      cv_.wait(lock, [this] { return stop_ || !queue_.empty(); });
      if (queue_.empty()) return;
      EasyMessage m = std::move(queue_.front());
      queue_.pop_front();
      lock.unlock();
      Delivered();
      lock.lock();
    }
  }
  const bool stamped_;
  std::mutex mutex_;
  std::condition_variable cv_;
  std::deque<EasyMessage> queue_;
  bool stop_ = false;
  std::thread worker_;
};

// The looper's wake-up without its queue: epoll_wait on a non-blocking
// eventfd, woken by an 8-byte write, the counter drained after the
// delivery as the looper does.
class EpollFloorConsumer : public PairedConsumer {
 public:
  EpollFloorConsumer()
      : wake_fd_(eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)),
        epoll_fd_(epoll_create1(EPOLL_CLOEXEC)),
        worker_([this] { Loop(); }) {}
  ~EpollFloorConsumer() override {
    stop_.store(true);
    Post(0);
    worker_.join();
    close(epoll_fd_);
    close(wake_fd_);
  }
  void Post(int) override {
    const uint64_t one = 1;
    if (write(wake_fd_, &one, sizeof(one)) != sizeof(one)) std::abort();
  }
  pthread_t Thread() const override { return const_cast<std::thread&>(worker_).native_handle(); }

 private:
  void Loop() {
    struct epoll_event event = {};
    event.events = EPOLLIN;
    event.data.fd = wake_fd_;
    epoll_ctl(epoll_fd_, EPOLL_CTL_ADD, wake_fd_, &event);
    struct epoll_event events[16];
    while (!stop_.load()) {
      if (epoll_wait(epoll_fd_, events, 16, -1) <= 0) continue;
      Delivered();
      uint64_t counter = 0;
      if (read(wake_fd_, &counter, sizeof(counter)) < 0) continue;
    }
  }
  const int wake_fd_;
  const int epoll_fd_;
  std::atomic<bool> stop_{false};
  std::thread worker_;
};

// A condition variable's wake-up without a queue: the plain queue's floor.
class FutexFloorConsumer : public PairedConsumer {
 public:
  FutexFloorConsumer() : worker_([this] { Loop(); }) {}
  ~FutexFloorConsumer() override {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      stop_ = true;
    }
    cv_.notify_one();
    worker_.join();
  }
  void Post(int) override {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      ++posted_;
    }
    cv_.notify_one();
  }
  pthread_t Thread() const override { return const_cast<std::thread&>(worker_).native_handle(); }

 private:
  void Loop() {
    std::unique_lock<std::mutex> lock(mutex_);
    int64_t seen = 0;
    for (;;) {
      cv_.wait(lock, [&] { return stop_ || posted_ > seen; });
      if (stop_) return;
      seen = posted_;
      lock.unlock();
      Delivered();
      lock.lock();
    }
  }
  std::mutex mutex_;
  std::condition_variable cv_;
  int64_t posted_ = 0;
  bool stop_ = false;
  std::thread worker_;
};

struct Paired {
  const char* name;
  std::unique_ptr<PairedConsumer> consumer;
  std::vector<int64_t> ns;
  std::vector<int64_t> post_ns;
  int64_t cpu_before = 0;
  int64_t sent = 0;
};

// Where each thread runs decides what a message costs to pass (which
// caches the lines cross), so the paired variants that keep their
// consumers busy share one placement:
// every consumer on the last CPU the process may use, the producer on the
// others. Restores the producer's mask when it goes.
class PairedPlacement {
 public:
  explicit PairedPlacement(const std::vector<Paired>& v) {
    CPU_ZERO(&saved_);
    if (pthread_getaffinity_np(pthread_self(), sizeof(saved_), &saved_) != 0) return;
    if (CPU_COUNT(&saved_) < 2) return;  // one CPU: all share it anyway
    int last = -1;
    for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
      if (CPU_ISSET(cpu, &saved_)) last = cpu;
    }
    cpu_set_t consumers;
    CPU_ZERO(&consumers);
    CPU_SET(last, &consumers);
    for (const auto& p : v) {
      pthread_setaffinity_np(p.consumer->Thread(), sizeof(consumers), &consumers);
    }
    cpu_set_t producer = saved_;
    CPU_CLR(last, &producer);
    pinned_ = pthread_setaffinity_np(pthread_self(), sizeof(producer), &producer) == 0;
  }
  ~PairedPlacement() {
    if (pinned_) pthread_setaffinity_np(pthread_self(), sizeof(saved_), &saved_);
  }

 private:
  cpu_set_t saved_;
  bool pinned_ = false;
};

double Percentile(std::vector<int64_t>& ns, int percent) {
  if (ns.empty()) return 0;
  std::sort(ns.begin(), ns.end());
  return static_cast<double>(ns[ns.size() * percent / 100]);
}

// One message in flight per variant, the consumer asleep when it comes:
// the variants take turns message by message.
void BM_Paired_LatencyAsleep(benchmark::State& state) {
  std::vector<Paired> v;
  v.push_back({"looper", std::make_unique<LooperConsumer>(), {}});
  v.push_back({"plain", std::make_unique<PlainConsumer>(), {}});
  v.push_back({"epoll_floor", std::make_unique<EpollFloorConsumer>(), {}});
  v.push_back({"futex_floor", std::make_unique<FutexFloorConsumer>(), {}});
  // Not pinned: where a sleeping consumer wakes is the scheduler's choice,
  // made alike for each variant (pinned to an idle CPU, every one of them
  // waits for the host to wake that CPU, which hides the rest).
  for (auto& p : v) p.sent = p.consumer->handled.load();
  size_t turn = 0;
  for (auto _ : state) {
    for (size_t k = 0; k < v.size(); ++k) {
      Paired& p = v[(turn + k) % v.size()];
      std::this_thread::sleep_for(kConsumerAsleep);
      const int64_t start = NowNs();
      p.consumer->Post(1);
      p.post_ns.push_back(NowNs() - start);
      WaitFor(p.consumer->handled, ++p.sent);
      p.ns.push_back(p.consumer->handled_ns.load(std::memory_order_relaxed) - start);
    }
    ++turn;
  }
  for (auto& p : v) {
    state.counters[std::string(p.name) + "_p50"] = Percentile(p.ns, 50);
    state.counters[std::string(p.name) + "_p99"] = Percentile(p.ns, 99);
    state.counters[std::string(p.name) + "_post_p50"] = Percentile(p.post_ns, 50);
  }
  state.counters["looper_vs_plain"] = Percentile(v[0].ns, 50) / Percentile(v[1].ns, 50);
  state.counters["epoll_vs_futex"] = Percentile(v[2].ns, 50) / Percentile(v[3].ns, 50);
  state.counters["looper_vs_epoll"] = Percentile(v[0].ns, 50) / Percentile(v[2].ns, 50);
}
BENCHMARK(BM_Paired_LatencyAsleep)->Iterations(bench_smoke::SmokeIterations(1500))->UseRealTime();

// Posts back to back (the next right after the last delivery), the
// variants taking turns in runs of a thousand.
void BM_Paired_LatencyBackToBack(benchmark::State& state) {
  std::vector<Paired> v;
  v.push_back({"looper", std::make_unique<LooperConsumer>(), {}});
  v.push_back({"plain", std::make_unique<PlainConsumer>(), {}});
  for (auto& p : v) p.sent = p.consumer->handled.load();
  PairedPlacement placement(v);
  size_t turn = 0;
  for (auto _ : state) {
    Paired& p = v[turn++ % v.size()];
    for (int i = 0; i < 1000; ++i) {
      const int64_t start = NowNs();
      p.consumer->Post(1);
      WaitFor(p.consumer->handled, ++p.sent);
      p.ns.push_back(p.consumer->handled_ns.load(std::memory_order_relaxed) - start);
    }
  }
  for (auto& p : v) {
    state.counters[std::string(p.name) + "_p50"] = Percentile(p.ns, 50);
    state.counters[std::string(p.name) + "_p99"] = Percentile(p.ns, 99);
  }
  state.counters["looper_vs_plain"] = Percentile(v[0].ns, 50) / Percentile(v[1].ns, 50);
}
BENCHMARK(BM_Paired_LatencyBackToBack)->Iterations(bench_smoke::SmokeIterations(40))->UseRealTime();

// Bursts of ten thousand as fast as the producer posts, the variants
// taking turns burst by burst; messages per second of each, and the
// looper's allocations within its bursts.
void BM_Paired_Throughput(benchmark::State& state) {
  auto looper = std::make_unique<LooperConsumer>();
  LooperConsumer* lc = looper.get();
  std::vector<Paired> v;
  v.push_back({"looper", std::move(looper), {}});
  v.push_back({"plain", std::make_unique<PlainConsumer>(), {}});
  v.push_back({"plain_stamped", std::make_unique<PlainConsumer>(true), {}});
  // One whole burst each first, the looper's queued behind a handler that
  // holds its loop: the entries it keeps for reuse, the deque's blocks.
  auto gate = std::make_shared<GateHandler>();
  lc->looper().SendMessage(gate, EasyMessage(0));
  for (auto& p : v) {
    p.sent = p.consumer->handled.load();
    for (int i = 0; i < kBurst; ++i) p.consumer->Post(i);
    gate->open.store(true);
    p.sent += kBurst;
    WaitFor(p.consumer->handled, p.sent);
  }
  PairedPlacement placement(v);
  const EasyLooper::SpinStats stats_before = lc->looper().GetSpinStats();
  std::vector<int64_t> total_ns(v.size(), 0);
  int64_t looper_allocations = 0;
  size_t turn = 0;
  for (auto _ : state) {
    for (size_t k = 0; k < v.size(); ++k) {
      const size_t index = (turn + k) % v.size();
      Paired& p = v[index];
      const int64_t allocations = g_allocations.load();
      const int64_t start = NowNs();
      for (int i = 0; i < kBurst; ++i) p.consumer->Post(i);
      p.sent += kBurst;
      WaitFor(p.consumer->handled, p.sent);
      total_ns[index] += NowNs() - start;
      if (index == 0) looper_allocations += g_allocations.load() - allocations;
    }
    ++turn;
  }
  const double messages = static_cast<double>(state.iterations()) * kBurst;
  std::vector<double> rate(v.size());
  for (size_t i = 0; i < v.size(); ++i) {
    rate[i] = messages / (static_cast<double>(total_ns[i]) / 1e9);
    state.counters[std::string(v[i].name) + "_Mps"] = rate[i] / 1e6;
  }
  state.counters["looper_vs_plain"] = rate[0] / rate[1];
  state.counters["looper_vs_stamped"] = rate[0] / rate[2];
  state.counters["looper_allocs_per_msg"] = static_cast<double>(looper_allocations) / messages;
  const EasyLooper::SpinStats stats = lc->looper().GetSpinStats();
  state.counters["looper_idles_per_msg"] =
      static_cast<double>(stats.idles - stats_before.idles) / messages;
}
BENCHMARK(BM_Paired_Throughput)->Iterations(bench_smoke::SmokeIterations(150))->UseRealTime();

// CPU time of each consumer per wake-up at a slow pace (argument: ms
// between the posts each consumer gets); the variants take turns, each
// post a quarter of the pace after the last.
void BM_Paired_SlowPaceCpu(benchmark::State& state) {
  std::vector<Paired> v;
  v.push_back({"looper", std::make_unique<LooperConsumer>(), {}});
  v.push_back({"plain", std::make_unique<PlainConsumer>(), {}});
  v.push_back({"epoll_floor", std::make_unique<EpollFloorConsumer>(), {}});
  v.push_back({"futex_floor", std::make_unique<FutexFloorConsumer>(), {}});
  const auto step = std::chrono::microseconds(state.range(0) * 1000 / 4);
  for (auto& p : v) p.sent = p.consumer->handled.load();
  // Whatever the looper learns from the pace, it has seen it first.
  for (int i = 0; i < kPacedWarmUp; ++i) {
    for (auto& p : v) {
      std::this_thread::sleep_for(step);
      p.consumer->Post(1);
      WaitFor(p.consumer->handled, ++p.sent);
    }
  }
  for (auto& p : v) p.cpu_before = ThreadCpuNs(p.consumer->Thread());
  int64_t wakes = 0;
  for (auto _ : state) {
    for (auto& p : v) {
      std::this_thread::sleep_for(step);
      p.consumer->Post(1);
      WaitFor(p.consumer->handled, ++p.sent);
    }
    ++wakes;
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(1));
  std::vector<double> cpu(v.size());
  for (size_t i = 0; i < v.size(); ++i) {
    cpu[i] = static_cast<double>(ThreadCpuNs(v[i].consumer->Thread()) - v[i].cpu_before) /
             static_cast<double>(wakes);
    state.counters[std::string(v[i].name) + "_cpu_ns"] = cpu[i];
  }
  state.counters["looper_vs_plain"] = cpu[0] / cpu[1];
  state.counters["epoll_vs_futex"] = cpu[2] / cpu[3];
  state.counters["looper_vs_epoll"] = cpu[0] / cpu[2];
}
BENCHMARK(BM_Paired_SlowPaceCpu)
    ->Arg(2)
    ->Arg(20)
    ->Iterations(bench_smoke::SmokeIterations(200))
    ->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
