/*
 * Runs one blocking HTTP exchange: Connect splits the URL and opens the socket, with TLS on top if
 * needed, Send writes the request, and ReadResponse parses the reply and follows redirects.
 * Connect must come first, since Send and ReadResponse fail without a connection_. That object
 * holds the socket, TLS session, headers and body together, so dropping it also ends the life of
 * the returned body text. Each redirect replaces it with a new one, while the deadline set in
 * Connect stays in force. Process-wide default options sit behind a mutex and are copied into each
 * new Transfer.
 */
#include "transport/http/transfer.h"

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <climits>
#include <cstring>
#include <exception>
#include <functional>
#include <mutex>
#include <new>
#include <utility>

#include "runtime/log/log_macros.h"
#include "runtime/util/time_utils.h"
#include "transport/http/http_json_tidy.h"
#include "transport/http/http_tls_bio.h"
#include "transport/http/http_url.h"

namespace convtrans {
namespace {

constexpr const char* kTag = "Transfer";

std::mutex& DefaultsMutex() {
  // Allocated and never freed, so the mutex stays usable while other static objects are being
  // destroyed at exit.
  static std::mutex* mutex = new std::mutex;
  return *mutex;
}

TransferOptions& Defaults() {
  static TransferOptions* options = new TransferOptions;
  return *options;
}

// Lets HttpResponseReader pull its bytes through Transfer::Read without knowing whether TLS is in
// use.
class FunctionSource : public HttpByteSource {
 public:
  explicit FunctionSource(std::function<long(char*, size_t)> read) : read_(std::move(read)) {}
  long ReadSome(char* buf, size_t len) override { return read_(buf, len); }

 private:
  std::function<long(char*, size_t)> read_;
};

}  // namespace

// Reaches only Transfers constructed afterwards; existing ones keep the copy they took.
void Transfer::SetDefaultOptions(const TransferOptions& options) {
  std::lock_guard<std::mutex> lock(DefaultsMutex());
  Defaults() = options;
}

TransferOptions Transfer::DefaultOptions() {
  std::lock_guard<std::mutex> lock(DefaultsMutex());
  return Defaults();
}

Transfer::Transfer(bool tls) : options_(DefaultOptions()), tls_(tls) {}

Transfer::~Transfer() {
  RZ_LOGD(kTag, "destroy transfer disconnect");
  Disconnect();
}

// Works on local copies, so a URL that cannot be split leaves host, path, port and TLS mode
// unchanged. The current tls_ is the starting value, which a URL with neither an "http" nor an
// "https" scheme keeps.
bool Transfer::SplitUrl(const std::string& url) {
  HttpUrlParts parts;
  bool tls = tls_;
  if (!SplitHttpUrl(url, &tls, &parts)) return false;
  tls_ = tls;
  host_ = parts.host;
  path_ = parts.path;
  port_ = parts.port;
  return true;
}

bool Transfer::Connect(const std::string& url, const std::string& direct_ip, bool use_direct_ip) {
  if (!SplitUrl(url)) {
    RZ_LOGE(kTag, "get host from url fail");
    return false;
  }
  use_direct_ip_ = use_direct_ip;
  if (use_direct_ip_) {
    RZ_LOGE(kTag, "use direct host ip %s", direct_ip.c_str());
    direct_ip_ = direct_ip;
  }
  Disconnect();
  status_ = 0;
  // One absolute deadline for the whole exchange: with the default of 120000 ms, a Connect at
  // steady time 1000 must be finished by 121000. FollowRedirect reuses it instead of starting a
  // new one.
  deadline_ms_ = redezur::GetSteadyMs() + options_.total_timeout_ms;
  if (!Open(host_, port_)) {
    RZ_LOGE(kTag, "connect fail");
    return false;
  }
  return true;
}

// Opens the socket and, if tls_ is set, runs the handshake. On failure the connection is dropped
// again, so a later Send returns -1 and ReadResponse returns null.
bool Transfer::Open(const std::string& host, int port) {
  RZ_LOGV(kTag, "connect ...");
  if (!connection_) {
    connection_.reset(new (std::nothrow) TransferConnection);
    if (!connection_) {
      RZ_LOGE(kTag, "malloc fail");
      return false;
    }
  }
  connection_->ssl.reset();
  connection_->ctx.reset();
  connection_->body.clear();
  // ReadResponseUnguarded assigns through this pointer, so it must be set before a response is
  // read.
  connection_->headers.reset(new HttpHeaderMap);
  if (!connection_->socket.Connect(host, port, use_direct_ip_, direct_ip_, options_.timeouts,
                                   deadline_ms_)) {
    RZ_LOGE(kTag, "Connect failed");
    Disconnect();
    return false;
  }
  if (!tls_) return true;
  if (!StartTls()) {
    RZ_LOGE(kTag, "ssl init fail");
    Disconnect();
    return false;
  }
  return true;
}

bool Transfer::StartTls() {
  OPENSSL_init_ssl(OPENSSL_INIT_LOAD_SSL_STRINGS | OPENSSL_INIT_LOAD_CRYPTO_STRINGS, nullptr);
  OPENSSL_init_ssl(0, nullptr);
  OPENSSL_init_crypto(OPENSSL_INIT_ADD_ALL_CIPHERS | OPENSSL_INIT_ADD_ALL_DIGESTS, nullptr);
  std::string error;
  connection_->ctx = SharedTlsClientContext(options_.trust, &error);
  if (!connection_->ctx) {
    RZ_LOGE(kTag, "tls context: %s", error.c_str());
    return false;
  }
  connection_->ssl.reset(SSL_new(connection_->ctx.get()));
  SSL* ssl = connection_->ssl.get();
  // Takes the host from the URL even when the socket was connected to direct_ip_.
  if (ssl == nullptr || !ConfigureTlsClientSession(ssl, host_)) {
    RZ_LOGE(kTag, "tls session: %s", TakeTlsErrorText().c_str());
    return false;
  }
  BIO* bio = NewHttpSocketBio(&connection_->socket);
  if (bio == nullptr) return false;
  // The session now owns the BIO and frees it; passing the same one for reading and writing uses
  // up a single reference.
  SSL_set_bio(ssl, bio, bio);
  // SSL_get_error also looks at this thread's error queue, so entries left by earlier calls would
  // distort its answer.
  ERR_clear_error();
  const int ret = SSL_connect(ssl);
  if (ret != 1) {
    RZ_LOGE(kTag, "SSL_connect fail %d", SSL_get_error(ssl, ret));
    const long verify = SSL_get_verify_result(ssl);
    if (verify != X509_V_OK) {
      RZ_LOGE(kTag, "certificate verify failed: %s", X509_verify_cert_error_string(verify));
    }
    RZ_LOGE(kTag, "tls: %s", TakeTlsErrorText().c_str());
    return false;
  }
  return true;
}

// The length comes from strlen, so the request ends at its first NUL byte. Returns the number of
// bytes written, or -1 on failure.
long Transfer::Send(const char* request) {
  if (!connection_) {
    RZ_LOGE(kTag, "c is nullptr");
    return -1;
  }
  const size_t len = std::strlen(request);
  if (!tls_) return connection_->socket.Write(request, len);
  SSL* ssl = connection_->ssl.get();
  if (ssl == nullptr) return 0;
  if (len == 0) return 0;
  // SSL_write takes an int length. A request that does not fit is refused, whereas Read can simply
  // ask for less.
  if (len > INT_MAX) return -1;
  ERR_clear_error();
  const int n = SSL_write(ssl, request, static_cast<int>(len));
  if (n <= 0) {
    RZ_LOGE(kTag, "SSL_write fail %d", SSL_get_error(ssl, n));
    ERR_clear_error();
    return -1;
  }
  return n;
}

long Transfer::Read(char* buf, size_t len) {
  if (!connection_) return -1;
  if (!tls_) return connection_->socket.Read(buf, len);
  SSL* ssl = connection_->ssl.get();
  if (ssl == nullptr) return -1;
  const int n = SSL_read(ssl, buf, len > INT_MAX ? INT_MAX : static_cast<int>(len));
  if (n <= 0) ERR_clear_error();
  return n;
}

// Splits the new location before disconnecting, so one that cannot be split leaves the old
// connection in place. The follow-up is a bare GET; the method, headers and body of the caller's
// request are not repeated.
bool Transfer::FollowRedirect(const std::string& location_line) {
  if (!SplitUrl(location_line)) {
    RZ_LOGE(kTag, "get redirect host fail");
    return false;
  }
  Disconnect();
  if (!Open(host_, port_)) {
    RZ_LOGE(kTag, "connect to redirected url fail");
    return false;
  }
  // path_ is stored without its leading slash, so "x?u=1" becomes "GET /x?u=1".
  const std::string request =
      "GET /" + path_ + " HTTP/1.1\r\nHost: " + host_ + "\r\n" + "connection: close\r\n" + "\r\n";
  if (Send(request.c_str()) < 0) {
    RZ_LOGE(kTag, "send data to server fail");
    return false;
  }
  return true;
}

// Turns a standard exception, such as a failed allocation, into the same null result as a failed
// read.
char* Transfer::ReadResponse() {
  try {
    return ReadResponseUnguarded();
  } catch (const std::exception& e) {
    RZ_LOGE(kTag, "ReadResponse: %s", e.what());
    return nullptr;
  }
}

size_t Transfer::ResponseSize() const { return connection_ ? connection_->body.size() : 0; }

// Each pass reads one response head, with a new source and reader because a redirect brings a new
// connection. The loop ends with the first response that is not a redirect, or with a failure.
char* Transfer::ReadResponseUnguarded() {
  if (!connection_) {
    RZ_LOGE(kTag, "ReadResponse: c is nullptr");
    return nullptr;
  }
  RZ_LOGD(kTag, "Read >>>");
  int redirects = 0;
  for (;;) {
    FunctionSource source([this](char* buf, size_t len) { return Read(buf, len); });
    HttpResponseReader reader(&source, options_.limits);
    HttpResponseHead head;
    const bool head_read = reader.ReadHead(&head);
    // Stored before the check, so GetStatus reflects this head even when reading it failed.
    status_ = head.status;
    if (!head_read) {
      RZ_LOGE(kTag, "ReadHeader fail");
      return nullptr;
    }
    if (head.redirect) {
      // With a limit of 5, the fifth redirect is still followed and the sixth ends in null.
      if (++redirects > options_.max_redirects) {
        RZ_LOGE(kTag, "more than %d redirects in a row", options_.max_redirects);
        RZ_LOGE(kTag, "redirect handle fail");
        RZ_LOGE(kTag, "ReadHeader fail");
        return nullptr;
      }
      if (!FollowRedirect(head.location_line)) {
        RZ_LOGE(kTag, "redirect handle fail");
        RZ_LOGE(kTag, "ReadHeader fail");
        return nullptr;
      }
      continue;
    }
    *connection_->headers = std::move(head.headers);
    std::string body;
    if (!reader.ReadBody(*connection_->headers, &body)) {
      RZ_LOGE(kTag, "receive body failed");
      return nullptr;
    }
    // An empty body also yields null; GetStatus still tells the caller which status arrived.
    if (body.empty()) {
      RZ_LOGE(kTag, "receive no data");
      return nullptr;
    }
    connection_->body = JsonStringTidy(body);
    // Points into connection_->body, so Disconnect or the next Connect makes it invalid.
    return &connection_->body[0];
  }
}

void Transfer::Disconnect() {
  RZ_LOGD(kTag, "disconnect ...");
  connection_.reset();
}

}  // namespace convtrans
