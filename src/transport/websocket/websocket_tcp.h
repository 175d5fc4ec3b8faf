#ifndef REDEZUR_TRANSPORT_WEBSOCKET_WEBSOCKET_TCP_H
#define REDEZUR_TRANSPORT_WEBSOCKET_WEBSOCKET_TCP_H

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "transport/net/handle_base.h"
#include "transport/net/receive_spin.h"
#include "transport/net/socket.h"
#include "transport/net/tls_channel.h"
#include "transport/net/tls_client_context.h"
#include "transport/websocket/connect_abort.h"
#include "transport/websocket/latency_stats.h"
#include "transport/websocket/websocket_frame.h"
#include "transport/websocket/websocket_url.h"
#include "transport/websocket/ws_byte_source.h"
#include "transport/websocket/ws_frame_header.h"
#include "transport/websocket/ws_frame_reader.h"

namespace convtrans {

// Settings of one connection beyond the connect arguments.
struct WebSocketTcpOptions {
  TlsClientConfig tls;  // extra trusted roots (CA file and/or directory)
  WsReadLimits limits;  // caps on frame and message size from the peer
  // How long the reader polls for data before it blocks (µs), while data
  // arrives faster than that; never on one CPU. Off by default: on a loaded
  // machine the polling costs the round trip more than it saves.
  int receive_spin_us = 0;
  // Set by the owner that must be able to end a connect in progress.
  std::shared_ptr<ConnectAbort> abort;
};

// One client WebSocket connection over TCP, or TLS for "wss". A constructed
// object is connected and upgraded. Frames are read by one thread; writes
// must be serialised by the caller (the agent's send mutex).
class WebSocketTcp : public Socket, private WsByteSource {
 public:
  // Largest text frame the agent sends before fragmenting.
  static constexpr size_t kMaxTextFrame = 0x40000;

  // TLS set-up (for "wss") and the upgrade handshake. Throws
  // util::ExceptionWithString with 312, 313, 301 or 314.
  WebSocketTcp(int fd, int timeout_ms, const WebSocketUrl& url, const std::string& token,
               int protocol_mode, const WebSocketTcpOptions& options = WebSocketTcpOptions(),
               const void* log_id = nullptr);
  ~WebSocketTcp() override;

  // The connect factory: resolves, connects, sets up TLS and upgrades.
  // Returns an owned, upgraded connection; every failure is thrown (315
  // resolution, 51 connect, then the constructor's codes).
  static std::unique_ptr<WebSocketTcp> Connect(
      const WebSocketUrl& url, int timeout, const std::string& token, int protocol_mode,
      int dns_timeout, int send_timeout_on_httpdns, int send_timeout_on_localdns, int recv_timeout,
      const std::string& direct_host, const void* log_id,
      const WebSocketTcpOptions& options = WebSocketTcpOptions());

  // Reads one frame into the message being assembled. 0 when a frame was
  // read, -1 on failure (including protocol violations and size caps).
  // *event (optional) tells whether a message is complete, a close arrived
  // or a ping is waiting for its pong (its payload follows the header in
  // *frame). Plain-TCP receive failures are thrown.
  int ReadFrame(std::vector<uint8_t>* frame, WsFrameHeader* header, util::WebsocketFrame* message,
                WsFrameEvent* event = nullptr);

  // Writes one masked frame; returns the payload bytes written, or the
  // failed write's result (0 or less).
  int SendFrame(int opcode, const uint8_t* payload, size_t length, FrameFragment kind);
  int SendFrame(int opcode, const std::vector<uint8_t>& payload, FrameFragment kind) {
    return SendFrame(opcode, payload.data(), payload.size(), kind);
  }
  int SendFrame(int opcode, const std::string& payload, FrameFragment kind) {
    return SendFrame(opcode, reinterpret_cast<const uint8_t*>(payload.data()), payload.size(),
                     kind);
  }
  // An empty ping: 0 on success, negative on failure.
  int Ping();
  // A frame the socket took only in part, or not at all within the send
  // time-out, fails the connection: the socket is shut down so the reader
  // reports the failure, and every later send returns -1.
  bool write_failed() const { return write_failed_.load(); }
  // Ends the reader's wait: it returns -1 at its next receive time-out and
  // the socket is shut down at once (for a bounded teardown).
  void StopReading();

  // The receiver of network-status messages; the identifier is kept only
  // when non-null.
  void SetHandler(HandleBaseOneParamWithReturnVoid<util::WebsocketFrame>* handler,
                  const void* log_id);

  LatencyStats& latency_stats() { return stats_; }
  bool is_tls() const { return tls_; }
  int protocol_mode() const { return protocol_mode_; }
  const std::string& key_line() const { return key_line_; }
  // The last read failure's details.
  const std::string& read_error() const { return read_error_; }
  const WsFrameReader& frame_reader() const { return reader_; }

  // Retry test of a TLS read or write result.
  static bool IsRetryable(int result, int ssl_error, int sys_errno) {
    return TlsChannel::IsRetryable(result, ssl_error, sys_errno);
  }

 private:
  // WsByteSource: buffered reads from the socket or TLS.
  int ReadSome(uint8_t* buffer, size_t n) override;
  int AppendExactly(std::vector<uint8_t>* out, size_t n) override;
  int ReadBuffered(uint8_t* buffer, size_t n);
  void FailWrites(int rc);

  void SetUpTls(const WebSocketUrl& url, const TlsClientConfig& tls);
  bool Handshake(const WebSocketUrl& url, const std::string& token);
  // Raw reads and writes: plain socket or TLS. >0 count, 0 transient
  // time-out, <0 failure.
  int ws_read(uint8_t* buffer, size_t size, std::string* error);
  int ws_write(const uint8_t* data, size_t length, std::string* error);
  int SendRaw(const uint8_t* data, size_t length);
  void HandlePong();
  void FailConstruction(const std::string& text, int code);

  LatencyStats stats_;
  bool mask_ = true;
  bool tls_ = false;
  std::string key_line_;
  std::string key_;
  int protocol_mode_ = 0;
  // Set by the owner while the receive thread may be reading it.
  std::atomic<HandleBaseOneParamWithReturnVoid<util::WebsocketFrame>*> handler_{nullptr};
  const void* log_id_ = nullptr;
  int timeout_ms_ = 0;
  // The "wss" channel; unused over plain TCP.
  TlsChannel tls_channel_;

  WsFrameReader reader_;
  std::vector<uint8_t> rx_buffer_;
  size_t rx_begin_ = 0;
  size_t rx_end_ = 0;
  std::string read_error_;
  std::vector<uint8_t> send_buffer_;
  bool upgraded_ = false;
  std::atomic<bool> write_failed_{false};
  std::atomic<bool> stop_reading_{false};
  ReceiveSpin spin_;  // reader only
};

}  // namespace convtrans

#endif  // REDEZUR_TRANSPORT_WEBSOCKET_WEBSOCKET_TCP_H
