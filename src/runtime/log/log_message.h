#ifndef REDEZUR_RUNTIME_LOG_LOG_MESSAGE_H
#define REDEZUR_RUNTIME_LOG_LOG_MESSAGE_H

#include <sstream>
#include <string>

namespace redezur {

// The speech engine's stream-style message; its text reaches the logger when
// the object goes out of scope.
class LogMessage {
 public:
  LogMessage(const char* level_name, const char* function, const char* file, int line);
  ~LogMessage();
  LogMessage(const LogMessage&) = delete;
  LogMessage& operator=(const LogMessage&) = delete;

  std::ostream& stream() { return stream_; }

 private:
  std::ostringstream stream_;
  std::string level_name_;
};

}  // namespace redezur

#endif  // REDEZUR_RUNTIME_LOG_LOG_MESSAGE_H
