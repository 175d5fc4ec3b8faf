// Frame reader and upgrade-reply reader on arbitrary peer bytes. The first
// byte picks the path and the read chunk size; the rest is what the peer
// sent.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "transport/websocket/websocket_frame.h"
#include "transport/websocket/ws_frame_reader.h"
#include "transport/websocket/ws_handshake.h"

namespace {

class FuzzSource : public convtrans::WsByteSource {
 public:
  FuzzSource(const uint8_t* data, size_t size, size_t chunk)
      : data_(data), size_(size), chunk_(chunk) {}
  int ReadSome(uint8_t* buffer, size_t n) override {
    if (pos_ >= size_) return -1;
    size_t take = n < chunk_ ? n : chunk_;
    if (take > size_ - pos_) take = size_ - pos_;
    std::memcpy(buffer, data_ + pos_, take);
    pos_ += take;
    return static_cast<int>(take);
  }

 private:
  const uint8_t* data_;
  size_t size_;
  size_t chunk_;
  size_t pos_ = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const uint8_t control = data[0];
  const size_t chunk = 1 + (control & 0x3f);
  FuzzSource source(data + 1, size - 1, chunk);
  if (control & 0x80) {
    // The accept value for the RFC's sample key, so valid replies get past.
    convtrans::UpgradeReply reply =
        convtrans::ReadUpgradeReply(source, "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=");
    if (reply.status != convtrans::UpgradeReplyStatus::kOk) return 0;
  }
  convtrans::WsReadLimits limits;
  limits.max_frame_bytes = 1 << 16;
  limits.max_message_bytes = 1 << 17;
  convtrans::WsFrameReader reader(limits);
  std::vector<uint8_t> frame;
  convtrans::WsFrameHeader header;
  util::WebsocketFrame message;
  for (int i = 0; i < 10000; ++i) {
    convtrans::WsFrameEvent event;
    if (reader.ReadFrame(source, &frame, &header, &message, &event) != 0) break;
    if (event == convtrans::WsFrameEvent::kMessageComplete ||
        event == convtrans::WsFrameEvent::kClose) {
      if (message.data.size() > limits.max_message_bytes) __builtin_trap();
      message.data.clear();
    }
    if (event == convtrans::WsFrameEvent::kPing &&
        frame.size() < static_cast<size_t>(header.header_size)) {
      __builtin_trap();
    }
  }
  return 0;
}
