#ifndef REDEZUR_DIALOG_ORV_H
#define REDEZUR_DIALOG_ORV_H

#include <json/json.h>

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "dialog/orv_callback.h"
#include "dialog/session/orv_event.h"
#include "dialog/session/orv_request_param.h"
#include "dialog/session/orv_session_base.h"
#include "transport/net/handle_base.h"
#include "transport/websocket/websocket_tcp.h"

namespace redezur {

// The dialog client behind one OrvRequest: owns the request parameters and,
// once connected, the WebSocket session of the parameters' protocol mode.
// Turns every failure of connect and start (transport exceptions included)
// into a TaskFailed event, and hands every event of the session to the
// callback table.
class Orv : public HandleBaseOneParamWithReturnVoid<OrvEvent> {
 public:
  // `param` is owned from now on; `callback` is not (it belongs to the
  // protocol). `options` (extra trusted roots for wss://, read limits) is
  // handed to every session this client makes.
  Orv(const std::string& url, std::unique_ptr<IOrvRequestParam> param, OrvCallback* callback,
      const void* log_handle,
      const convtrans::WebSocketTcpOptions& options = convtrans::WebSocketTcpOptions());
  ~Orv() override;
  Orv(const Orv&) = delete;
  Orv& operator=(const Orv&) = delete;

  // Makes the mode's session (it connects) and initialises it.
  bool connectOrv();
  // Starts the dialog on the session made by connectOrv.
  bool startOrv();
  // close_only: close without the Stop command. True without a session.
  bool stopOrv(bool close_only);
  bool cancelOrv();
  // The session's send result (bytes written); negative without a session.
  int sendAudio(const uint8_t* data, int length);
  bool sendAction(int code);
  bool updateAttributes(const Json::Value& attributes);

  // "Url" also becomes the client's url; "retry_times" is kept here only.
  int setParam(const char* key, const char* value);
  std::string getParam(const char* key);
  int setExtendParam(const char* name, const Json::Value& value);
  int setExtendRule(const Json::Value& rule);
  void setRecvTimeout(int ms);
  // The parameters' "Format" text.
  std::string format();

  // Delivers the event to the callback table; the event stays the caller's.
  void Handle(OrvEvent* event) override;

  std::string url();
  int retryTimes() const { return retry_times_; }
  IOrvRequestParam* param() const { return param_.get(); }
  // The current session (null before connectOrv or after it was dropped).
  std::shared_ptr<orvSessionBase> session();

  // The failure text of modes 2 and 3 for a text that is not JSON:
  // {"header":{"name":"TaskFailed","status":code,"status_text":text}}.
  static std::string TaskFailedText(const std::string& text, int code);

 private:
  int mode() const;
  std::shared_ptr<orvSessionBase> makeSession();
  void setSession(std::shared_ptr<orvSessionBase> session);
  // A type-0 event with flag 1 for a failure of connect or start.
  void reportFailure(const std::string& text, int code);

  std::string url_;
  int retry_times_ = 0;
  std::mutex session_mutex_;  // guards session_ and url_ (not held during session calls)
  std::shared_ptr<orvSessionBase> session_;
  std::unique_ptr<IOrvRequestParam> param_;
  OrvCallback* callback_;
  std::mutex lock_;  // guards callback_ in Handle and the destructor
  const void* log_handle_;
  convtrans::WebSocketTcpOptions options_;
};

}  // namespace redezur

#endif  // REDEZUR_DIALOG_ORV_H
