#include "platform/cpu_affinity.h"

#include <sched.h>
#include <unistd.h>

#include <cstddef>

namespace redezur {
namespace platform {

int AllowedCpuCount() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof(set), &set) == 0) {
    const int count = CPU_COUNT(&set);
    return count > 0 ? count : 1;
  }
  // A machine with more CPUs than a cpu_set_t holds: ask with a set of its
  // size.
  const long configured = sysconf(_SC_NPROCESSORS_CONF);
  if (configured > 0) {
    cpu_set_t* big = CPU_ALLOC(static_cast<int>(configured));
    if (big != nullptr) {
      const size_t size = CPU_ALLOC_SIZE(static_cast<int>(configured));
      CPU_ZERO_S(size, big);
      int count = 0;
      if (sched_getaffinity(0, size, big) == 0) count = CPU_COUNT_S(size, big);
      CPU_FREE(big);
      if (count > 0) return count;
    }
  }
  const long online = sysconf(_SC_NPROCESSORS_ONLN);
  return online > 0 ? static_cast<int>(online) : 1;
}

}  // namespace platform
}  // namespace redezur
