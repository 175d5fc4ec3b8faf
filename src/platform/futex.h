#ifndef REDEZUR_PLATFORM_FUTEX_H
#define REDEZUR_PLATFORM_FUTEX_H

#include <atomic>
#include <cstdint>

namespace redezur {
namespace platform {

// A wait on a 32-bit word without a mutex to take back afterwards: the
// waiter sleeps only while the word still holds what it last saw, so a
// change made before the sleep is never missed. Waking costs one system
// call and the woken thread finds no lock held.

// Sleeps while *word equals expected, at most timeout_ns (0 or less: no
// sleep). Returns on a wake-up, a change of the word, the time-out or a
// signal; the caller looks at its own state again.
void FutexWait(std::atomic<uint32_t>* word, uint32_t expected, int64_t timeout_ns);

// Wakes every thread sleeping on the word.
void FutexWakeAll(std::atomic<uint32_t>* word);

}  // namespace platform
}  // namespace redezur

#endif  // REDEZUR_PLATFORM_FUTEX_H
