#ifndef REDEZUR_TRANSPORT_NET_EXCEPTION_WITH_STRING_H
#define REDEZUR_TRANSPORT_NET_EXCEPTION_WITH_STRING_H

#include <string>

namespace util {

// The transport's one exception type: a failure text and an integer code.
// Deliberately not derived from std::exception; thrown by value, caught by
// reference.
class ExceptionWithString {
 public:
  ExceptionWithString(const std::string& message, int error_code)
      : message_(message), error_code_(error_code) {}

  const char* what() const { return message_.c_str(); }
  int getErrorCode() const { return error_code_; }

 private:
  std::string message_;
  int error_code_;
};

}  // namespace util

#endif  // REDEZUR_TRANSPORT_NET_EXCEPTION_WITH_STRING_H
