#ifndef REDEZUR_RUNTIME_LOG_LOG_MUTEX_H
#define REDEZUR_RUNTIME_LOG_LOG_MUTEX_H

#include <atomic>
#include <cstdint>

#include "platform/cpu_affinity.h"
#include "platform/cpu_relax.h"
#include "runtime/log/futex_word.h"

namespace redezur {
namespace logsdk {

// The log mutex. Its critical sections are a few hundred nanoseconds, while
// a sleep and its wake-up are system calls that cost several microseconds
// each: from many logging threads a sleeping mutex spends more on them than
// on the lines, and 8 threads wrote a third fewer lines per second. So a
// waiter spins for a few microseconds before it sleeps; where the waiting
// thread may run on one CPU only (its affinity mask, not the machine's CPU
// count) it sleeps at once, since the holder cannot run while it spins.
class LogMutex {
 public:
  LogMutex() = default;
  LogMutex(const LogMutex&) = delete;
  LogMutex& operator=(const LogMutex&) = delete;

  void lock() {
    uint32_t free = kFree;
    if (!state_.compare_exchange_strong(free, kLocked, std::memory_order_acquire)) LockSlow();
  }
  bool try_lock() {
    uint32_t free = kFree;
    return state_.compare_exchange_strong(free, kLocked, std::memory_order_acquire);
  }
  void unlock() {
    if (state_.exchange(kFree, std::memory_order_release) == kContended) FutexWake(&state_, 1);
  }

 private:
  static constexpr uint32_t kFree = 0;
  static constexpr uint32_t kLocked = 1;
  static constexpr uint32_t kContended = 2;  // locked, and a waiter may sleep
  // A few microseconds of pauses: longer than a critical section, shorter
  // than a sleep and its wake-up.
  static constexpr int kSpins = 256;

  void LockSlow() {
    // Per thread: its own mask says whether another thread can run meanwhile.
    thread_local const int spins = platform::SpinWaitCanPay() ? kSpins : 0;
    for (int i = 0; i < spins; ++i) {
      uint32_t state = state_.load(std::memory_order_relaxed);
      if (state == kFree &&
          state_.compare_exchange_weak(state, kLocked, std::memory_order_acquire)) {
        return;
      }
      platform::CpuRelax();
    }
    // Taken as contended from here on, so its unlock wakes the next sleeper.
    while (state_.exchange(kContended, std::memory_order_acquire) != kFree) {
      FutexWait(&state_, kContended);
    }
  }

  std::atomic<uint32_t> state_{kFree};
};

}  // namespace logsdk
}  // namespace redezur

#endif  // REDEZUR_RUNTIME_LOG_LOG_MUTEX_H
