#ifndef REDEZUR_DIALOG_ORV_REQUEST_H
#define REDEZUR_DIALOG_ORV_REQUEST_H

#include <json/json.h>

#include <cstdint>
#include <memory>
#include <string>

#include "dialog/orv.h"
#include "dialog/orv_callback.h"
#include "dialog/session/dialog_codes.h"
#include "dialog/session/orv_request_param.h"
#include "transport/websocket/websocket_tcp.h"

namespace redezur {

// The handle through which the WebSocket interaction protocol drives one
// dialog: forwards every operation to its dialog client and turns the
// client's boolean answers into result codes.
class OrvRequest {
 public:
  // `param` passes to the client; `callback` stays the caller's. The log
  // handle is printed first in every line (null for modes 1 and 2).
  // `options` reaches the session's connection (trusted roots for wss://).
  OrvRequest(OrvCallback* callback, std::unique_ptr<IOrvRequestParam> param, const void* log_handle,
             const convtrans::WebSocketTcpOptions& options = convtrans::WebSocketTcpOptions());
  ~OrvRequest();
  OrvRequest(const OrvRequest&) = delete;
  OrvRequest& operator=(const OrvRequest&) = delete;

  // 0, or -1 for a key the parameters do not know.
  int setParam(const char* key, const char* value);
  std::string getParam(const char* key);
  int setExtendParam(const char* name, const Json::Value& value);
  int setExtendRule(const Json::Value& rule);
  void setRecvTimeout(int ms);

  int connect();              // 0 or 352
  int start();                // 0 or 352
  int stop(bool close_only);  // 0 or 353
  int cancel();               // 0 or 354
  // Accepts the formats "pcm", "opu", "opus", "speex" and "raw-opus" (whole,
  // case-sensitive, read at every call): the session's send result. Any
  // other format: -1, nothing sent.
  int sendAudio(const uint8_t* data, int length);
  int sendAction(int code);                             // 0 or 361
  int updateAttributes(const Json::Value& attributes);  // 0 or 361

  Orv* client() const { return client_.get(); }

  static bool IsAcceptedFormat(const std::string& format);

 private:
  std::unique_ptr<Orv> client_;  // reports to the protocol's callback table
  const void* log_handle_;
};

}  // namespace redezur

#endif  // REDEZUR_DIALOG_ORV_REQUEST_H
