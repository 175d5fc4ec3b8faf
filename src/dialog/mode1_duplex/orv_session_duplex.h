#ifndef REDEZUR_DIALOG_ORV_SESSION_DUPLEX_H
#define REDEZUR_DIALOG_ORV_SESSION_DUPLEX_H

#include <string>

#include "dialog/session/orv_request_param.h"
#include "dialog/session/orv_session_base.h"
#include "transport/websocket/websocket_tcp.h"

namespace redezur {

// The WebSocket dialog session of protocol mode 1: Initialize answered by the
// service's first event, Start answered by Started, Stop at the end.
class orvSessionDuplex : public orvSessionBase {
 public:
  // Connects (see orvSessionBase); `param` is the mode's DuplexRequestParam.
  orvSessionDuplex(
      const std::string& url, IOrvRequestParam* param,
      const convtrans::WebSocketTcpOptions& options = convtrans::WebSocketTcpOptions());
  ~orvSessionDuplex() override;

  // Sends Initialize, starts the receive loop and waits for the first answer.
  bool initialize() override;
  // Sends Start and waits for Started; refused unless initialised.
  bool start() override;
  // Sends Stop once and waits for the connection to close.
  bool shutdown() override;
  // Closes without a command; the status stays as it is.
  bool cancel() override;
  // Waits up to about 1.5 s for the socket to close, then closes it by force.
  void waitExit() override;

 protected:
  std::string stopCommandForLog(const std::string& sent) override;
};

}  // namespace redezur

#endif  // REDEZUR_DIALOG_ORV_SESSION_DUPLEX_H
