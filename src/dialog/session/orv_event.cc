/*
 * Holds one session event: its type, status code and terminate flag, with a payload of text,
 * perhaps accompanied by its parsed document, or of raw bytes. Readers can copy or borrow the
 * payload, and the last one can move it out with the take methods. Type, status and flag survive
 * that.
 */
#include "dialog/session/orv_event.h"

#include <json/json.h>

#include <utility>

namespace redezur {

OrvEvent::OrvEvent(const std::string& text, int status_code, int type)
    : OrvEvent(text, status_code, type, 0) {}

OrvEvent::OrvEvent(const std::string& text, int status_code, int type, int terminate_flag)
    : terminate_flag_(terminate_flag), status_code_(status_code), text_(text), type_(type) {}

OrvEvent::OrvEvent(std::string&& text, int status_code, int type, int terminate_flag,
                   std::unique_ptr<Json::Value> document)
    : terminate_flag_(terminate_flag),
      status_code_(status_code),
      text_(std::move(text)),
      type_(type),
      document_(std::move(document)) {}

OrvEvent::OrvEvent(const std::vector<uint8_t>& bytes, int status_code, int type)
    : terminate_flag_(0), status_code_(status_code), type_(type), binary_data_(bytes) {}

OrvEvent::OrvEvent(const OrvEvent& other)
    : terminate_flag_(other.terminate_flag_), status_code_(other.status_code_), type_(other.type_) {
  // The type decides, not which payload is filled: text held by an event of type Binary is not
  // copied.
  if (type_ == ToInt(OrvEventType::Binary)) {
    binary_data_ = other.binary_data_;
  } else {
    text_ = other.text_;
  }
}

OrvEvent::~OrvEvent() = default;

std::string OrvEvent::getErrorMessage() const {
  return type_ == ToInt(OrvEventType::TaskFailed) ? text_ : std::string();
}

void OrvEvent::setAllResponse(const std::string& text) {
  text_ = text;
  // A document left in place would still describe the old text.
  document_.reset();
}

void OrvEvent::setAllResponse(std::string&& text, std::unique_ptr<Json::Value> document) {
  text_ = std::move(text);
  document_ = std::move(document);
}

std::string OrvEvent::takeAllResponse() {
  std::string text;
  // Swapping with an empty string surely leaves text_ empty, whereas a moved-from string has
  // unspecified content.
  text.swap(text_);
  return text;
}

std::unique_ptr<Json::Value> OrvEvent::takeDocument() { return std::move(document_); }

std::vector<uint8_t> OrvEvent::takeBinaryData() {
  std::vector<uint8_t> bytes;
  bytes.swap(binary_data_);
  return bytes;
}

}  // namespace redezur
