/*
 * Takes a connected descriptor through optional TLS and the HTTP upgrade, then reads and writes
 * WebSocket frames on it. The constructor runs TLS first and the handshake second, and throws when
 * either fails. Incoming data passes from ws_read through rx_buffer_ to the frame reader, which
 * pulls it with ReadSome and AppendExactly. Outgoing frames are built in the shared send_buffer_
 * and leave through SendRaw and ws_write, so senders must take turns. The two directions meet in
 * write_failed_ and stop_reading_: setting either goes with a socket shutdown that wakes the
 * reader.
 */
#include "transport/websocket/websocket_tcp.h"

#include <errno.h>

#include <algorithm>
#include <cstring>

#include "runtime/log/log_macros.h"
#include "runtime/util/text_utils.h"
#include "transport/net/connect_to.h"
#include "transport/net/exception_with_string.h"
#include "transport/net/transport_codes.h"
#include "transport/websocket/network_status_message.h"
#include "transport/websocket/ws_frame_writer.h"
#include "transport/websocket/ws_handshake.h"

namespace convtrans {

namespace {

const char kTag[] = "WebSocketTcp";
// Also the threshold from which reads skip the buffer and go straight to the destination.
constexpr size_t kRxBufferSize = 64 * 1024;
// Must equal the text that Recv throws on an orderly close, since ws_read recognises that case by
// comparing strings.
const char kPeerClosedText[] = "Socket has been closed gracefully!";

}  // namespace

// The base class gets whole seconds, so 1500 ms becomes 1 and 500 ms becomes 0, while timeout_ms_
// keeps the exact value for TLS. spin_ holds the address of stop_reading_, which the header
// therefore declares before it.
WebSocketTcp::WebSocketTcp(int fd, int timeout_ms, const WebSocketUrl& url,
                           const std::string& token, int protocol_mode,
                           const WebSocketTcpOptions& options, const void* log_id)
    : Socket(fd, timeout_ms / 1000),
      protocol_mode_(protocol_mode),
      log_id_(log_id),
      timeout_ms_(timeout_ms),
      tls_channel_(*this, kTag, log_id),
      reader_(options.limits),
      rx_buffer_(kRxBufferSize),
      spin_(options.receive_spin_us, &stop_reading_) {
  stats_.Reset();
  mask_ = true;
  tls_ = false;
  RZ_LOGI(kTag, "[%p] new WebSocketTcp(%d) timeout:%d", log_id_, protocol_mode, timeout_ms);
  // Has to come before the handshake, because ws_read and ws_write choose the TLS channel by tls_
  // and the upgrade must already travel encrypted.
  if (url.IsTls()) SetUpTls(url, options.tls);
  RZ_LOGD(kTag, "[%p] start connect to http", log_id_);
  // False means the request could not be sent or the reply not read. A reply that refuses the
  // upgrade throws from inside Handshake with a different code.
  if (!Handshake(url, token)) {
    FailConstruction(std::string(" host=") + url.host + " port=" + std::to_string(url.port) +
                         " sockfd=" + std::to_string(fd),
                     redezur::kWsHandshakeFailed);
  }
  if (tls_) {
    RZ_LOGI(kTag, "[%p] ssl get cipher: %s", log_id_, tls_channel_.CipherName());
    tls_channel_.UseMemoryBios(&spin_);
  }
  RZ_LOGD(kTag, "[%p] end connect to http", log_id_);
}

// The TLS channel works on this socket, so it is reset while the descriptor is still open. The
// receive thread must have ended before this runs.
WebSocketTcp::~WebSocketTcp() {
  RZ_LOGD(kTag, "[%p] \t\t\t\tWebSocketTcp destructor", log_id_);
  tls_channel_.Reset();
  Close();
  RZ_LOGD(kTag, "[%p] \t\t\t\tWebSocketTcp destructor done", log_id_);
}

// Does not return. The destructor is not run for an object whose constructor throws, so TLS and
// the socket are taken down here by hand. The given text goes behind whatever the failing step has
// already put into ConnectErrorText().
void WebSocketTcp::FailConstruction(const std::string& text, int code) {
  ConnectErrorText() += text;
  tls_channel_.Reset();
  Close();
  throw util::ExceptionWithString(ConnectErrorText(), code);
}

void WebSocketTcp::SetUpTls(const WebSocketUrl& url, const TlsClientConfig& tls) {
  const std::string where = std::string(" host=") + url.host + " port=" + std::to_string(url.port) +
                            " sockfd=" + std::to_string(fd());
  std::string failure;
  const int rc = tls_channel_.Connect(url.host, tls, timeout_ms_, where, &failure);
  // The channel's result code becomes the exception's code unchanged. tls_ is set only after
  // success, so nothing is routed to a channel that is not connected.
  if (rc != 0) FailConstruction(failure, rc);
  tls_ = true;
}

// Sends the upgrade request and checks the reply against the key made here. Transport failures add
// their details to ConnectErrorText() and return false, leaving the constructor to add the host
// and throw; a refusal cleans up and throws directly.
bool WebSocketTcp::Handshake(const WebSocketUrl& url, const std::string& token) {
  key_ = MakeWebSocketKey();
  key_line_ = "Sec-WebSocket-Key: " + key_;
  UpgradeRequest request = BuildUpgradeRequest(url, key_, token, protocol_mode_);
  // The log and the error text use the request's separate log_text and safe_text fields, not the
  // bytes that are sent.
  RZ_LOGI(kTag, "[%p] ws_write(%zubytes):\n%s", log_id_, request.text.size(),
          ::redezur::TextForLog(request.log_text).c_str());
  std::string error;
  int rc =
      ws_write(reinterpret_cast<const uint8_t*>(request.text.data()), request.text.size(), &error);
  // A short count is a failure too: 250 written of a 400-byte request leaves the server with half
  // a head.
  if (rc < static_cast<int>(request.text.size())) {
    RZ_LOGE(kTag, "[%p] ws_write failed %d", log_id_, rc);
    ConnectErrorText() +=
        error + " write cmd=" + request.safe_text + " write ret=" + std::to_string(rc);
    return false;
  }
  RZ_LOGD(kTag, "[%p] send http head to server", log_id_);
  UpgradeReply reply;
  // Reads through the buffered source, so bytes in rx_buffer_ that the reply does not take stay
  // there for the first ReadFrame.
  reply = ReadUpgradeReply(*this, ComputeWebSocketAccept(key_));
  if (!reply.status_line.empty())
    RZ_LOGI(kTag, "[%p] http: %s", log_id_, reply.status_line.c_str());
  if (reply.status_too_long) {
    RZ_LOGW(kTag, "[%p] ERROR: Got invalid status line connecting to: %s", log_id_, url.host);
  }
  if (reply.status_ok) {
    RZ_LOGI(kTag, "[%p] receive http status response from server", log_id_);
    for (const std::string& line : reply.header_lines) {
      RZ_LOGI(kTag, "[%p] http: %s", log_id_, line.c_str());
    }
  }
  switch (reply.status) {
    case UpgradeReplyStatus::kOk:
      RZ_LOGD(kTag, "[%p] receive http head response from server", log_id_);
      // From here on a plain-TCP receive time-out counts as a quiet connection in ws_read.
      upgraded_ = true;
      return true;
    case UpgradeReplyStatus::kBadStatus:
    case UpgradeReplyStatus::kBadAccept: {
      RZ_LOGW(
          kTag, "[%p] ERROR: Got bad status connecting to %s: %s%s", log_id_, url.host,
          reply.status_line.c_str(),
          reply.status == UpgradeReplyStatus::kBadAccept ? " (Sec-WebSocket-Accept mismatch)" : "");
      std::string text = reply.error + " host=" + url.host + " line=" + reply.status_line;
      ConnectErrorText() += text;
      // Same teardown as FailConstruction, done here to throw the refusal code instead of the
      // handshake one.
      tls_channel_.Reset();
      Close();
      throw util::ExceptionWithString(ConnectErrorText(), redezur::kWsUpgradeRefused);
    }
    case UpgradeReplyStatus::kReadFailed: break;
  }
  RZ_LOGE(kTag, "[%p] ws_read error%s", log_id_, reply.error.c_str());
  ConnectErrorText() += reply.error + read_error_;
  return false;
}

// Three paths: plain TCP after the upgrade, where 0 means a time-out without data; plain TCP
// during the handshake; and TLS, where the channel decides.
int WebSocketTcp::ws_read(uint8_t* buffer, size_t size, std::string* error) {
  int fd_now = fd();
  if (fd_now < 0) {
    *error = " ws_read sockfd invalid _sockfd=" + std::to_string(fd_now);
    RZ_LOGE(kTag, "[%p] ws_read with invalid fd", log_id_);
    return -1;
  }
  if (!tls_) {
    // Once upgraded, a receive time-out with no data is a quiet connection,
    // as over TLS; the handshake keeps the retries and their failure.
    if (upgraded_) {
      ssize_t rc = 0;
      // Tries once without blocking, then polls for a short time, and only then makes the blocking
      // call, which the receive time-out limits. Without spinning just the blocking call is made.
      if (spin_.enabled()) {
        rc = RecvOrTimeout(buffer, size, MSG_DONTWAIT);
        if (rc == 0) spin_.SpinForData(fd_now);
      }
      if (rc == 0) rc = RecvOrTimeout(buffer, size);
      if (rc > 0) spin_.NoteArrival();
      return static_cast<int>(rc);
    }
    try {
      return static_cast<int>(Recv(buffer, size));
    } catch (const util::ExceptionWithString& e) {
      // A peer that closes instead of answering: the handshake read failed.
      if (std::strcmp(e.what(), kPeerClosedText) != 0) throw;
      *error = std::string(" ") + e.what();
      return -1;
    }
  }
  const int rc = tls_channel_.Read(buffer, size, error);
  // This read result also means that the write side is broken, so sending is failed along with the
  // read.
  if (rc == TlsChannel::kAnswerNotSent) {
    FailWrites(-1);
    return -1;
  }
  return rc;
}

// Passes a time-out on as 0 so that the frame reader can go on waiting, but turns it into a
// failure once StopReading was called; otherwise a quiet socket could keep the thread from ending.
int WebSocketTcp::ReadSome(uint8_t* buffer, size_t n) {
  int rc = ReadBuffered(buffer, n);
  if (rc == 0 && stop_reading_.load(std::memory_order_relaxed)) {
    read_error_ = " reading stopped";
    return -1;
  }
  return rc;
}

// Appends exactly n bytes, or returns -1 with the vector cut back to its old size. With 10000
// bytes buffered and n = 100000, it copies the 10000, reads the remaining 90000 directly, and once
// less than 65536 is left refills rx_buffer_ and copies from there.
int WebSocketTcp::AppendExactly(std::vector<uint8_t>* out, size_t n) {
  const size_t offset = out->size();
  size_t left = n;
  while (left > 0) {
    if (rx_begin_ < rx_end_) {
      // Straight from the receive buffer: one copy, no zero-fill first.
      const size_t take = std::min(left, rx_end_ - rx_begin_);
      out->insert(out->end(), rx_buffer_.data() + rx_begin_, rx_buffer_.data() + rx_begin_ + take);
      rx_begin_ += take;
      left -= take;
      continue;
    }
    int rc;
    if (left >= rx_buffer_.size()) {
      // Large rests go straight to their place.
      const size_t at = out->size();
      // Makes room for everything still due, then trims to what arrived, so a short read, a
      // time-out or an error leaves no zero bytes behind.
      out->resize(at + left);
      rc = ReadSome(out->data() + at, left);
      out->resize(at + (rc > 0 ? static_cast<size_t>(rc) : 0));
      if (rc > 0) left -= static_cast<size_t>(rc);
    } else {
      // The buffer is empty whenever this is reached, so overwriting it from the start loses
      // nothing.
      rc = ws_read(rx_buffer_.data(), rx_buffer_.size(), &read_error_);
      if (rc > 0) {
        rx_begin_ = 0;
        rx_end_ = static_cast<size_t>(rc);
      }
    }
    // A time-out alone does not end the wait, since the rest of the frame may still come; only an
    // error or StopReading does.
    if (rc < 0 || (rc == 0 && stop_reading_.load(std::memory_order_relaxed))) {
      if (rc == 0) read_error_ = " reading stopped";
      out->resize(offset);
      return -1;
    }
  }
  return 0;
}

// Returns what is at hand, possibly less than n: with 6 bytes buffered and n = 14 it gives 6 and
// does not read more.
int WebSocketTcp::ReadBuffered(uint8_t* buffer, size_t n) {
  if (rx_begin_ < rx_end_) {
    size_t take = std::min(n, rx_end_ - rx_begin_);
    std::memcpy(buffer, rx_buffer_.data() + rx_begin_, take);
    rx_begin_ += take;
    return static_cast<int>(take);
  }
  // Large reads go straight to the caller's buffer.
  if (n >= rx_buffer_.size()) return ws_read(buffer, n, &read_error_);
  // Fills the whole buffer even for a tiny request, which saves system calls. If 2 bytes are
  // wanted and 500 arrive, 2 are copied and 498 wait for the next call. On 0 or an error the
  // indexes stay equal, meaning empty.
  int rc = ws_read(rx_buffer_.data(), rx_buffer_.size(), &read_error_);
  if (rc <= 0) return rc;
  rx_begin_ = 0;
  rx_end_ = static_cast<size_t>(rc);
  size_t take = std::min(n, rx_end_);
  std::memcpy(buffer, rx_buffer_.data(), take);
  rx_begin_ = take;
  return static_cast<int>(take);
}

// Over plain TCP this returns the full length or a failure, where a count below length means that
// part of the data has already gone out.
int WebSocketTcp::ws_write(const uint8_t* data, size_t length, std::string* error) {
  int fd_now = fd();
  if (fd_now < 0) {
    *error = " ws_write sockfd invalid _sockfd=" + std::to_string(fd_now);
    RZ_LOGE(kTag, "[%p] ws_write with invalid fd", log_id_);
    return -1;
  }
  if (!tls_) {
    // A send time-out may cut a write short; finish it so no frame is left
    // half written.
    size_t done = 0;
    while (done < length) {
      ssize_t rc = Send(data + done, length - done);
      if (rc < 0 && errno == EINTR) continue;
      if (rc <= 0) {
        *error = " send error errno=" + std::to_string(errno);
        // Reports the bytes already sent in preference to the error: 600 of 1000 sent before a
        // time-out returns 600, which callers detect by comparing with the length.
        return done > 0 ? static_cast<int>(done) : static_cast<int>(rc);
      }
      done += static_cast<size_t>(rc);
    }
    return static_cast<int>(done);
  }
  return tls_channel_.Write(data, length, error);
}

int WebSocketTcp::SendRaw(const uint8_t* data, size_t length) {
  if (fd() < 0) {
    RZ_LOGE(kTag, "[%p] ws_write with invalid fd", log_id_);
    return -1;
  }
  std::string error;
  int rc = ws_write(data, length, &error);
  if (rc < 0) RZ_LOGW(kTag, "[%p] WebSocketTcp send nRet %d", log_id_, rc);
  return rc;
}

// Callers must hold one common lock, because send_buffer_ is reused by each frame.
int WebSocketTcp::SendFrame(int opcode, const uint8_t* payload, size_t length, FrameFragment kind) {
  uint8_t key[4];
  NextMaskingKey(key);
  BuildMaskedFrame(opcode, kind, payload, length, key, &send_buffer_);
  // Header and masking key together. A 5-byte payload makes an 11-byte frame, so this is 6 and a
  // full write returns 11 - 6 = 5; an empty ping returns 0.
  const int header_size = static_cast<int>(send_buffer_.size() - length);
  if (write_failed_.load(std::memory_order_relaxed)) {
    RZ_LOGW(kTag, "[%p] WebSocketTcp send after a failed frame write", log_id_);
    return -1;
  }
  int rc = SendRaw(send_buffer_.data(), send_buffer_.size());
  if (rc < static_cast<int>(send_buffer_.size())) {
    FailWrites(rc);
    // A partial count is positive and would pass for payload bytes sent, so it becomes -1.
    return rc <= 0 ? rc : -1;
  }
  return rc - header_size;
}

void WebSocketTcp::FailWrites(int rc) {
  // The peer's view of the stream is broken (a frame is half written, or a
  // TLS write must be repeated): no later frame may follow. Shutting the
  // socket down makes the reader fail, which reports the failure.
  if (write_failed_.exchange(true)) return;
  if (fd() < 0) return;
  RZ_LOGE(kTag, "[%p] frame write failed (%d), the connection is closed", log_id_, rc);
  Shutdown();
}

void WebSocketTcp::StopReading() {
  // Set before the shutdown, so that the reader it wakes finds the flag and ends without logging
  // an error.
  stop_reading_ = true;
  Shutdown();
}

int WebSocketTcp::Ping() {
  if (fd() < 0) {
    RZ_LOGE(kTag, "[%p] ws_write with invalid fd", log_id_);
    return -1;
  }
  return SendFrame(kWsOpPing, nullptr, 0, kFrameWhole);
}

void WebSocketTcp::SetHandler(HandleBaseOneParamWithReturnVoid<util::WebsocketFrame>* handler,
                              const void* log_id) {
  handler_ = handler;
  // Detaching with a null identifier keeps the old one, so later log lines can still be matched to
  // the connection.
  if (log_id != nullptr) {
    log_id_ = log_id;
    tls_channel_.set_log_id(log_id);
  }
}

// Pongs are dealt with here, while a ping is only logged and left to the caller to answer through
// *event. *event is written on failure too.
int WebSocketTcp::ReadFrame(std::vector<uint8_t>* frame, WsFrameHeader* header,
                            util::WebsocketFrame* message, WsFrameEvent* event) {
  WsFrameEvent ev = WsFrameEvent::kNone;
  int rc = reader_.ReadFrame(*this, frame, header, message, &ev);
  if (event != nullptr) *event = ev;
  if (rc != 0) {
    // The owner asked for this end, so it is not logged as an error.
    if (stop_reading_.load(std::memory_order_relaxed)) return -1;  // a deliberate close
    if (reader_.last_failure_was_protocol_error()) {
      RZ_LOGE(kTag, "[%p] protocol error from peer: %s", log_id_, reader_.error().c_str());
    } else {
      RZ_LOGE(kTag, "[%p] %s%s", log_id_, reader_.error().c_str(), read_error_.c_str());
    }
    return -1;
  }
  if (ev == WsFrameEvent::kPing) {
    RZ_LOGV(kTag, "[%p] recv ping", log_id_);
  } else if (ev == WsFrameEvent::kPong) {
    HandlePong();
  }
  return 0;
}

// Turns a pong into a latency report for the handler. The pointer is loaded once, so a
// SetHandler(null) between the test and the call cannot make it null here; the handler object
// itself must stay alive until Handle returns. Without a handler the pong is not recorded.
void WebSocketTcp::HandlePong() {
  HandleBaseOneParamWithReturnVoid<util::WebsocketFrame>* handler = handler_.load();
  if (handler == nullptr) return;
  stats_.SetPongReceived(LatencyStats::NowMs());
  uint64_t latency = stats_.TakeAverageLatency();
  RZ_LOGV(kTag, "[%p] recv pong network latency: %llums", log_id_,
          static_cast<unsigned long long>(latency));
  // No average to report, so no message is sent.
  if (latency == 0) return;
  std::string text = BuildNetworkStatusMessage(protocol_mode_, latency);
  util::WebsocketFrame status;
  status.type = util::WebsocketFrame::kText;
  status.data.assign(text.begin(), text.end());
  // The message is a local, so the handler must copy what it wants to keep.
  handler->Handle(&status);
}

}  // namespace convtrans
