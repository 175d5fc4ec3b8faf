#include "transport/websocket/websocket_tcp.h"

#include <arpa/inet.h>
#include <errno.h>
#include <openssl/err.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <sched.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <time.h>

#include <algorithm>
#include <cstring>

#include "runtime/log/log_macros.h"
#include "runtime/util/text_utils.h"
#include "transport/net/connect_to.h"
#include "transport/net/exception_with_string.h"
#include "transport/net/nosigpipe_bio.h"
#include "transport/net/receive_spin.h"
#include "transport/net/transport_codes.h"
#include "transport/websocket/network_status_message.h"
#include "transport/websocket/ws_frame_writer.h"
#include "transport/websocket/ws_handshake.h"

namespace convtrans {

namespace {

const char kTag[] = "WebSocketTcp";
constexpr size_t kRxBufferSize = 64 * 1024;
constexpr int kDefaultIoTimeoutMs = 12000;
constexpr int kTlsWriteRetries = 3;
const char kPeerClosedText[] = "Socket has been closed gracefully!";

bool IsIpLiteral(const char* host) {
  unsigned char buf[16];
  return inet_pton(AF_INET, host, buf) == 1 || inet_pton(AF_INET6, host, buf) == 1;
}

// Waits for the descriptor; 1 ready (or hung up), 0 time-out, -1 error.
int WaitFd(int fd, short events, int timeout_ms) {
  struct pollfd pfd = {fd, events, 0};
  while (true) {
    int rc = poll(&pfd, 1, timeout_ms);
    if (rc < 0 && errno == EINTR) continue;
    return rc < 0 ? -1 : (rc == 0 ? 0 : 1);
  }
}

}  // namespace

WebSocketTcp::WebSocketTcp(int fd, int timeout_ms, const WebSocketUrl& url,
                           const std::string& token, int mode, const WebSocketTcpOptions& options,
                           const void* log_id)
    : Socket(fd, timeout_ms / 1000),
      mode_(mode),
      log_id_(log_id),
      timeout_ms_(timeout_ms),
      receive_spin_ns_(static_cast<int64_t>(EffectiveReceiveSpinUs(options.receive_spin_us)) *
                       1000),
      reader_(options.limits),
      rx_buffer_(kRxBufferSize) {
  stats_.Reset();
  mask_ = true;
  tls_ = false;
  RZ_LOGI(kTag, "[%p] new WebSocketTcp(%d) timeout:%d", log_id_, mode, timeout_ms);
  // TLS writes wait for the socket themselves, bounded like a plain send.
  send_timeout_ms_ = timeout_ms_ > 0 ? timeout_ms_ : kDefaultIoTimeoutMs;
  struct timeval tv = {};
  socklen_t len = sizeof(tv);
  if (fd >= 0 && getsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, &len) == 0 &&
      (tv.tv_sec > 0 || tv.tv_usec > 0)) {
    send_timeout_ms_ = static_cast<int>(tv.tv_sec * 1000 + tv.tv_usec / 1000);
  }
  if (url.IsTls()) SetUpTls(url, options.tls);
  RZ_LOGD(kTag, "[%p] start connect to http", log_id_);
  if (!Handshake(url, token)) {
    FailConstruction(std::string(" host=") + url.host + " port=" + std::to_string(url.port) +
                         " sockfd=" + std::to_string(fd),
                     redezur::kWsHandshakeFailed);
  }
  if (tls_) {
    RZ_LOGI(kTag, "[%p] ssl get cipher: %s", log_id_,
            SSL_CIPHER_get_name(SSL_get_current_cipher(ssl_.get())));
    UseMemoryBios();
  }
  RZ_LOGD(kTag, "[%p] end connect to http", log_id_);
}

WebSocketTcp::~WebSocketTcp() {
  RZ_LOGD(kTag, "[%p] \t\t\t\tWebSocketTcp destructor", log_id_);
  {
    std::lock_guard<std::mutex> lock(ssl_mutex_);
    ssl_.reset();
    ssl_ctx_.reset();
  }
  Close();
  RZ_LOGD(kTag, "[%p] \t\t\t\tWebSocketTcp destructor done", log_id_);
}

void WebSocketTcp::FailConstruction(const std::string& text, int code) {
  ConnectErrorText() += text;
  ssl_.reset();
  ssl_ctx_.reset();
  Close();
  throw util::ExceptionWithString(ConnectErrorText(), code);
}

void WebSocketTcp::SetUpTls(const WebSocketUrl& url, const TlsClientConfig& tls) {
  const std::string where = std::string(" host=") + url.host + " port=" + std::to_string(url.port) +
                            " sockfd=" + std::to_string(fd());
  RZ_LOGD(kTag, "[%p] new openssl", log_id_);
  OPENSSL_init_ssl(OPENSSL_INIT_LOAD_SSL_STRINGS | OPENSSL_INIT_LOAD_CRYPTO_STRINGS, nullptr);
  std::string ctx_error;
  ssl_ctx_ = SharedTlsClientContext(tls, &ctx_error);
  if (!ssl_ctx_) {
    RZ_LOGE(kTag, "[%p] %s", log_id_, ctx_error.c_str());
    FailConstruction("SSL_CTX_new fail" + where + " errno=" + std::to_string(ERR_peek_last_error()),
                     redezur::kWsTlsSetupFailed);
  }
  // The shared context was made with automatic retry and without
  // compression; it is only read here.
  long mode = SSL_CTX_get_mode(ssl_ctx_.get());
  RZ_LOGD(kTag, "[%p] ssl ctx mode %ld", log_id_, mode);
  RZ_LOGI(kTag, "OpenSSL version: %s", OpenSSL_version(OPENSSL_VERSION));
  if (redezur::logsdk::Log::IsLoggable(redezur::logsdk::Log::kDebug)) {
    STACK_OF(SSL_CIPHER)* ciphers = SSL_CTX_get_ciphers(ssl_ctx_.get());
    if (ciphers == nullptr) {
      RZ_LOGD(kTag, "[%p] Failed to get cipher list.", log_id_);
    } else {
      RZ_LOGD(kTag, "[%p] Supported cipher suites:", log_id_);
      for (int i = 0; i < sk_SSL_CIPHER_num(ciphers); ++i) {
        const SSL_CIPHER* c = sk_SSL_CIPHER_value(ciphers, i);
        RZ_LOGD(kTag, "  %d : %s - %s", i + 1, SSL_CIPHER_get_name(c), SSL_CIPHER_get_version(c));
      }
    }
  }
  ssl_.reset(SSL_new(ssl_ctx_.get()));
  if (!ssl_) {
    FailConstruction("SSL_new fail" + where + " errno=" + std::to_string(ERR_peek_last_error()),
                     redezur::kWsTlsSetupFailed);
  }
  bool host_ok;
  if (IsIpLiteral(url.host)) {
    // An address target: no SNI (names only), the certificate must carry
    // the address.
    host_ok = X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl_.get()), url.host) == 1;
  } else {
    host_ok = ConfigureTlsClientSession(ssl_.get(), url.host);
  }
  if (!host_ok) {
    RZ_LOGE(kTag, "[%p] Error setting SNI host name", log_id_);
    FailConstruction("SSL host name set-up fail" + where, redezur::kWsTlsSetupFailed);
  }
  RZ_LOGD(kTag, "[%p] Set SNI %s success", log_id_, url.host);
  BIO* bio = NewNoSigpipeSocketBio(fd());
  if (bio == nullptr) FailConstruction("SSL socket BIO fail" + where, redezur::kWsTlsSetupFailed);
  SSL_set_bio(ssl_.get(), bio, bio);
  // One recv for as many records as have arrived, instead of one for each
  // record's header and one for its body.
  SSL_set_read_ahead(ssl_.get(), 1);

  RZ_LOGD(kTag, "[%p] start ssl connect", log_id_);
  RZ_LOGD(kTag, "[%p] SSL_connect ...", log_id_);
  const int wait_ms = timeout_ms_ > 0 ? timeout_ms_ : kDefaultIoTimeoutMs;
  int ret;
  int err;
  int sys_errno;
  while (true) {
    ERR_clear_error();
    errno = 0;
    ret = SSL_connect(ssl_.get());
    err = ret == 1 ? SSL_ERROR_NONE : SSL_get_error(ssl_.get(), ret);
    sys_errno = errno;
    if (ret == 1) break;
    // The BIO never blocks: wait here, bounded, for the peer's next bytes.
    short events =
        err == SSL_ERROR_WANT_READ ? POLLIN : (err == SSL_ERROR_WANT_WRITE ? POLLOUT : 0);
    if (events == 0 || WaitFd(fd(), events, wait_ms) != 1) break;
  }
  if (ret != 1) {
    RZ_LOGE(kTag, "[%p] SSL_connect failed.ret=%d", log_id_, ret);
    std::string text = "ssl connect failed" + where + " err_code=" + std::to_string(err);
    long verify = SSL_get_verify_result(ssl_.get());
    if (verify != X509_V_OK) {
      text += std::string(" verify=") + X509_verify_cert_error_string(verify);
    }
    unsigned long queued = ERR_get_error();
    if (queued != 0) {
      char buf[256];
      ERR_error_string_n(queued, buf, sizeof(buf));
      text += std::string(" err_mesg=OpenSSL error: ") + buf;
    } else if (err == SSL_ERROR_SYSCALL || err == SSL_ERROR_WANT_READ ||
               err == SSL_ERROR_WANT_WRITE) {
      text += std::string(" err_mesg=I/O error: ") +
              (sys_errno != 0 ? strerror(sys_errno) : "timed out or closed");
    }
    FailConstruction(text, redezur::kWsTlsHandshakeFailed);
  }
  RZ_LOGD(kTag, "[%p] SSL_connect done.ret=%d", log_id_, ret);
  tls_ = true;
}

bool WebSocketTcp::Handshake(const WebSocketUrl& url, const std::string& token) {
  key_ = MakeWebSocketKey();
  key_line_ = "Sec-WebSocket-Key: " + key_;
  UpgradeRequest request = BuildUpgradeRequest(url, key_, token, mode_);
  RZ_LOGI(kTag, "[%p] ws_write(%zubytes):\n%s", log_id_, request.text.size(),
          ::redezur::TextForLog(request.log_text).c_str());
  std::string error;
  int rc =
      ws_write(reinterpret_cast<const uint8_t*>(request.text.data()), request.text.size(), &error);
  if (rc < static_cast<int>(request.text.size())) {
    RZ_LOGE(kTag, "[%p] ws_write failed %d", log_id_, rc);
    ConnectErrorText() +=
        error + " write cmd=" + request.safe_text + " write ret=" + std::to_string(rc);
    return false;
  }
  RZ_LOGD(kTag, "[%p] send http head to server", log_id_);
  UpgradeReply reply;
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
      ssl_.reset();
      ssl_ctx_.reset();
      Close();
      throw util::ExceptionWithString(ConnectErrorText(), redezur::kWsUpgradeRefused);
    }
    case UpgradeReplyStatus::kReadFailed: break;
  }
  RZ_LOGE(kTag, "[%p] ws_read error%s", log_id_, reply.error.c_str());
  ConnectErrorText() += reply.error + read_error_;
  return false;
}

bool WebSocketTcp::IsRetryable(int result, int ssl_error, int sys_errno) {
  if (result > 0) return false;
  return ssl_error == SSL_ERROR_WANT_READ || ssl_error == SSL_ERROR_WANT_WRITE ||
         sys_errno == EINTR || (ssl_error == SSL_ERROR_SYSCALL && sys_errno == EAGAIN);
}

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
      if (receive_spin_ns_ > 0) {
        rc = RecvOrTimeout(buffer, size, MSG_DONTWAIT);
        if (rc == 0) SpinForData(fd_now);
      }
      if (rc == 0) rc = RecvOrTimeout(buffer, size);
      if (rc > 0) NoteArrival();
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
  if (memory_bios_) return TlsReadMemory(buffer, size, error);
  const int wait_ms = timeout_ms_ > 0 ? timeout_ms_ : kDefaultIoTimeoutMs;
  while (true) {
    int ret;
    int err;
    int sys_errno;
    {
      std::lock_guard<std::mutex> lock(ssl_mutex_);
      if (!ssl_) return -1;
      ERR_clear_error();
      errno = 0;
      ret = SSL_read(ssl_.get(), buffer, static_cast<int>(size));
      err = ret > 0 ? SSL_ERROR_NONE : SSL_get_error(ssl_.get(), ret);
      sys_errno = errno;
      // Records already read ahead are decrypted in the same hold of the
      // lock rather than one lock round per record.
      while (ret > 0 && static_cast<size_t>(ret) < size && SSL_has_pending(ssl_.get()) == 1) {
        int more = SSL_read(ssl_.get(), buffer + ret, static_cast<int>(size) - ret);
        if (more <= 0) break;
        ret += more;
      }
    }
    if (ret > 0) return ret;
    if (IsRetryable(ret, err, sys_errno)) {
      // Wait outside the lock so writers are never held up by an idle read.
      short events = err == SSL_ERROR_WANT_WRITE ? POLLOUT : POLLIN;
      if (events == POLLIN && upgraded_ && SpinForData(fd_now)) continue;
      int w = WaitFd(fd_now, events, wait_ms);
      if (w == 0) {
        RZ_LOGV(kTag, "[%p] No error(%d) with ssl_read ...", log_id_, err);
        return 0;
      }
      if (w > 0) continue;
    }
    *error = " SSL_read error errcode=" + std::to_string(err);
    if (err == SSL_ERROR_SYSCALL && sys_errno != 0)
      *error += std::string(" ") + strerror(sys_errno);
    return -1;
  }
}

void WebSocketTcp::NoteArrival() {
  if (receive_spin_ns_ <= 0) return;
  const int64_t now = SpinClockNs();
  arrival_gap_ns_ = now - last_arrival_ns_;
  last_arrival_ns_ = now;
}

bool WebSocketTcp::SpinForData(int fd) {
  // Only while data comes faster than the spin lasts: a sparse stream (one
  // message per round trip, audio every 20 ms) would pay the spin's CPU and
  // get nothing for it.
  if (receive_spin_ns_ <= 0 || arrival_gap_ns_ >= receive_spin_ns_) return false;
  const int64_t until = SpinClockNs() + receive_spin_ns_;
  do {
    if (WaitFd(fd, POLLIN, 0) != 0) return true;
    // Let a thread waiting for this CPU (the peer, the consumer) run.
    sched_yield();
  } while (SpinClockNs() < until && !stop_reading_.load(std::memory_order_relaxed));
  return false;
}

int WebSocketTcp::ReadSome(uint8_t* buffer, size_t n) {
  int rc = ReadBuffered(buffer, n);
  if (rc == 0 && stop_reading_.load(std::memory_order_relaxed)) {
    read_error_ = " reading stopped";
    return -1;
  }
  return rc;
}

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
      out->resize(at + left);
      rc = ReadSome(out->data() + at, left);
      out->resize(at + (rc > 0 ? static_cast<size_t>(rc) : 0));
      if (rc > 0) left -= static_cast<size_t>(rc);
    } else {
      rc = ws_read(rx_buffer_.data(), rx_buffer_.size(), &read_error_);
      if (rc > 0) {
        rx_begin_ = 0;
        rx_end_ = static_cast<size_t>(rc);
      }
    }
    if (rc < 0 || (rc == 0 && stop_reading_.load(std::memory_order_relaxed))) {
      if (rc == 0) read_error_ = " reading stopped";
      out->resize(offset);
      return -1;
    }
  }
  return 0;
}

int WebSocketTcp::ReadBuffered(uint8_t* buffer, size_t n) {
  if (rx_begin_ < rx_end_) {
    size_t take = std::min(n, rx_end_ - rx_begin_);
    std::memcpy(buffer, rx_buffer_.data() + rx_begin_, take);
    rx_begin_ += take;
    return static_cast<int>(take);
  }
  // Large reads go straight to the caller's buffer.
  if (n >= rx_buffer_.size()) return ws_read(buffer, n, &read_error_);
  int rc = ws_read(rx_buffer_.data(), rx_buffer_.size(), &read_error_);
  if (rc <= 0) return rc;
  rx_begin_ = 0;
  rx_end_ = static_cast<size_t>(rc);
  size_t take = std::min(n, rx_end_);
  std::memcpy(buffer, rx_buffer_.data(), take);
  rx_begin_ = take;
  return static_cast<int>(take);
}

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
        return done > 0 ? static_cast<int>(done) : static_cast<int>(rc);
      }
      done += static_cast<size_t>(rc);
    }
    return static_cast<int>(done);
  }
  if (memory_bios_) return TlsWriteMemory(data, length, error);
  const int send_timeout_ms = send_timeout_ms_;
  int retries = 0;
  while (true) {
    int ret;
    int err;
    int sys_errno;
    {
      std::lock_guard<std::mutex> lock(ssl_mutex_);
      if (!ssl_) return -1;
      ERR_clear_error();
      errno = 0;
      ret = SSL_write(ssl_.get(), data, static_cast<int>(length));
      err = ret > 0 ? SSL_ERROR_NONE : SSL_get_error(ssl_.get(), ret);
      sys_errno = errno;
    }
    if (ret > 0) return ret;
    if (err == SSL_ERROR_WANT_WRITE || err == SSL_ERROR_WANT_READ) {
      // The same buffer is offered again once the socket can take more.
      short events = err == SSL_ERROR_WANT_WRITE ? POLLOUT : POLLIN;
      if (WaitFd(fd_now, events, send_timeout_ms) == 1) continue;
      RZ_LOGE(kTag, "[%p] ssl write with %d", log_id_, err);
      *error = " SSL_write error errcode=" + std::to_string(err) + " (send time-out)";
      return -1;
    }
    if (sys_errno == EINTR && retries < kTlsWriteRetries) {
      ++retries;
      continue;
    }
    RZ_LOGE(kTag, "[%p] ssl write with %d", log_id_, err);
    *error = " SSL_write error errcode=" + std::to_string(err);
    RZ_LOGE(kTag, "[%p] ssl write failed !!!! %d", log_id_, ret);
    return ret;
  }
}

void WebSocketTcp::UseMemoryBios() {
  std::lock_guard<std::mutex> lock(ssl_mutex_);
  BIO* rbio = BIO_new(BIO_s_mem());
  BIO* wbio = BIO_new(BIO_s_mem());
  if (rbio == nullptr || wbio == nullptr) {
    // Stay on the socket BIO: slower, but the connection works.
    BIO_free(rbio);
    BIO_free(wbio);
    RZ_LOGW(kTag, "[%p] TLS memory BIOs unavailable, reads and writes share the socket BIO",
            log_id_);
    return;
  }
  // An empty BIO is "try again", not end of stream.
  BIO_set_mem_eof_return(rbio, -1);
  BIO_set_mem_eof_return(wbio, -1);
  // Records read ahead stay inside the SSL object; the socket BIO holds
  // nothing of its own, so nothing is lost in the switch.
  SSL_set_bio(ssl_.get(), rbio, wbio);
  rbio_ = rbio;
  wbio_ = wbio;
  tls_in_.resize(kRxBufferSize);
  memory_bios_ = true;
}

void WebSocketTcp::DrainSealed(std::vector<uint8_t>* out) {
  out->clear();
  const size_t pending = BIO_ctrl_pending(wbio_);
  if (pending == 0) return;
  out->resize(pending);
  const int n = BIO_read(wbio_, out->data(), static_cast<int>(pending));
  out->resize(n > 0 ? static_cast<size_t>(n) : 0);
}

int WebSocketTcp::SendAllWire(int fd, const uint8_t* data, size_t length, std::string* error) {
  size_t done = 0;
  while (done < length) {
    ssize_t rc = send(fd, data + done, length - done, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (rc > 0) {
      done += static_cast<size_t>(rc);
      continue;
    }
    const int e = errno;
    if (rc < 0 && e == EINTR) continue;
    if (rc < 0 && (e == EAGAIN || e == EWOULDBLOCK)) {
      if (WaitFd(fd, POLLOUT, send_timeout_ms_) == 1) continue;
      RZ_LOGE(kTag, "[%p] ssl write with %d", log_id_, SSL_ERROR_WANT_WRITE);
      *error =
          " SSL_write error errcode=" + std::to_string(SSL_ERROR_WANT_WRITE) + " (send time-out)";
      return -1;
    }
    RZ_LOGE(kTag, "[%p] ssl write with %d", log_id_, SSL_ERROR_SYSCALL);
    *error = " SSL_write error errcode=" + std::to_string(SSL_ERROR_SYSCALL) + " " + strerror(e);
    return -1;
  }
  return 0;
}

int WebSocketTcp::TlsReadMemory(uint8_t* buffer, size_t size, std::string* error) {
  while (true) {
    const int fd_now = fd();
    if (fd_now < 0) {
      *error = " ws_read sockfd invalid _sockfd=" + std::to_string(fd_now);
      return -1;
    }
    int ret;
    int err;
    std::unique_lock<std::mutex> wire;
    {
      std::lock_guard<std::mutex> lock(ssl_mutex_);
      if (!ssl_) return -1;
      ERR_clear_error();
      ret = SSL_read(ssl_.get(), buffer, static_cast<int>(size));
      err = ret > 0 ? SSL_ERROR_NONE : SSL_get_error(ssl_.get(), ret);
      while (ret > 0 && static_cast<size_t>(ret) < size && SSL_has_pending(ssl_.get()) == 1) {
        int more = SSL_read(ssl_.get(), buffer + ret, static_cast<int>(size) - ret);
        if (more <= 0) break;
        ret += more;
      }
      // Reading may answer the peer (a key update): those records go out in
      // their place among the writer's.
      if (BIO_ctrl_pending(wbio_) > 0) {
        DrainSealed(&tls_rx_out_);
        wire = std::unique_lock<std::mutex>(wire_mutex_);
      }
    }
    if (wire.owns_lock()) {
      std::string send_error;
      if (SendAllWire(fd_now, tls_rx_out_.data(), tls_rx_out_.size(), &send_error) != 0) {
        RZ_LOGW(kTag, "[%p] TLS answer to the peer not sent:%s", log_id_, send_error.c_str());
        wire.unlock();
        FailWrites(-1);
        *error = send_error;
        return -1;
      }
      wire.unlock();
    }
    if (ret > 0) return ret;
    if (err != SSL_ERROR_WANT_READ) {
      *error = " SSL_read error errcode=" + std::to_string(err);
      return -1;
    }
    // The records are used up: fetch more from the socket, outside the lock.
    // One blocking recv (bounded by SO_RCVTIMEO) rather than a poll and a
    // recv; a shutdown for teardown wakes it too.
    ssize_t n = -1;
    if (receive_spin_ns_ > 0) {
      n = recv(fd_now, tls_in_.data(), tls_in_.size(), MSG_DONTWAIT);
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK) && SpinForData(fd_now)) continue;
    }
    if (n < 0) n = recv(fd_now, tls_in_.data(), tls_in_.size(), 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      RZ_LOGV(kTag, "[%p] No error(%d) with ssl_read ...", log_id_, err);
      return 0;
    }
    if (n > 0) NoteArrival();
    if (n <= 0) {
      const int e = errno;
      *error = " SSL_read error errcode=" + std::to_string(SSL_ERROR_SYSCALL) +
               (n == 0 ? std::string(" peer closed") : std::string(" ") + strerror(e));
      return -1;
    }
    std::lock_guard<std::mutex> lock(ssl_mutex_);
    if (!ssl_) return -1;
    BIO_write(rbio_, tls_in_.data(), static_cast<int>(n));
  }
}

int WebSocketTcp::TlsWriteMemory(const uint8_t* data, size_t length, std::string* error) {
  const int64_t give_up = SpinClockNs() + static_cast<int64_t>(send_timeout_ms_) * 1000000;
  std::unique_lock<std::mutex> wire;
  while (true) {
    int ret;
    int err;
    {
      std::lock_guard<std::mutex> lock(ssl_mutex_);
      if (!ssl_) return -1;
      ERR_clear_error();
      ret = SSL_write(ssl_.get(), data, static_cast<int>(length));
      err = ret > 0 ? SSL_ERROR_NONE : SSL_get_error(ssl_.get(), ret);
      if (ret > 0 || BIO_ctrl_pending(wbio_) > 0) {
        DrainSealed(&tls_out_);
        wire = std::unique_lock<std::mutex>(wire_mutex_);
      }
    }
    if (wire.owns_lock()) {
      const int fd_now = fd();
      if (fd_now < 0 || SendAllWire(fd_now, tls_out_.data(), tls_out_.size(), error) != 0) {
        if (fd_now < 0) *error = " ws_write sockfd invalid _sockfd=" + std::to_string(fd_now);
        return -1;
      }
      wire.unlock();
    }
    if (ret > 0) return ret;
    // Only a handshake the peer started can make a write wait for a read:
    // the reader feeds it; wait for that, bounded like any write.
    if (err == SSL_ERROR_WANT_READ && SpinClockNs() < give_up) {
      struct timespec pause = {0, 1000000};
      nanosleep(&pause, nullptr);
      continue;
    }
    RZ_LOGE(kTag, "[%p] ssl write with %d", log_id_, err);
    *error = " SSL_write error errcode=" + std::to_string(err);
    RZ_LOGE(kTag, "[%p] ssl write failed !!!! %d", log_id_, ret);
    return ret < 0 ? ret : -1;
  }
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

int WebSocketTcp::SendFrame(int opcode, const uint8_t* payload, size_t length, FrameFragment kind) {
  uint8_t key[4];
  NextMaskingKey(key);
  BuildMaskedFrame(opcode, kind, payload, length, key, &send_buffer_);
  const int header_size = static_cast<int>(send_buffer_.size() - length);
  if (write_failed_.load(std::memory_order_relaxed)) {
    RZ_LOGW(kTag, "[%p] WebSocketTcp send after a failed frame write", log_id_);
    return -1;
  }
  int rc = SendRaw(send_buffer_.data(), send_buffer_.size());
  if (rc < static_cast<int>(send_buffer_.size())) {
    FailWrites(rc);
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
  if (log_id != nullptr) log_id_ = log_id;
}

int WebSocketTcp::ReadFrame(std::vector<uint8_t>* frame, WsFrameHeader* header,
                            util::WebsocketFrame* message, WsFrameEvent* event) {
  WsFrameEvent ev = WsFrameEvent::kNone;
  int rc = reader_.ReadFrame(*this, frame, header, message, &ev);
  if (event != nullptr) *event = ev;
  if (rc != 0) {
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

void WebSocketTcp::HandlePong() {
  HandleBaseOneParamWithReturnVoid<util::WebsocketFrame>* handler = handler_.load();
  if (handler == nullptr) return;
  stats_.SetPongReceived(LatencyStats::NowMs());
  uint64_t latency = stats_.TakeAverageLatency();
  RZ_LOGV(kTag, "[%p] recv pong network latency: %llums", log_id_,
          static_cast<unsigned long long>(latency));
  if (latency == 0) return;
  std::string text = BuildNetworkStatusMessage(mode_, latency);
  util::WebsocketFrame status;
  status.type = util::WebsocketFrame::kText;
  status.data.assign(text.begin(), text.end());
  handler->Handle(&status);
}

}  // namespace convtrans
