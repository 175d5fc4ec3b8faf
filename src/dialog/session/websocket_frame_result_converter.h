#ifndef REDEZUR_DIALOG_SESSION_WEBSOCKET_FRAME_RESULT_CONVERTER_H
#define REDEZUR_DIALOG_SESSION_WEBSOCKET_FRAME_RESULT_CONVERTER_H

#include <json/json.h>

#include <memory>
#include <string>

#include "dialog/session/dialog_codes.h"
#include "dialog/session/orv_event.h"
#include "transport/websocket/websocket_frame.h"

namespace redezur {

// Turns one received WebSocket message into one session event and keeps the
// service's session and dialog ids. Used on the receive thread only.
class IWebSocketFrameResultConverter {
 public:
  IWebSocketFrameResultConverter(const std::string& charset, int protocol_mode);
  virtual ~IWebSocketFrameResultConverter() = default;

  // Text and binary messages. Returns a new event owned by the caller, or
  // null (short binary, other frame types). Throws util::ExceptionWithString
  // for a text it cannot read.
  virtual OrvEvent* convertResult(const util::WebsocketFrame& frame);
  // Close messages become a Stopped event shaped like a service message.
  virtual OrvEvent* convertCloseResult(const util::WebsocketFrame& frame);

  // Event kind of a name in a mode's column; 29 for any other non-empty name.
  static int KindOfName(const std::string& name, int protocol_mode);

  // The text read as one JSON document with nothing after it, or null: what
  // an event carries as its document.
  static std::unique_ptr<Json::Value> ReadWhole(const std::string& text);

  const std::string& getSessionId() const { return session_id_; }
  const std::string& getDialogId() const { return dialog_id_; }

 private:
  // Moves *text into the event it makes.
  OrvEvent* convertText(std::string* text);

  std::string charset_;
  std::string session_id_;
  std::string dialog_id_;
  int protocol_mode_;
};

}  // namespace redezur

#endif  // REDEZUR_DIALOG_SESSION_WEBSOCKET_FRAME_RESULT_CONVERTER_H
