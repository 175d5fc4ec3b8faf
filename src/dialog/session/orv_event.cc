#include "dialog/session/orv_event.h"

namespace redezur {

OrvEvent::OrvEvent(const std::string& text, int status_code, int type)
    : OrvEvent(text, status_code, type, 0) {}

OrvEvent::OrvEvent(const std::string& text, int status_code, int type, int terminate_flag)
    : terminate_flag_(terminate_flag), status_code_(status_code), text_(text), type_(type) {}

OrvEvent::OrvEvent(const std::vector<uint8_t>& bytes, int status_code, int type)
    : terminate_flag_(0), status_code_(status_code), type_(type), binary_data_(bytes) {}

OrvEvent::OrvEvent(const OrvEvent& other)
    : terminate_flag_(other.terminate_flag_), status_code_(other.status_code_), type_(other.type_) {
  if (type_ == ToInt(OrvEventType::Binary)) {
    binary_data_ = other.binary_data_;
  } else {
    text_ = other.text_;
  }
}

std::string OrvEvent::getErrorMessage() const {
  return type_ == ToInt(OrvEventType::TaskFailed) ? text_ : std::string();
}

}  // namespace redezur
