#ifndef REDEZUR_PLATFORM_THREAD_NAME_H
#define REDEZUR_PLATFORM_THREAD_NAME_H

#include <string>

namespace redezur {
namespace platform {

// Linux and Android keep at most 15 characters of a thread's name.
constexpr size_t kMaxOsThreadNameLength = 15;

// Gives the calling thread's name to the OS, cut to what the OS keeps. The
// caller keeps the full name for its own logs; this never fails the caller.
void SetCurrentThreadOsName(const std::string& name);

// The calling thread's name as the OS holds it (empty when unknown).
std::string GetCurrentThreadOsName();

}  // namespace platform
}  // namespace redezur

#endif  // REDEZUR_PLATFORM_THREAD_NAME_H
