#ifndef REDEZUR_TRANSPORT_WEBSOCKET_WEBSOCKET_FRAME_H
#define REDEZUR_TRANSPORT_WEBSOCKET_WEBSOCKET_FRAME_H

#include <cstdint>
#include <vector>

namespace util {

// One received WebSocket message as handed to the dialog session.
struct WebsocketFrame {
  enum Type { kText = 1, kBinary = 2, kClose = 8 };
  // Close code of a message that reports a local receive failure.
  static constexpr int kLocalFailure = -1;
  // Close codes that end a connection without a failure (RFC 6455 7.4.1);
  // kCloseNoStatus stands for a close frame that carried no code.
  static constexpr int kCloseNormal = 1000;
  static constexpr int kCloseGoingAway = 1001;
  static constexpr int kCloseNoStatus = 1005;

  int type = 0;               // 1 text, 2 binary, 8 close
  std::vector<uint8_t> data;  // whole payload; the reason text for close
  int close_code = 0;         // close status; -1 for a local receive failure
};

}  // namespace util

#endif  // REDEZUR_TRANSPORT_WEBSOCKET_WEBSOCKET_FRAME_H
