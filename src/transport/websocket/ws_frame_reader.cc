/*
 * Reads one WebSocket frame per call and adds it to a message that the caller keeps across calls.
 * ReadFrame takes two bytes, learns from DecodeFirstBytes how long the header is, reads the rest,
 * and checks the frame against the protocol rules and the limits before it reads the payload. Data
 * payloads are appended to the message, control payloads stay in the frame buffer. in_fragmented_
 * links the calls: it decides whether a continuation or a new message may come next. Failures go
 * through Fail, which records their text and kind.
 */
#include "transport/websocket/ws_frame_reader.h"

#include <cstring>

#include "transport/websocket/ws_frame_writer.h"

namespace convtrans {

namespace {
constexpr size_t kMaxControlPayload = 125;
}

void UnmaskInPlace(uint8_t* data, size_t n, const uint8_t key[4]) { MaskCopy(data, data, n, key); }

// header_size adds up the fixed bytes, the extended length and the key: 0x81 0x7e is a final text
// frame with length code 126, so 2 + 2 = 4 bytes. payload_length stays 0 here; ReadFrame sets it
// once the whole header is in.
void WsFrameReader::DecodeFirstBytes(const uint8_t bytes[2], WsFrameHeader* header) {
  header->fin = (bytes[0] & 0x80) != 0;
  header->opcode = bytes[0] & 0x0f;
  header->mask = (bytes[1] & 0x80) != 0;
  header->length_code = bytes[1] & 0x7f;
  header->header_size = 2;
  if (header->length_code == 126) header->header_size += 2;
  if (header->length_code == 127) header->header_size += 8;
  if (header->mask) header->header_size += 4;
  header->payload_length = 0;
  std::memset(header->masking_key, 0, sizeof(header->masking_key));
}

// The limits stay, and so do bytes already in the caller's message; the next text or binary frame
// clears those.
void WsFrameReader::Reset() {
  in_fragmented_ = false;
  protocol_error_ = false;
  error_.clear();
}

// A protocol error also drops the fragmentation state, while a read failure keeps it. The fixed -1
// lets ReadFrame return the result directly.
int WsFrameReader::Fail(bool protocol, const std::string& text) {
  protocol_error_ = protocol;
  error_ = text;
  if (protocol) in_fragmented_ = false;
  return -1;
}

int WsFrameReader::ReadFrame(WsByteSource& source, std::vector<uint8_t>* frame,
                             WsFrameHeader* header, util::WebsocketFrame* message,
                             WsFrameEvent* event) {
  *event = WsFrameEvent::kNone;
  protocol_error_ = false;
  error_.clear();
  frame->resize(2);
  if (ReadExactlyFrom(source, frame->data(), 2) != 0) {
    return Fail(false, "recv header to get header size failed, ret:-1");
  }
  DecodeFirstBytes(frame->data(), header);
  // Reading just the missing header bytes leaves the payload in the source, so it can go straight
  // to its destination.
  size_t rest = static_cast<size_t>(header->header_size - 2);
  if (rest > 0) {
    frame->resize(2 + rest);
    if (ReadExactlyFrom(source, frame->data() + 2, rest) != 0) {
      return Fail(false, "recv header body to get body size failed, ret:-1");
    }
  }
  const uint8_t* p = frame->data() + 2;
  if (header->length_code <= 125) {
    header->payload_length = static_cast<uint64_t>(header->length_code);
  } else if (header->length_code == 126) {
    // Network byte order: 0x01 0x00 gives 256.
    header->payload_length = (static_cast<uint64_t>(p[0]) << 8) | p[1];
    p += 2;
  } else {
    uint64_t length = 0;
    for (int i = 0; i < 8; ++i) length = (length << 8) | p[i];
    p += 8;
    if (length & (1ull << 63)) {
      return Fail(true, "64-bit payload length with the most significant bit set");
    }
    header->payload_length = length;
  }
  if (header->mask) std::memcpy(header->masking_key, p, 4);

  const int opcode = header->opcode;
  const uint64_t length = header->payload_length;
  const bool control = (opcode & 0x08) != 0;
  // Only clients mask (RFC 6455 5.1): a masked frame fails the connection.
  if (header->mask) return Fail(true, "masked frame from the server");
  if (control) {
    if (opcode != kWsOpClose && opcode != kWsOpPing && opcode != kWsOpPong) {
      return Fail(true, "reserved control opcode " + std::to_string(opcode));
    }
    if (!header->fin) return Fail(true, "fragmented control frame");
    if (length > kMaxControlPayload) {
      return Fail(true, "control frame payload of " + std::to_string(length) + " bytes");
    }
  } else {
    if (opcode != kWsOpContinuation && opcode != kWsOpText && opcode != kWsOpBinary) {
      return Fail(true, "reserved data opcode " + std::to_string(opcode));
    }
    if (opcode == kWsOpContinuation && !in_fragmented_) {
      return Fail(true, "continuation frame without a started message");
    }
    if (opcode != kWsOpContinuation && in_fragmented_) {
      return Fail(true, "new data frame inside a fragmented message");
    }
  }
  // Checked before a buffer grows for the payload, so a length the peer merely claims cannot force
  // a large allocation. By default 16777216 bytes pass and 16777217 fail.
  if (length > limits_.max_frame_bytes) {
    return Fail(true, "frame of " + std::to_string(length) + " bytes exceeds the limit of " +
                          std::to_string(limits_.max_frame_bytes));
  }

  if (!control) {
    // A continuation keeps the type and bytes of the fragments before it; a text or binary opcode
    // starts afresh.
    if (opcode != kWsOpContinuation) {
      message->data.clear();
      message->type = opcode;
      message->close_code = 0;
    }
    size_t offset = message->data.size();
    // Fragments that fit one by one can be too much together: 10 MiB held plus 7 MiB arriving
    // breaks the default 16 MiB.
    if (offset + length > limits_.max_message_bytes) {
      return Fail(true,
                  "message of more than " + std::to_string(limits_.max_message_bytes) + " bytes");
    }
    if (length > 0 && source.AppendExactly(&message->data, static_cast<size_t>(length)) != 0) {
      return Fail(false, "recv body failed, ret:-1");
    }
    if (header->mask) {
      UnmaskInPlace(message->data.data() + offset, static_cast<size_t>(length),
                    header->masking_key);
    }
    in_fragmented_ = !header->fin;
    *event = header->fin ? WsFrameEvent::kMessageComplete : WsFrameEvent::kNone;
    return 0;
  }

  // Control frame: its payload stays in the frame buffer, after the header.
  size_t header_size = frame->size();
  // The buffer held exactly the header until now, so its old size is the payload's offset.
  frame->resize(header_size + static_cast<size_t>(length));
  if (length > 0 &&
      ReadExactlyFrom(source, frame->data() + header_size, static_cast<size_t>(length)) != 0) {
    return Fail(false, "recv body failed, ret:-1");
  }
  uint8_t* payload = frame->data() + header_size;
  if (header->mask) UnmaskInPlace(payload, static_cast<size_t>(length), header->masking_key);
  switch (opcode) {
    case kWsOpClose:
      // A status code takes two bytes, so a single byte is neither a code nor an empty payload.
      if (length == 1) return Fail(true, "close frame with a one-byte payload");
      // A close ends whatever was being assembled; it is handed on alone.
      in_fragmented_ = false;
      message->type = util::WebsocketFrame::kClose;
      // Bytes 0x03 0xe8 followed by "bye" give code 1000 and data "bye"; an empty payload gives
      // kCloseNoStatus and empty data.
      message->close_code =
          length >= 2 ? (payload[0] << 8) | payload[1] : util::WebsocketFrame::kCloseNoStatus;
      message->data.assign(payload + (length >= 2 ? 2 : 0), payload + length);
      *event = WsFrameEvent::kClose;
      break;
    // Ping and pong leave the message and in_fragmented_ alone, so a fragmented message can go on
    // after them.
    case kWsOpPing: *event = WsFrameEvent::kPing; break;
    default: *event = WsFrameEvent::kPong; break;
  }
  return 0;
}

}  // namespace convtrans
