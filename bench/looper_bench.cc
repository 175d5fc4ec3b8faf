// The looper against a plain mutex + condition-variable queue in the same
// run: post-to-handle latency (one message in flight) and throughput (a
// producer posting as fast as it can).
#include <benchmark/benchmark.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

#include "runtime/looper/easy_looper.h"
#include "runtime/looper/handler_thread.h"

namespace {

using redezur::EasyHandler;
using redezur::EasyMessage;
using redezur::HandlerThread;

class CountingHandler : public EasyHandler {
 public:
  void HandleMessage(EasyMessage&) override { handled.fetch_add(1, std::memory_order_release); }
  std::atomic<int64_t> handled{0};
};

// The reference: one consumer thread draining a deque under a mutex.
class PlainQueue {
 public:
  PlainQueue() : worker_([this] { Loop(); }) {}
  ~PlainQueue() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      stop_ = true;
    }
    cv_.notify_one();
    worker_.join();
  }
  void Post(const EasyMessage& m) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      queue_.push_back(m);
    }
    cv_.notify_one();
  }
  std::atomic<int64_t> handled{0};

 private:
  void Loop() {
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
      cv_.wait(lock, [this] { return stop_ || !queue_.empty(); });
      if (queue_.empty()) return;
      EasyMessage m = std::move(queue_.front());
      queue_.pop_front();
      lock.unlock();
      handled.fetch_add(1, std::memory_order_release);
      lock.lock();
    }
  }
  std::mutex mutex_;
  std::condition_variable cv_;
  std::deque<EasyMessage> queue_;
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
  for (auto _ : state) {
    looper->SendMessage(handler, EasyMessage(1));
    WaitFor(handler->handled, ++sent);
  }
  thread->RequestExit();
  thread->Join();
}
BENCHMARK(BM_Latency_Looper)->UseRealTime();

void BM_Latency_PlainQueue(benchmark::State& state) {
  PlainQueue queue;
  int64_t sent = 0;
  for (auto _ : state) {
    queue.Post(EasyMessage(1));
    WaitFor(queue.handled, ++sent);
  }
}
BENCHMARK(BM_Latency_PlainQueue)->UseRealTime();

constexpr int kBurst = 10000;

void BM_Throughput_Looper(benchmark::State& state) {
  auto thread = std::make_shared<HandlerThread>("bench_looper");
  thread->Start(thread);
  auto looper = thread->GetLooper();
  auto handler = std::make_shared<CountingHandler>();
  int64_t sent = 0;
  for (auto _ : state) {
    for (int i = 0; i < kBurst; ++i) looper->SendMessage(handler, EasyMessage(i));
    sent += kBurst;
    WaitFor(handler->handled, sent);
  }
  state.SetItemsProcessed(sent);
  thread->RequestExit();
  thread->Join();
}
BENCHMARK(BM_Throughput_Looper)->UseRealTime();

void BM_Throughput_PlainQueue(benchmark::State& state) {
  PlainQueue queue;
  int64_t sent = 0;
  for (auto _ : state) {
    for (int i = 0; i < kBurst; ++i) queue.Post(EasyMessage(i));
    sent += kBurst;
    WaitFor(queue.handled, sent);
  }
  state.SetItemsProcessed(sent);
}
BENCHMARK(BM_Throughput_PlainQueue)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
