#ifndef REDEZUR_DIALOG_SESSION_ORV_EVENT_H
#define REDEZUR_DIALOG_SESSION_ORV_EVENT_H

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace Json {
class Value;
}

namespace redezur {

// What a session event is. The values are fixed: the converter, the
// callback table and the protocol layers exchange them as plain ints.
enum class OrvEventType : int {
  TaskFailed = 0,
  Initialized = 1,
  Started = 2,
  Stopped = 3,
  InboundAudioStarted = 4,
  InboundAudioReceived = 5,
  InboundAudioCompleted = 6,
  OutboundAudioStart = 7,
  OutboundAudioCompleted = 8,
  Binary = 9,
  DialogStateChanged = 10,
  RequestAccepted = 11,
  RequestDenied = 12,
  SpeechEnded = 13,
  RespondingStarted = 14,
  RespondingEnded = 15,
  SpeechContent = 16,
  RespondingContent = 17,
  OtherMessage = 29,
  NetworkStatus = 39,
};

// The kind a mode-3 message gets when nothing in it names an event.
constexpr int kOrvEventTypeOpen = -1;

constexpr int ToInt(OrvEventType type) { return static_cast<int>(type); }

// One thing that happened in a dialog session: a service message, a binary
// frame of synthesised audio, or a failure made locally.
class OrvEvent {
 public:
  OrvEvent(const std::string& text, int status_code, int type);
  OrvEvent(const std::string& text, int status_code, int type, int terminate_flag);
  // A service message and its text read as one JSON object with nothing
  // after it (document may be null: the text was not read so).
  OrvEvent(std::string&& text, int status_code, int type, int terminate_flag,
           std::unique_ptr<Json::Value> document);
  OrvEvent(const std::vector<uint8_t>& bytes, int status_code, int type);
  // Binary events keep only their bytes, every other type only its text. A
  // copy carries no document: its readers read the text.
  OrvEvent(const OrvEvent& other);
  OrvEvent& operator=(const OrvEvent& other) = delete;
  ~OrvEvent();

  int getMsgType() const { return type_; }
  // The text of a TaskFailed event; empty for every other type.
  std::string getErrorMessage() const;
  std::vector<uint8_t> getBinaryData() const { return binary_data_; }
  std::string getAllResponse() const { return text_; }
  int getFlag() const { return terminate_flag_; }
  int getStatusCode() const { return status_code_; }
  // A new text; the document of the old one is dropped.
  void setAllResponse(const std::string& text);
  // A new text with its document (null when it has none).
  void setAllResponse(std::string&& text, std::unique_ptr<Json::Value> document);

  // Read access without a copy, for the per-frame path.
  const std::vector<uint8_t>& binaryData() const { return binary_data_; }
  const std::string& allResponse() const { return text_; }
  // The text as its maker read it, or null; belongs to the event.
  Json::Value* document() const { return document_.get(); }
  // For the last reader of an event its maker drops after the call: the
  // text, document and bytes move out and the event keeps none of them.
  std::string takeAllResponse();
  std::unique_ptr<Json::Value> takeDocument();
  std::vector<uint8_t> takeBinaryData();

 private:
  int terminate_flag_ = 0;
  int status_code_ = 0;
  std::string text_;
  int type_ = 0;
  std::vector<uint8_t> binary_data_;
  std::unique_ptr<Json::Value> document_;
};

}  // namespace redezur

#endif  // REDEZUR_DIALOG_SESSION_ORV_EVENT_H
