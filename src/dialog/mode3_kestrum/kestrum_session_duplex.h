#ifndef REDEZUR_DIALOG_MODE3_KESTRUM_KESTRUM_SESSION_DUPLEX_H
#define REDEZUR_DIALOG_MODE3_KESTRUM_KESTRUM_SESSION_DUPLEX_H

#include <string>

#include "dialog/session/orv_mode_session.h"
#include "dialog/session/orv_request_param.h"
#include "transport/websocket/websocket_tcp.h"

namespace redezur {

// The WebSocket dialog session of protocol mode 3: the task is opened by the
// "run-task" command, answered by Started, and closed by "finish-task". The
// API key is the connection's credential (sent by the base at the upgrade).
// Its lines begin with the log identifier; a sent command is logged in its
// KeepRequestId form, masked. A cancel wakes a start still waiting for
// Started (status Cancelled); a started or failed session keeps its status.
class kestrumSessionDuplex : public orvModeSession {
 public:
  // Connects (see orvSessionBase); `param` is the mode's KestrumRequestParam.
  kestrumSessionDuplex(
      const std::string& url, IOrvRequestParam* param, const void* log_id,
      const convtrans::WebSocketTcpOptions& options = convtrans::WebSocketTcpOptions());
  ~kestrumSessionDuplex() override;

  // Nothing is sent; the status becomes Initialized. Always true.
  bool initialize() override;
  // Sends run-task, starts the receive loop and waits for Started (bounded
  // by the connection's receive time-out); refused unless initialised. On
  // success the keep-alive thread runs with the parameters' intervals.
  bool start() override;
};

}  // namespace redezur

#endif  // REDEZUR_DIALOG_MODE3_KESTRUM_KESTRUM_SESSION_DUPLEX_H
