#ifndef REDEZUR_PLATFORM_CPU_FEATURES_H
#define REDEZUR_PLATFORM_CPU_FEATURES_H

namespace redezur {
namespace platform {

// True where the CPU runs AVX2 and FMA and the OS saves the 256-bit
// registers; false on every other target. Read once, then cached.
bool CpuHasAvx2Fma();

}  // namespace platform
}  // namespace redezur

#endif  // REDEZUR_PLATFORM_CPU_FEATURES_H
