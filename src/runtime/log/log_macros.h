#ifndef REDEZUR_RUNTIME_LOG_LOG_MACROS_H
#define REDEZUR_RUNTIME_LOG_LOG_MACROS_H

#include <atomic>

#include "redezur/log.h"

namespace redezur {
namespace logsdk {

// The lowest level any sink takes (kept by log.cc). The short forms test it
// in line, so a call filtered out costs one load and a branch, and its
// arguments are not evaluated.
extern std::atomic<int> g_log_threshold;

inline bool PassesLogThreshold(int level) {
  return level >= g_log_threshold.load(std::memory_order_relaxed);
}

}  // namespace logsdk
}  // namespace redezur

// Short forms that pass the source line for the caller. The call is laid
// out of line: a frame's path passes many filtered lines, and their code
// between its own would spread it over more instruction-cache lines.
#define RZ_LOG_AT(fn, level, tag, ...)                                                             \
  do {                                                                                             \
    if (__builtin_expect(::redezur::logsdk::PassesLogThreshold(::redezur::logsdk::Log::level), 0)) \
      ::redezur::logsdk::Log::fn(tag, __LINE__, __VA_ARGS__);                                      \
  } while (0)
#define RZ_LOGV(tag, ...) RZ_LOG_AT(v, kVerbose, tag, __VA_ARGS__)
#define RZ_LOGD(tag, ...) RZ_LOG_AT(d, kDebug, tag, __VA_ARGS__)
#define RZ_LOGI(tag, ...) RZ_LOG_AT(i, kInfo, tag, __VA_ARGS__)
#define RZ_LOGW(tag, ...) RZ_LOG_AT(w, kWarning, tag, __VA_ARGS__)
#define RZ_LOGE(tag, ...) RZ_LOG_AT(e, kError, tag, __VA_ARGS__)

#endif  // REDEZUR_RUNTIME_LOG_LOG_MACROS_H
