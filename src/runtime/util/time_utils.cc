/*
 * Reads the system clocks and turns times into text. The real-time functions follow the wall
 * clock, which can be set forwards or backwards, so durations and deadlines belong to GetSteadyMs,
 * whose values only make sense compared with each other. No call keeps state.
 */
#include "runtime/util/time_utils.h"

#include <sys/time.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>

namespace redezur {

void SleepUs(int microseconds) {
  // A negative count cast to the unsigned useconds_t would become a very long sleep.
  if (microseconds > 0) usleep(static_cast<useconds_t>(microseconds));
}

double GetTimeMs() {
  struct timeval tv;
  gettimeofday(&tv, nullptr);
  // Widened before multiplying, so a 32-bit time_t cannot overflow; 5 s and 1999 us give 5001.
  return static_cast<double>(static_cast<int64_t>(tv.tv_sec) * 1000 + tv.tv_usec / 1000);
}

int64_t GetTimeUs() {
  struct timeval tv;
  gettimeofday(&tv, nullptr);
  return static_cast<int64_t>(tv.tv_sec) * 1000000 + tv.tv_usec;
}

std::string FormatMsTimestamp(uint64_t ms) {
  time_t secs = static_cast<time_t>(ms / 1000);
  struct tm tm_local;
  // The _r form fills our own struct, so threads do not share a static one.
  localtime_r(&secs, &tm_local);
  char buf[64];
  snprintf(buf, sizeof(buf), "%04d-%02d-%02d_%02d:%02d:%02d.%03d", tm_local.tm_year + 1900,
           tm_local.tm_mon + 1, tm_local.tm_mday, tm_local.tm_hour, tm_local.tm_min,
           tm_local.tm_sec, static_cast<int>(ms % 1000));
  return buf;
}

std::string GetTimeString(int kind) {
  time_t now = time(nullptr);
  struct tm tm_local;
  localtime_r(&now, &tm_local);
  if (kind == 1) {
    char buf[32];
    strftime(buf, sizeof(buf), "%Y%m%d_%H%M%S", &tm_local);
    return buf;
  }
  if (kind == 0) {
    char buf[64];
    if (asctime_r(&tm_local, buf) == nullptr) return std::string();
    std::string text(buf);
    if (!text.empty() && text.back() == '\n') text.pop_back();
    return text;
  }
  return std::string();
}

std::string GetIso8601UtcTime() {
  time_t now = time(nullptr);
  struct tm tm_utc;
  gmtime_r(&now, &tm_utc);
  char buf[32];
  strftime(buf, sizeof(buf), "%FT%TZ", &tm_utc);
  return buf;
}

int64_t GetSteadyMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

}  // namespace redezur
