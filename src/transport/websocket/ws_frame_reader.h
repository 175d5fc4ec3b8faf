#ifndef REDEZUR_TRANSPORT_WEBSOCKET_WS_FRAME_READER_H
#define REDEZUR_TRANSPORT_WEBSOCKET_WS_FRAME_READER_H

#include <cstdint>
#include <string>
#include <vector>

#include "transport/websocket/websocket_frame.h"
#include "transport/websocket/ws_byte_source.h"
#include "transport/websocket/ws_frame_header.h"

namespace convtrans {

// Size caps on what a peer may send.
struct WsReadLimits {
  static constexpr uint64_t kDefaultMaxBytes = 16u * 1024u * 1024u;
  uint64_t max_frame_bytes = kDefaultMaxBytes;
  uint64_t max_message_bytes = kDefaultMaxBytes;
};

// Reads frames from a byte source and assembles messages (RFC 6455). Keeps
// the fragmentation state between calls; control frames between fragments
// leave the message being assembled alone.
class WsFrameReader {
 public:
  WsFrameReader() = default;
  explicit WsFrameReader(const WsReadLimits& limits) : limits_(limits) {}

  void set_limits(const WsReadLimits& limits) { limits_ = limits; }
  const WsReadLimits& limits() const { return limits_; }

  // Reads one frame. *frame receives the header bytes and, for control
  // frames, the (unmasked) payload; data payloads go straight into
  // message->data. 0 when a frame was read, -1 on a read failure or a
  // protocol violation (error() tells which). Plain-TCP receive exceptions
  // pass through.
  int ReadFrame(WsByteSource& source, std::vector<uint8_t>* frame, WsFrameHeader* header,
                util::WebsocketFrame* message, WsFrameEvent* event);

  // True while a fragmented message is being assembled.
  bool in_fragmented_message() const { return in_fragmented_; }
  bool last_failure_was_protocol_error() const { return protocol_error_; }
  const std::string& error() const { return error_; }
  // Forgets any partial message.
  void Reset();

  // Decodes the fixed two header bytes into *header (header size, FIN,
  // mask bit, opcode, length code).
  static void DecodeFirstBytes(const uint8_t bytes[2], WsFrameHeader* header);

 private:
  int Fail(bool protocol, const std::string& text);

  WsReadLimits limits_;
  bool in_fragmented_ = false;
  bool protocol_error_ = false;
  std::string error_;
};

// XORs n bytes in place with the 4-byte key, starting at key index 0.
void UnmaskInPlace(uint8_t* data, size_t n, const uint8_t key[4]);

}  // namespace convtrans

#endif  // REDEZUR_TRANSPORT_WEBSOCKET_WS_FRAME_READER_H
