#include "runtime/looper/looper_clock.h"

#include <time.h>

namespace redezur {

int64_t GetTimeNs() {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000000000LL + ts.tv_nsec;
}

int ToMillisecondTimeout(int64_t now_ns, int64_t due_ns) {
  if (now_ns >= due_ns) return 0;
  // Unsigned: the difference of two int64 values may not fit an int64.
  const uint64_t diff = static_cast<uint64_t>(due_ns) - static_cast<uint64_t>(now_ns);
  if (diff > 2147483646000000ULL) return -1;
  return static_cast<int>((diff + 999999ULL) / 1000000ULL);
}

}  // namespace redezur
