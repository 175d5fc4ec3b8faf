#include "transport/net/receive_spin.h"

#include <sched.h>
#include <time.h>

namespace convtrans {

int EffectiveReceiveSpinUs(int configured) {
  if (configured <= 0) return 0;
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof(set), &set) != 0) return 0;
  return CPU_COUNT(&set) > 1 ? configured : 0;
}

int64_t SpinClockNs() {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

}  // namespace convtrans
