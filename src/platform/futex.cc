/*
 * Passes waits and wake-ups on an atomic word straight to the Linux futex system call. The call's
 * result is dropped, so a time-out, a signal, a changed word and a real wake-up look the same to
 * the caller.
 */
#include "platform/futex.h"

#include <linux/futex.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <climits>

namespace redezur {
namespace platform {

static_assert(sizeof(std::atomic<uint32_t>) == sizeof(uint32_t) &&
                  std::atomic<uint32_t>::is_always_lock_free,
              "the kernel reads the atomic word as a plain 32-bit word");

void FutexWait(std::atomic<uint32_t>* word, uint32_t expected, int64_t timeout_ns) {
  if (timeout_ns <= 0) return;
  struct timespec relative;
  // 1500000000 ns becomes 1 s and 500000000 ns.
  relative.tv_sec = static_cast<time_t>(timeout_ns / 1000000000);
  relative.tv_nsec = static_cast<long>(timeout_ns % 1000000000);
  // A relative time-out runs on the monotonic clock.
  syscall(SYS_futex, reinterpret_cast<uint32_t*>(word), FUTEX_WAIT_PRIVATE, expected, &relative,
          nullptr, 0);
}

void FutexWakeAll(std::atomic<uint32_t>* word) {
  syscall(SYS_futex, reinterpret_cast<uint32_t*>(word), FUTEX_WAKE_PRIVATE, INT_MAX, nullptr,
          nullptr, 0);
}

}  // namespace platform
}  // namespace redezur
