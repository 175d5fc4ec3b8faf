#ifndef REDEZUR_DIALOG_ORV_SESSION_DUPLEX_V2_H
#define REDEZUR_DIALOG_ORV_SESSION_DUPLEX_V2_H

#include <string>

#include "dialog/session/orv_request_param.h"
#include "dialog/session/orv_session_base.h"

namespace redezur {

// The WebSocket dialog session of protocol mode 2 ("VoiceChat"): no
// Initialize exchange; the dialog opens with one Start command, the receive
// loop starts once it has gone out, the keep-alive thread once the service
// has answered Started, and the dialog ends with a Stop command.
class orvSessionDuplexV2 : public orvSessionBase {
 public:
  // Connects; throws util::ExceptionWithString like the base.
  orvSessionDuplexV2(
      const std::string& url, IOrvRequestParam* param,
      const convtrans::WebSocketTcpOptions& options = convtrans::WebSocketTcpOptions());
  ~orvSessionDuplexV2() override;

  // Sends nothing: the status becomes Initialized.
  bool initialize() override;
  // Sends Start and waits for the service's answer; true once Started.
  bool start() override;
  // Sends Stop once, then waits for the socket to close.
  bool shutdown() override;
  // Closes without a command; the status stays as it was.
  bool cancel() override;
  // Waits up to about 1.5 s for the socket to close, then closes it.
  void waitExit() override;

 protected:
  std::string stopCommandForLog(const std::string& sent) override;
};

}  // namespace redezur

#endif  // REDEZUR_DIALOG_ORV_SESSION_DUPLEX_V2_H
