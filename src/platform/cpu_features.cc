#include "platform/cpu_features.h"

namespace redezur {
namespace platform {

namespace {

bool Detect() {
#if defined(__x86_64__) || defined(__i386__)
  // libgcc's check also asks XGETBV whether the OS keeps the YMM state.
  __builtin_cpu_init();
  return __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma");
#else
  return false;
#endif
}

}  // namespace

bool CpuHasAvx2Fma() {
  static const bool has = Detect();
  return has;
}

}  // namespace platform
}  // namespace redezur
