#ifndef REDEZUR_RUNTIME_LOOPER_LOOPER_LOCK_H
#define REDEZUR_RUNTIME_LOOPER_LOOPER_LOCK_H

#include <atomic>
#include <cstdint>

#include "platform/cpu_relax.h"
#include "runtime/log/futex_word.h"

namespace redezur {

// The looper's mutex: a futex word with inline fast paths (a compare-exchange
// to take it, an exchange to give it back), where a pthread mutex costs two
// calls per message on each side. A waiter sleeps at once and does not spin:
// poster and loop then take turns in runs of messages while the other
// sleeps, instead of passing the lock's cache line back and forth once per
// message, which even a short spin did and which halved the throughput.
class LooperLock {
 public:
  LooperLock() = default;
  LooperLock(const LooperLock&) = delete;
  LooperLock& operator=(const LooperLock&) = delete;

  void lock() {
    uint32_t free = kFree;
    if (!state_.compare_exchange_strong(free, kLocked, std::memory_order_acquire,
                                        std::memory_order_relaxed)) {
      LockSlow();
    }
  }
  // For posters: the loop holds the lock for a few stores only, far less
  // than a poster's sleep and wake-up, during which it would post nothing.
  // So a poster watches the lock for up to `spins` pauses first (0 where it
  // may run on one CPU only, as the holder cannot run meanwhile). The loop
  // itself still sleeps at once and leaves the poster a run of posts.
  void LockSpinning(int spins) {
    uint32_t free = kFree;
    if (state_.compare_exchange_strong(free, kLocked, std::memory_order_acquire,
                                       std::memory_order_relaxed)) {
      return;
    }
    for (int i = 0; i < spins; ++i) {
      platform::CpuRelax();
      free = kFree;
      if (state_.load(std::memory_order_relaxed) == kFree &&
          state_.compare_exchange_weak(free, kLocked, std::memory_order_acquire,
                                       std::memory_order_relaxed)) {
        return;
      }
    }
    LockSlow();
  }
  bool try_lock() {
    uint32_t free = kFree;
    return state_.compare_exchange_strong(free, kLocked, std::memory_order_acquire,
                                          std::memory_order_relaxed);
  }
  void unlock() {
    if (state_.exchange(kFree, std::memory_order_release) == kContended) {
      logsdk::FutexWake(&state_, 1);
    }
  }

 private:
  static constexpr uint32_t kFree = 0;
  static constexpr uint32_t kLocked = 1;
  static constexpr uint32_t kContended = 2;  // locked, and a waiter may sleep

  void LockSlow() {
    // Taken as contended from here on, so its unlock wakes the next sleeper.
    while (state_.exchange(kContended, std::memory_order_acquire) != kFree) {
      logsdk::FutexWait(&state_, kContended);
    }
  }

  std::atomic<uint32_t> state_{kFree};
};

}  // namespace redezur

#endif  // REDEZUR_RUNTIME_LOOPER_LOOPER_LOCK_H
