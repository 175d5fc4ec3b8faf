#ifndef REDEZUR_RUNTIME_LOOPER_LOOPER_CLOCK_H
#define REDEZUR_RUNTIME_LOOPER_LOOPER_CLOCK_H

#include <cstdint>

namespace redezur {

// The looper's clock in nanoseconds. It is the monotonic clock, so due times
// keep their order when the wall clock is set back or forward.
int64_t GetTimeNs();

// Milliseconds to wait from now until due, rounded up; 0 when due has passed;
// -1 when the wait does not fit an int.
int ToMillisecondTimeout(int64_t now_ns, int64_t due_ns);

}  // namespace redezur

#endif  // REDEZUR_RUNTIME_LOOPER_LOOPER_CLOCK_H
