#ifndef REDEZUR_RUNTIME_LOG_LOG_LINE_H
#define REDEZUR_RUNTIME_LOG_LOG_LINE_H

#include <cstdarg>
#include <cstddef>
#include <string>

namespace redezur {
namespace logsdk {

// One log line as the sinks need it, built without the log mutex:
//   "[] L pid tid YYYY-MM-DD_HH:MM:SS.uuuuuu [tag text] message\n"
// The callback takes it from the start without the final line feed, the
// file from kFileOffset with it. Pid, thread id and the text of the current
// second are cached per thread, so a line costs no system call and no heap
// allocation unless it is longer than the thread's buffer.
class LogLine {
 public:
  // Where the file's form starts: after the callback's empty "[] " prefix.
  static constexpr size_t kFileOffset = 3;

  LogLine() = default;
  // The line may point into the object's own storage.
  LogLine(const LogLine&) = delete;
  LogLine& operator=(const LogLine&) = delete;

  // Formats into the calling thread's buffer (a longer line into `out`'s
  // own); false when the format cannot be printed. The line stays valid
  // until the thread builds its next one, and while `out` lives.
  static bool Build(LogLine* out, int level, const char* tag, int line, const char* format,
                    va_list args);

  const char* data() const { return data_; }
  size_t size() const { return size_; }  // with the final line feed
  // The message alone (inside data()).
  const char* message() const { return data_ + message_begin_; }
  size_t message_size() const { return size_ - 1 - message_begin_; }
  // The tag text ("Quenla::" tag ":" line), NUL-terminated in its own buffer.
  const char* tag_text() const { return tag_text_; }

  // Ends the line with NUL instead of its line feed (for the callback and
  // the system log); the caller puts the line feed back.
  char* MutableEnd() { return data_ + size_ - 1; }

 private:
  char* data_ = nullptr;
  size_t size_ = 0;
  size_t message_begin_ = 0;
  const char* tag_text_ = nullptr;
  std::string overflow_;  // a line longer than the thread's buffer
};

}  // namespace logsdk
}  // namespace redezur

#endif  // REDEZUR_RUNTIME_LOG_LOG_LINE_H
