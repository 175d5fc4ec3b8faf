/*
 * Sends one log line to an optional capture callback and then to the Android log, or to stderr on
 * other platforms. A mutex guards the callback, and an atomic flag lets writers skip that lock
 * while none is set.
 */
#include "platform/android_log.h"

#include <atomic>
#include <cstdio>
#include <mutex>

#if defined(__ANDROID__)
#include <android/log.h>
#endif

namespace redezur {
namespace platform {
namespace {

// Built on first use, so a static initializer elsewhere can already log.
std::mutex& CaptureMutex() {
  static std::mutex m;
  return m;
}
AndroidLogCapture& Capture() {
  static AndroidLogCapture c;
  return c;
}
// Read on every line without the mutex: most lines have no capture to call.
std::atomic<bool> g_capturing{false};
std::atomic<bool> g_to_stderr{true};

char PriorityLetter(int priority) {
  switch (priority) {
    case kAndroidLogVerbose: return 'V';
    case kAndroidLogDebug: return 'D';
    case kAndroidLogInfo: return 'I';
    case kAndroidLogWarn: return 'W';
    case kAndroidLogError: return 'E';
    default: return '?';
  }
}

}  // namespace

void AndroidLogWrite(int priority, const char* tag, const char* text) {
  if (text == nullptr) return;
  if (tag == nullptr) tag = "";
  if (g_capturing.load(std::memory_order_acquire)) {
    std::lock_guard<std::mutex> lock(CaptureMutex());
    // Checked again because the capture may have been cleared between the flag read and the lock.
    // It runs under the mutex, so it must not log or replace itself.
    if (Capture()) Capture()(priority, tag, text);
  }
  const bool to_stderr = g_to_stderr.load(std::memory_order_relaxed);
#if defined(__ANDROID__)
  (void)to_stderr;
  // The fixed format keeps percent signs in the text literal.
  __android_log_print(priority, tag, "%s", text);
#else
  if (to_stderr) std::fprintf(stderr, "%c/%s: %s\n", PriorityLetter(priority), tag, text);
#endif
}

void SetAndroidLogCapture(AndroidLogCapture capture) {
  std::lock_guard<std::mutex> lock(CaptureMutex());
  Capture() = std::move(capture);
  // Stored under the lock so flag and capture change together; an empty capture turns capturing
  // off.
  g_capturing.store(static_cast<bool>(Capture()), std::memory_order_release);
}

void SetAndroidLogToStderr(bool enabled) { g_to_stderr.store(enabled, std::memory_order_relaxed); }

}  // namespace platform
}  // namespace redezur
