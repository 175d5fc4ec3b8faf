/*
 * Sets and reads the calling thread's name through pthread, ignoring a failed set.
 */
#include "platform/thread_name.h"

#include <pthread.h>

namespace redezur {
namespace platform {

void SetCurrentThreadOsName(const std::string& name) {
  std::string os_name = name.substr(0, kMaxOsThreadNameLength);
  (void)pthread_setname_np(pthread_self(), os_name.c_str());
}

std::string GetCurrentThreadOsName() {
  // One byte beyond the 15 characters holds the terminating zero.
  char buf[kMaxOsThreadNameLength + 1] = {0};
  if (pthread_getname_np(pthread_self(), buf, sizeof(buf)) != 0) return std::string();
  return buf;
}

}  // namespace platform
}  // namespace redezur
