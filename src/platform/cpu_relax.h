#ifndef REDEZUR_PLATFORM_CPU_RELAX_H
#define REDEZUR_PLATFORM_CPU_RELAX_H

namespace redezur {
namespace platform {

// One pause inside a spin-wait, so the spinning core spares the other
// hyperthread and the memory bus.
inline void CpuRelax() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#elif defined(__aarch64__)
  asm volatile("yield");
#endif
}

}  // namespace platform
}  // namespace redezur

#endif  // REDEZUR_PLATFORM_CPU_RELAX_H
