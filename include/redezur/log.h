#ifndef REDEZUR_LOG_H
#define REDEZUR_LOG_H

#include <cstdarg>
#include <functional>
#include <string>

#include "redezur/export.h"

namespace redezur {
namespace logsdk {

// The library's one logging entry point. Hosts may log through v/d/i/w/e as
// well; the remaining members are the library's own configuration of the
// sinks and are not exported.
class Log {
 public:
  enum Level { kVerbose = 0, kDebug = 1, kInfo = 2, kWarning = 3, kError = 4 };
  using Callback = std::function<void(int level, const char* line, void* user_data)>;

  // One line at verbose, debug, info, warning or error level: tag and line
  // name its source, format and the rest are printf's. It reaches the
  // sinks the levels allow, the host's log callback among them.
  REDEZUR_EXPORT static void v(const char* tag, int line, const char* format, ...)
      __attribute__((format(printf, 3, 4)));
  REDEZUR_EXPORT static void d(const char* tag, int line, const char* format, ...)
      __attribute__((format(printf, 3, 4)));
  REDEZUR_EXPORT static void i(const char* tag, int line, const char* format, ...)
      __attribute__((format(printf, 3, 4)));
  REDEZUR_EXPORT static void w(const char* tag, int line, const char* format, ...)
      __attribute__((format(printf, 3, 4)));
  REDEZUR_EXPORT static void e(const char* tag, int line, const char* format, ...)
      __attribute__((format(printf, 3, 4)));

  static void Print(int level, const char* tag, int line, const char* format, va_list args);
  // True when a line at this level would reach any sink; lets hot paths skip
  // building arguments for a filtered line.
  static bool IsLoggable(int level);

  // The host callback runs on the thread that writes the line, with the log
  // mutex held, after the system log and before the line is queued for the
  // file: one call at a time, in the order of the file's lines. It must not
  // wait on a lock that a logging thread may hold (that thread waits for
  // the log mutex), and log calls made from inside it are dropped.
  // ReleaseEventTrackLog returns only when no call is running, except that
  // a callback releasing itself does not wait for itself.
  static void InitEventTrackLog(Callback callback, int level, void* user_data);
  static void ReleaseEventTrackLog(void* user_data);
  static int InitFileLog(const char* directory, const char* file_name, int max_files,
                         int max_size_mb);
  static void SetLevel(int level);
  static std::string GetFileName();
  static int RotateFile();
  // Closes the file sink; the next InitFileLog opens it again.
  static void CloseFileLog();
};

}  // namespace logsdk
}  // namespace redezur

#endif  // REDEZUR_LOG_H
