#ifndef REDEZUR_TRANSPORT_WEBSOCKET_WS_HANDSHAKE_H
#define REDEZUR_TRANSPORT_WEBSOCKET_WS_HANDSHAKE_H

#include <string>
#include <vector>

#include "transport/websocket/websocket_url.h"
#include "transport/websocket/ws_byte_source.h"

namespace convtrans {

// A fresh Sec-WebSocket-Key value: base64 of 16 random bytes.
std::string MakeWebSocketKey();
// base64(SHA-1(key + the RFC 6455 GUID)).
std::string ComputeWebSocketAccept(const std::string& key);

struct UpgradeRequest {
  std::string text;       // what goes on the wire
  std::string log_text;   // the same with the token's length in place of the token
  std::string safe_text;  // the same with no part of the token (for error texts)
};

// The HTTP/1.1 upgrade request lines, in order. Mode 3 sends the token as a
// bearer Authorization header, every other mode as X-ORV-Token.
UpgradeRequest BuildUpgradeRequest(const WebSocketUrl& url, const std::string& key,
                                   const std::string& token, int protocol_mode);

enum class UpgradeReplyStatus {
  kOk,
  kReadFailed,  // the reply could not be read or was malformed
  kBadStatus,   // the status line was not "HTTP/1.1 101"
  kBadAccept,   // Sec-WebSocket-Accept missing or wrong
};

struct UpgradeReply {
  UpgradeReplyStatus status = UpgradeReplyStatus::kReadFailed;
  std::string status_line;                // without CR LF
  std::string error;                      // text for the connect error collection
  bool status_ok = false;                 // the status line read "HTTP/1.1 101"
  bool status_too_long = false;           // no line end within kMaxHandshakeLine bytes
  std::vector<std::string> header_lines;  // without CR LF, for the log
};

// Caps on what the reply may be, so a hostile peer cannot make us read on.
constexpr size_t kMaxHandshakeLine = 1023;
constexpr size_t kMaxHandshakeBytes = 64 * 1024;

// Reads the reply's status line and header lines up to the empty line, one
// byte at a time (nothing past the header is consumed). A receive time-out
// counts as a failure here. Plain-TCP receive exceptions pass through.
UpgradeReply ReadUpgradeReply(WsByteSource& source, const std::string& expected_accept);

}  // namespace convtrans

#endif  // REDEZUR_TRANSPORT_WEBSOCKET_WS_HANDSHAKE_H
