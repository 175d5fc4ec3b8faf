/*
 * Reads the caller's kernel thread id and the local wall-clock time afresh from the system on each
 * call.
 */
#include "runtime/log/log_stamp.h"

#include <sys/syscall.h>
#include <sys/time.h>
#include <unistd.h>

#include <cstdio>
#include <ctime>

namespace redezur {

unsigned long GetThreadId() { return static_cast<unsigned long>(syscall(SYS_gettid)); }

std::string GetTimestampString() {
  struct timeval tv;
  gettimeofday(&tv, nullptr);
  struct tm tm_local;
  time_t secs = tv.tv_sec;
  localtime_r(&secs, &tm_local);
  char buf[64];
  // tm_year counts from 1900 and tm_mon from 0; %06ld keeps leading zeros, so 42 microseconds
  // print as .000042.
  snprintf(buf, sizeof(buf), "%04d-%02d-%02d_%02d:%02d:%02d.%06ld", tm_local.tm_year + 1900,
           tm_local.tm_mon + 1, tm_local.tm_mday, tm_local.tm_hour, tm_local.tm_min,
           tm_local.tm_sec, static_cast<long>(tv.tv_usec));
  return buf;
}

}  // namespace redezur
