#ifndef REDEZUR_BENCH_FLOOR_LOOP_H
#define REDEZUR_BENCH_FLOOR_LOOP_H

// The least a message loop and a waited answer can be, for benches that
// compare the library's loops against a floor that is not built on them: a
// thread blocked in epoll_wait on an eventfd, a queue of plain calls under
// one short lock, the eventfd written only while the loop waits; and an
// answer as one futex word.
#include <linux/futex.h>
#include <pthread.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <mutex>
#include <thread>

namespace bench_floor {

class FloorLoop {
 public:
  using Fn = void (*)(void* context, int64_t arg);

  explicit FloorLoop(const char* name)
      : wake_(eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)), epoll_(epoll_create1(EPOLL_CLOEXEC)) {
    epoll_event event{};
    event.events = EPOLLIN;
    epoll_ctl(epoll_, EPOLL_CTL_ADD, wake_, &event);
    thread_ = std::thread([this] { Run(); });
    pthread_setname_np(thread_.native_handle(), name);
  }
  ~FloorLoop() {
    Post(nullptr, nullptr, 0);  // the end
    thread_.join();
    close(epoll_);
    close(wake_);
  }
  FloorLoop(const FloorLoop&) = delete;
  FloorLoop& operator=(const FloorLoop&) = delete;

  // False when the queue is full.
  bool Post(Fn fn, void* context, int64_t arg) {
    bool wake = false;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (tail_ - head_ == kSlots) return false;
      tasks_[tail_++ % kSlots] = Task{fn, context, arg};
      wake = waiting_;
      waiting_ = false;
    }
    const uint64_t one = 1;
    if (wake && write(wake_, &one, sizeof(one)) < 0) return false;
    return true;
  }
  std::thread::native_handle_type Thread() { return thread_.native_handle(); }

 private:
  struct Task {
    Fn fn;
    void* context;
    int64_t arg;
  };
  static constexpr uint64_t kSlots = 256;

  void Run() {
    for (;;) {
      Task task{};
      {
        std::unique_lock<std::mutex> lock(mutex_);
        while (head_ == tail_) {
          waiting_ = true;
          lock.unlock();
          epoll_event event{};
          epoll_wait(epoll_, &event, 1, -1);
          uint64_t counter = 0;
          if (read(wake_, &counter, sizeof(counter)) < 0) counter = 0;
          lock.lock();
        }
        task = tasks_[head_++ % kSlots];
      }
      if (task.fn == nullptr) return;
      task.fn(task.context, task.arg);
    }
  }

  const int wake_;
  const int epoll_;
  std::mutex mutex_;
  Task tasks_[kSlots];
  uint64_t head_ = 0;
  uint64_t tail_ = 0;
  bool waiting_ = false;
  std::thread thread_;
};

// A result handed from one thread to one waiting thread.
class FutexAnswer {
 public:
  void Reset() { word_.store(kEmpty, std::memory_order_relaxed); }
  void Give(uint32_t value) {
    word_.store(value, std::memory_order_release);
    syscall(SYS_futex, reinterpret_cast<uint32_t*>(&word_), FUTEX_WAKE_PRIVATE, 1, nullptr, nullptr,
            0);
  }
  // The answer, or kEmpty after timeout_ms.
  uint32_t Wait(int timeout_ms) {
    timespec until{};
    clock_gettime(CLOCK_MONOTONIC, &until);
    until.tv_sec += timeout_ms / 1000;
    until.tv_nsec += static_cast<long>(timeout_ms % 1000) * 1000000L;
    if (until.tv_nsec >= 1000000000L) {
      until.tv_nsec -= 1000000000L;
      ++until.tv_sec;
    }
    uint32_t value;
    while ((value = word_.load(std::memory_order_acquire)) == kEmpty) {
      timespec now{};
      clock_gettime(CLOCK_MONOTONIC, &now);
      if (now.tv_sec > until.tv_sec ||
          (now.tv_sec == until.tv_sec && now.tv_nsec >= until.tv_nsec)) {
        return kEmpty;
      }
      timespec left{until.tv_sec - now.tv_sec, until.tv_nsec - now.tv_nsec};
      if (left.tv_nsec < 0) {
        left.tv_nsec += 1000000000L;
        --left.tv_sec;
      }
      syscall(SYS_futex, reinterpret_cast<uint32_t*>(&word_), FUTEX_WAIT_PRIVATE, kEmpty, &left,
              nullptr, 0);
    }
    return value;
  }
  static constexpr uint32_t kEmpty = 0xffffffffu;

 private:
  std::atomic<uint32_t> word_{kEmpty};
};

}  // namespace bench_floor

#endif  // REDEZUR_BENCH_FLOOR_LOOP_H
