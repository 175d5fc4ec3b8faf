#ifndef REDEZUR_DIALOG_SESSION_MODE_LOG_H
#define REDEZUR_DIALOG_SESSION_MODE_LOG_H

#include "runtime/log/log_macros.h"

namespace redezur {

// How the lines a protocol mode writes through the shared steps look: the
// mode's module tag, and whether they begin with the log identifier
// ("[%p] "), as mode 3's do and those of modes 1 and 2 do not.
struct ModeLog {
  const char* tag;
  bool with_log_id;
};

}  // namespace redezur

// One such line at level V, D, I, W or E; log_id is printed first when the
// mode's lines carry it.
#define RZ_MODE_LOG(level, mode_log, log_id, fmt, ...)                     \
  do {                                                                     \
    if ((mode_log).with_log_id) {                                          \
      RZ_LOG##level((mode_log).tag, "[%p] " fmt, (log_id), ##__VA_ARGS__); \
    } else {                                                               \
      RZ_LOG##level((mode_log).tag, fmt, ##__VA_ARGS__);                   \
    }                                                                      \
  } while (0)

#endif  // REDEZUR_DIALOG_SESSION_MODE_LOG_H
