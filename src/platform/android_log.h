#ifndef REDEZUR_PLATFORM_ANDROID_LOG_H
#define REDEZUR_PLATFORM_ANDROID_LOG_H

#include <functional>
#include <string>

namespace redezur {
namespace platform {

// Priorities of the Android log.
enum AndroidLogPriority {
  kAndroidLogVerbose = 2,
  kAndroidLogDebug = 3,
  kAndroidLogInfo = 4,
  kAndroidLogWarn = 5,
  kAndroidLogError = 6,
};

// One piece to the system log: __android_log_print on Android, stderr
// elsewhere.
void AndroidLogWrite(int priority, const char* tag, const char* text);

// Test hook: every piece written is also handed here (replace with an empty
// function to stop). Off Android, stderr output can be switched off while a
// capture is installed.
using AndroidLogCapture =
    std::function<void(int priority, const std::string& tag, const std::string& text)>;
void SetAndroidLogCapture(AndroidLogCapture capture);
void SetAndroidLogToStderr(bool enabled);

}  // namespace platform
}  // namespace redezur

#endif  // REDEZUR_PLATFORM_ANDROID_LOG_H
