#ifndef REDEZUR_DIALOG_MODE2_VOICECHAT_ORV_SESSION_DUPLEX_V2_H
#define REDEZUR_DIALOG_MODE2_VOICECHAT_ORV_SESSION_DUPLEX_V2_H

#include <string>

#include "dialog/session/orv_mode_session.h"
#include "dialog/session/orv_request_param.h"
#include "transport/websocket/websocket_tcp.h"

namespace redezur {

// The WebSocket dialog session of protocol mode 2 ("VoiceChat"): no
// Initialize exchange; the dialog opens with one Start command, the receive
// loop starts once it has gone out, the keep-alive thread once the service
// has answered Started, and the dialog ends with a Stop command. Its lines
// carry no log identifier; a sent command is logged masked.
class orvSessionDuplexV2 : public orvModeSession {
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
};

}  // namespace redezur

#endif  // REDEZUR_DIALOG_MODE2_VOICECHAT_ORV_SESSION_DUPLEX_V2_H
