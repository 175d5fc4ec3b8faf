#ifndef REDEZUR_PLATFORM_CPU_AFFINITY_H
#define REDEZUR_PLATFORM_CPU_AFFINITY_H

namespace redezur {
namespace platform {

// The number of CPUs the calling thread may run on: its affinity mask, not
// the machine's CPU count (a process under taskset or in a one-CPU cgroup
// cpuset sees every CPU of the machine but may use one). At least 1.
int AllowedCpuCount();

// Whether a spin-wait of the calling thread can ever see another thread
// make progress meanwhile: only when it may run on more than one CPU.
// Otherwise the thread it waits for cannot run while it spins.
inline bool SpinWaitCanPay() { return AllowedCpuCount() > 1; }

}  // namespace platform
}  // namespace redezur

#endif  // REDEZUR_PLATFORM_CPU_AFFINITY_H
