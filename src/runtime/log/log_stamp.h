#ifndef REDEZUR_RUNTIME_LOG_LOG_STAMP_H
#define REDEZUR_RUNTIME_LOG_LOG_STAMP_H

#include <string>

namespace redezur {

// What every log line is stamped with.

// Kernel thread id of the caller.
unsigned long GetThreadId();
// Local time as "YYYY-MM-DD_HH:MM:SS.uuuuuu", the stamp of every log line.
std::string GetTimestampString();

}  // namespace redezur

#endif  // REDEZUR_RUNTIME_LOG_LOG_STAMP_H
