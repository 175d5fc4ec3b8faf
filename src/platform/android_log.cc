#include "platform/android_log.h"

#include <cstdio>
#include <mutex>

#if defined(__ANDROID__)
#include <android/log.h>
#endif

namespace redezur {
namespace platform {
namespace {

std::mutex& CaptureMutex() {
  static std::mutex m;
  return m;
}
AndroidLogCapture& Capture() {
  static AndroidLogCapture c;
  return c;
}
bool g_to_stderr = true;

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
  bool to_stderr = true;
  {
    std::lock_guard<std::mutex> lock(CaptureMutex());
    if (Capture()) Capture()(priority, tag, text);
    to_stderr = g_to_stderr;
  }
#if defined(__ANDROID__)
  (void)to_stderr;
  __android_log_print(priority, tag, "%s", text);
#else
  if (to_stderr) std::fprintf(stderr, "%c/%s: %s\n", PriorityLetter(priority), tag, text);
#endif
}

void SetAndroidLogCapture(AndroidLogCapture capture) {
  std::lock_guard<std::mutex> lock(CaptureMutex());
  Capture() = std::move(capture);
}

void SetAndroidLogToStderr(bool enabled) {
  std::lock_guard<std::mutex> lock(CaptureMutex());
  g_to_stderr = enabled;
}

}  // namespace platform
}  // namespace redezur
