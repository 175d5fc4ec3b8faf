#ifndef REDEZUR_RUNTIME_UTIL_TIME_UTILS_H
#define REDEZUR_RUNTIME_UTIL_TIME_UTILS_H

#include <cstdint>
#include <string>

namespace redezur {

void SleepUs(int microseconds);
// Real-time clock in whole milliseconds.
double GetTimeMs();
// Real-time clock in microseconds.
int64_t GetTimeUs();
// Local time of a millisecond epoch stamp as "YYYY-MM-DD_HH:MM:SS.mmm".
std::string FormatMsTimestamp(uint64_t ms);
// kind 1: "%Y%m%d_%H%M%S"; kind 0: asctime() without its newline; else "".
std::string GetTimeString(int kind);
// Current UTC time as "%FT%TZ".
std::string GetIso8601UtcTime();
// Steady-clock milliseconds, for time-outs and durations.
int64_t GetSteadyMs();

}  // namespace redezur

#endif  // REDEZUR_RUNTIME_UTIL_TIME_UTILS_H
