/*
 * Wraps the Linux futex system call so that threads of one process can sleep on a 32-bit atomic
 * word and be woken through it.
 */
#ifndef REDEZUR_RUNTIME_LOG_FUTEX_WORD_H
#define REDEZUR_RUNTIME_LOG_FUTEX_WORD_H

#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <climits>
#include <cstdint>

namespace redezur {
namespace logsdk {

// Sleeps while *word still holds `expected` (or until a wake).
inline void FutexWait(std::atomic<uint32_t>* word, uint32_t expected) {
  // May return early, on a signal or a changed word, so callers recheck their condition in a loop.
  syscall(SYS_futex, reinterpret_cast<uint32_t*>(word), FUTEX_WAIT_PRIVATE, expected, nullptr,
          nullptr, 0);
}

inline void FutexWake(std::atomic<uint32_t>* word, int count) {
  syscall(SYS_futex, reinterpret_cast<uint32_t*>(word), FUTEX_WAKE_PRIVATE, count, nullptr, nullptr,
          0);
}

inline void FutexWakeAll(std::atomic<uint32_t>* word) { FutexWake(word, INT_MAX); }

}  // namespace logsdk
}  // namespace redezur

#endif  // REDEZUR_RUNTIME_LOG_FUTEX_WORD_H
