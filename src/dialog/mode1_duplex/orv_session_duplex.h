#ifndef REDEZUR_DIALOG_MODE1_DUPLEX_ORV_SESSION_DUPLEX_H
#define REDEZUR_DIALOG_MODE1_DUPLEX_ORV_SESSION_DUPLEX_H

#include <string>

#include "dialog/session/orv_mode_session.h"
#include "dialog/session/orv_request_param.h"
#include "transport/websocket/websocket_tcp.h"

namespace redezur {

// The WebSocket dialog session of protocol mode 1: Initialize answered by the
// service's first event, Start answered by Started, Stop at the end. Its
// lines carry no log identifier; a sent command is logged in its
// KeepRequestId form.
class orvSessionDuplex : public orvModeSession {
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
};

}  // namespace redezur

#endif  // REDEZUR_DIALOG_MODE1_DUPLEX_ORV_SESSION_DUPLEX_H
