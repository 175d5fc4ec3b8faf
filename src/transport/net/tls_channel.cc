#include "transport/net/tls_channel.h"

#include <arpa/inet.h>
#include <errno.h>
#include <openssl/err.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <time.h>

#include <cstring>

#include "runtime/log/log_macros.h"
#include "transport/net/fd_wait.h"
#include "transport/net/nosigpipe_bio.h"
#include "transport/net/transport_codes.h"

namespace convtrans {

namespace {

constexpr size_t kCipherBufferSize = 64 * 1024;
constexpr int kDefaultIoTimeoutMs = 12000;
constexpr int kTlsWriteRetries = 3;

bool IsIpLiteral(const char* host) {
  unsigned char buf[16];
  return inet_pton(AF_INET, host, buf) == 1 || inet_pton(AF_INET6, host, buf) == 1;
}

std::string ReadErrorText(int err, int sys_errno) {
  std::string text = " SSL_read error errcode=" + std::to_string(err);
  if (err == SSL_ERROR_SYSCALL && sys_errno != 0) text += std::string(" ") + strerror(sys_errno);
  return text;
}

}  // namespace

struct TlsChannel::Step {
  bool closed = false;  // the session was already freed
  int ret = 0;
  int err = SSL_ERROR_NONE;
  int sys_errno = 0;
  std::unique_lock<std::mutex> wire;  // held while sealed records wait to be sent
};

TlsChannel::TlsChannel(const Socket& socket, const char* log_tag, const void* log_id)
    : socket_(socket), tag_(log_tag), log_id_(log_id) {}

TlsChannel::~TlsChannel() { Reset(); }

void TlsChannel::Reset() {
  std::lock_guard<std::mutex> lock(ssl_mutex_);
  ssl_.reset();
  ssl_ctx_.reset();
}

int TlsChannel::ConnectFailure(const std::string& text, int code, std::string* failure) {
  *failure = text;
  Reset();
  return code;
}

int TlsChannel::Connect(const char* host, const TlsClientConfig& config, int timeout_ms,
                        const std::string& where, std::string* failure) {
  const int fd = socket_.fd();
  wait_ms_ = timeout_ms > 0 ? timeout_ms : kDefaultIoTimeoutMs;
  // Writes wait for the socket themselves, bounded like a plain send.
  send_timeout_ms_ = wait_ms_;
  struct timeval tv = {};
  socklen_t len = sizeof(tv);
  if (fd >= 0 && getsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, &len) == 0 &&
      (tv.tv_sec > 0 || tv.tv_usec > 0)) {
    send_timeout_ms_ = static_cast<int>(tv.tv_sec * 1000 + tv.tv_usec / 1000);
  }
  RZ_LOGD(tag_, "[%p] new openssl", log_id_);
  OPENSSL_init_ssl(OPENSSL_INIT_LOAD_SSL_STRINGS | OPENSSL_INIT_LOAD_CRYPTO_STRINGS, nullptr);
  std::string ctx_error;
  ssl_ctx_ = SharedTlsClientContext(config, &ctx_error);
  if (!ssl_ctx_) {
    RZ_LOGE(tag_, "[%p] %s", log_id_, ctx_error.c_str());
    return ConnectFailure(
        "SSL_CTX_new fail" + where + " errno=" + std::to_string(ERR_peek_last_error()),
        redezur::kWsTlsSetupFailed, failure);
  }
  // The shared context was made with automatic retry and without
  // compression; it is only read here.
  long mode = SSL_CTX_get_mode(ssl_ctx_.get());
  RZ_LOGD(tag_, "[%p] ssl ctx mode %ld", log_id_, mode);
  RZ_LOGI(tag_, "OpenSSL version: %s", OpenSSL_version(OPENSSL_VERSION));
  if (redezur::logsdk::Log::IsLoggable(redezur::logsdk::Log::kDebug)) {
    STACK_OF(SSL_CIPHER)* ciphers = SSL_CTX_get_ciphers(ssl_ctx_.get());
    if (ciphers == nullptr) {
      RZ_LOGD(tag_, "[%p] Failed to get cipher list.", log_id_);
    } else {
      RZ_LOGD(tag_, "[%p] Supported cipher suites:", log_id_);
      for (int i = 0; i < sk_SSL_CIPHER_num(ciphers); ++i) {
        const SSL_CIPHER* c = sk_SSL_CIPHER_value(ciphers, i);
        RZ_LOGD(tag_, "  %d : %s - %s", i + 1, SSL_CIPHER_get_name(c), SSL_CIPHER_get_version(c));
      }
    }
  }
  ssl_.reset(SSL_new(ssl_ctx_.get()));
  if (!ssl_) {
    return ConnectFailure(
        "SSL_new fail" + where + " errno=" + std::to_string(ERR_peek_last_error()),
        redezur::kWsTlsSetupFailed, failure);
  }
  bool host_ok;
  if (IsIpLiteral(host)) {
    // An address target: no SNI (names only), the certificate must carry
    // the address.
    host_ok = X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl_.get()), host) == 1;
  } else {
    host_ok = ConfigureTlsClientSession(ssl_.get(), host);
  }
  if (!host_ok) {
    RZ_LOGE(tag_, "[%p] Error setting SNI host name", log_id_);
    return ConnectFailure("SSL host name set-up fail" + where, redezur::kWsTlsSetupFailed, failure);
  }
  RZ_LOGD(tag_, "[%p] Set SNI %s success", log_id_, host);
  BIO* bio = NewNoSigpipeSocketBio(fd);
  if (bio == nullptr) {
    return ConnectFailure("SSL socket BIO fail" + where, redezur::kWsTlsSetupFailed, failure);
  }
  SSL_set_bio(ssl_.get(), bio, bio);
  // One recv for as many records as have arrived, instead of one for each
  // record's header and one for its body.
  SSL_set_read_ahead(ssl_.get(), 1);

  RZ_LOGD(tag_, "[%p] start ssl connect", log_id_);
  RZ_LOGD(tag_, "[%p] SSL_connect ...", log_id_);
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
    if (events == 0 || WaitFd(fd, events, wait_ms_) != 1) break;
  }
  if (ret != 1) {
    RZ_LOGE(tag_, "[%p] SSL_connect failed.ret=%d", log_id_, ret);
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
    return ConnectFailure(text, redezur::kWsTlsHandshakeFailed, failure);
  }
  RZ_LOGD(tag_, "[%p] SSL_connect done.ret=%d", log_id_, ret);
  return 0;
}

const char* TlsChannel::CipherName() {
  std::lock_guard<std::mutex> lock(ssl_mutex_);
  return ssl_ ? SSL_CIPHER_get_name(SSL_get_current_cipher(ssl_.get())) : "(none)";
}

void TlsChannel::UseMemoryBios(ReceiveSpin* spin) {
  std::lock_guard<std::mutex> lock(ssl_mutex_);
  spin_ = spin;
  if (!ssl_) return;
  BIO* rbio = BIO_new(BIO_s_mem());
  BIO* wbio = BIO_new(BIO_s_mem());
  if (rbio == nullptr || wbio == nullptr) {
    // Stay on the socket BIO: slower, but the connection works.
    BIO_free(rbio);
    BIO_free(wbio);
    RZ_LOGW(tag_, "[%p] TLS memory BIOs unavailable, reads and writes share the socket BIO",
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
  tls_in_.resize(kCipherBufferSize);
  memory_bios_ = true;
}

bool TlsChannel::IsRetryable(int result, int ssl_error, int sys_errno) {
  if (result > 0) return false;
  return ssl_error == SSL_ERROR_WANT_READ || ssl_error == SSL_ERROR_WANT_WRITE ||
         sys_errno == EINTR || (ssl_error == SSL_ERROR_SYSCALL && sys_errno == EAGAIN);
}

TlsChannel::Step TlsChannel::Run(bool write, void* data, size_t length,
                                 std::vector<uint8_t>* sealed) {
  Step step;
  std::lock_guard<std::mutex> lock(ssl_mutex_);
  if (!ssl_) {
    step.closed = true;
    return step;
  }
  SSL* ssl = ssl_.get();
  ERR_clear_error();
  errno = 0;
  step.ret = write ? SSL_write(ssl, data, static_cast<int>(length))
                   : SSL_read(ssl, data, static_cast<int>(length));
  step.err = step.ret > 0 ? SSL_ERROR_NONE : SSL_get_error(ssl, step.ret);
  step.sys_errno = errno;
  if (!write) {
    // Records already read ahead are decrypted in the same hold of the
    // lock rather than one lock round per record.
    uint8_t* buffer = static_cast<uint8_t*>(data);
    while (step.ret > 0 && static_cast<size_t>(step.ret) < length && SSL_has_pending(ssl) == 1) {
      int more = SSL_read(ssl, buffer + step.ret, static_cast<int>(length) - step.ret);
      if (more <= 0) break;
      step.ret += more;
    }
  }
  // A read may answer the peer too (a key update): whatever was sealed goes
  // out in its place among the writer's records.
  if (memory_bios_ && BIO_ctrl_pending(wbio_) > 0) {
    DrainSealed(sealed);
    step.wire = std::unique_lock<std::mutex>(wire_mutex_);
  }
  return step;
}

void TlsChannel::DrainSealed(std::vector<uint8_t>* out) {
  out->clear();
  const size_t pending = BIO_ctrl_pending(wbio_);
  if (pending == 0) return;
  out->resize(pending);
  const int n = BIO_read(wbio_, out->data(), static_cast<int>(pending));
  out->resize(n > 0 ? static_cast<size_t>(n) : 0);
}

int TlsChannel::SendSealed(Step* step, const std::vector<uint8_t>& sealed, std::string* error) {
  if (!step->wire.owns_lock()) return 0;
  const int fd = socket_.fd();
  if (fd < 0) {
    *error = " ws_write sockfd invalid _sockfd=" + std::to_string(fd);
    return -1;
  }
  const int rc = SendAllWire(fd, sealed.data(), sealed.size(), error);
  step->wire.unlock();
  return rc;
}

int TlsChannel::SendAllWire(int fd, const uint8_t* data, size_t length, std::string* error) {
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
      RZ_LOGE(tag_, "[%p] ssl write with %d", log_id_, SSL_ERROR_WANT_WRITE);
      *error =
          " SSL_write error errcode=" + std::to_string(SSL_ERROR_WANT_WRITE) + " (send time-out)";
      return -1;
    }
    RZ_LOGE(tag_, "[%p] ssl write with %d", log_id_, SSL_ERROR_SYSCALL);
    *error = " SSL_write error errcode=" + std::to_string(SSL_ERROR_SYSCALL) + " " + strerror(e);
    return -1;
  }
  return 0;
}

int TlsChannel::Read(uint8_t* buffer, size_t size, std::string* error) {
  while (true) {
    const int fd = socket_.fd();
    if (fd < 0) {
      *error = " ws_read sockfd invalid _sockfd=" + std::to_string(fd);
      return -1;
    }
    Step step = Run(false, buffer, size, &tls_rx_out_);
    if (step.closed) return -1;
    if (SendSealed(&step, tls_rx_out_, error) != 0) {
      RZ_LOGW(tag_, "[%p] TLS answer to the peer not sent:%s", log_id_, error->c_str());
      return kAnswerNotSent;
    }
    if (step.ret > 0) return step.ret;
    const int next = memory_bios_ ? FetchRecords(fd, step, error) : AwaitReadable(fd, step, error);
    if (next <= 0) return next;
  }
}

int TlsChannel::AwaitReadable(int fd, const Step& step, std::string* error) {
  if (IsRetryable(step.ret, step.err, step.sys_errno)) {
    // Wait outside the lock so writers are never held up by an idle read.
    short events = step.err == SSL_ERROR_WANT_WRITE ? POLLOUT : POLLIN;
    if (events == POLLIN && spin_ != nullptr && spin_->SpinForData(fd)) return 1;
    int w = WaitFd(fd, events, wait_ms_);
    if (w == 0) {
      RZ_LOGV(tag_, "[%p] No error(%d) with ssl_read ...", log_id_, step.err);
      return 0;
    }
    if (w > 0) return 1;
  }
  *error = ReadErrorText(step.err, step.sys_errno);
  return -1;
}

int TlsChannel::FetchRecords(int fd, const Step& step, std::string* error) {
  if (step.err != SSL_ERROR_WANT_READ) {
    *error = ReadErrorText(step.err, step.sys_errno);
    return -1;
  }
  // The records are used up: fetch more from the socket, outside the lock.
  // One blocking recv (bounded by SO_RCVTIMEO) rather than a poll and a
  // recv; a shutdown for teardown wakes it too.
  ssize_t n = -1;
  if (spin_ != nullptr && spin_->enabled()) {
    n = recv(fd, tls_in_.data(), tls_in_.size(), MSG_DONTWAIT);
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK) && spin_->SpinForData(fd)) return 1;
  }
  if (n < 0) n = recv(fd, tls_in_.data(), tls_in_.size(), 0);
  if (n < 0 && errno == EINTR) return 1;
  if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
    RZ_LOGV(tag_, "[%p] No error(%d) with ssl_read ...", log_id_, step.err);
    return 0;
  }
  if (n <= 0) {
    const int e = errno;
    *error = " SSL_read error errcode=" + std::to_string(SSL_ERROR_SYSCALL) +
             (n == 0 ? std::string(" peer closed") : std::string(" ") + strerror(e));
    return -1;
  }
  if (spin_ != nullptr) spin_->NoteArrival();
  std::lock_guard<std::mutex> lock(ssl_mutex_);
  if (!ssl_) return -1;
  BIO_write(rbio_, tls_in_.data(), static_cast<int>(n));
  return 1;
}

int TlsChannel::Write(const uint8_t* data, size_t length, std::string* error) {
  const int64_t give_up_ns = SpinClockNs() + static_cast<int64_t>(send_timeout_ms_) * 1000000;
  int interrupted = 0;
  while (true) {
    const int fd = socket_.fd();
    Step step = Run(true, const_cast<uint8_t*>(data), length, &tls_out_);
    if (step.closed) return -1;
    if (SendSealed(&step, tls_out_, error) != 0) return -1;
    if (step.ret > 0) return step.ret;
    const int next = AwaitWritable(fd, step, give_up_ns, error);
    if (next > 0) continue;
    if (next < 0) return -1;
    if (step.sys_errno == EINTR && interrupted < kTlsWriteRetries) {
      ++interrupted;
      continue;
    }
    RZ_LOGE(tag_, "[%p] ssl write with %d", log_id_, step.err);
    *error = " SSL_write error errcode=" + std::to_string(step.err);
    RZ_LOGE(tag_, "[%p] ssl write failed !!!! %d", log_id_, step.ret);
    // Over the memory BIOs a failed write is never reported as 0.
    return memory_bios_ && step.ret == 0 ? -1 : step.ret;
  }
}

int TlsChannel::AwaitWritable(int fd, const Step& step, int64_t give_up_ns, std::string* error) {
  if (memory_bios_) {
    // Only a handshake the peer started can make a write wait for a read:
    // the reader feeds it; wait for that, bounded like any write.
    if (step.err != SSL_ERROR_WANT_READ || SpinClockNs() >= give_up_ns) return 0;
    struct timespec pause = {0, 1000000};
    nanosleep(&pause, nullptr);
    return 1;
  }
  if (step.err != SSL_ERROR_WANT_WRITE && step.err != SSL_ERROR_WANT_READ) return 0;
  // The same buffer is offered again once the socket can take more.
  short events = step.err == SSL_ERROR_WANT_WRITE ? POLLOUT : POLLIN;
  if (WaitFd(fd, events, send_timeout_ms_) == 1) return 1;
  RZ_LOGE(tag_, "[%p] ssl write with %d", log_id_, step.err);
  *error = " SSL_write error errcode=" + std::to_string(step.err) + " (send time-out)";
  return -1;
}

}  // namespace convtrans
