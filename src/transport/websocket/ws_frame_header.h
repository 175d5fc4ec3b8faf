#ifndef REDEZUR_TRANSPORT_WEBSOCKET_WS_FRAME_HEADER_H
#define REDEZUR_TRANSPORT_WEBSOCKET_WS_FRAME_HEADER_H

#include <cstdint>

namespace convtrans {

enum WsOpcode {
  kWsOpContinuation = 0,
  kWsOpText = 1,
  kWsOpBinary = 2,
  kWsOpClose = 8,
  kWsOpPing = 9,
  kWsOpPong = 10,
};

// One received frame's header.
struct WsFrameHeader {
  int header_size = 0;
  bool fin = false;
  bool mask = false;
  int opcode = 0;
  int length_code = 0;
  uint64_t payload_length = 0;
  uint8_t masking_key[4] = {0, 0, 0, 0};
};

// The kind of frame to write.
enum FrameFragment {
  kFrameWhole = 0,
  kFrameFirst = 1,
  kFrameMiddle = 2,
  kFrameLast = 3,
};

// What one read frame meant for the message being assembled.
enum class WsFrameEvent {
  kNone,             // nothing to hand on (a fragment that is not the last)
  kMessageComplete,  // a text or binary message is complete
  kClose,            // a close frame; the message holds its code and reason
  kPing,             // a ping; its payload follows the header in the frame buffer
  kPong,
};

}  // namespace convtrans

#endif  // REDEZUR_TRANSPORT_WEBSOCKET_WS_FRAME_HEADER_H
