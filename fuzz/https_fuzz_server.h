#ifndef REDEZUR_FUZZ_HTTPS_FUZZ_SERVER_H
#define REDEZUR_FUZZ_HTTPS_FUZZ_SERVER_H

// An HTTPS server on loopback that answers every request with the bytes it
// was given, written in pieces of a given size, then closes. Its
// certificate is made at start (EC P-256, self-signed for "localhost" and
// 127.0.0.1) and written to a file a client can be told to trust. One
// request at a time; lives to the process exit.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>

namespace https_fuzz {

class Server {
 public:
  // `dir`: where the certificate file goes.
  static Server& Get(const std::string& dir) {
    static Server* server = new Server(dir);  // left to the process exit
    return *server;
  }

  int port() const { return port_; }
  const std::string& ca_file() const { return ca_file_; }

  // What the next requests are answered with.
  void SetResponse(const std::string& bytes, size_t piece) {
    std::lock_guard<std::mutex> lock(mutex_);
    response_ = bytes;
    piece_ = piece == 0 ? 1 : piece;
  }

 private:
  explicit Server(const std::string& dir) : ca_file_(dir + "/https_fuzz_cert.pem") {
    EVP_PKEY* key = EVP_EC_gen("P-256");
    X509* cert = X509_new();
    if (key == nullptr || cert == nullptr) Fail("no key or certificate");
    X509_set_version(cert, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
    X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
    X509_gmtime_adj(X509_getm_notAfter(cert), 2 * 86400);
    X509_set_pubkey(cert, key);
    X509_NAME* name = X509_get_subject_name(cert);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>("localhost"), -1, -1, 0);
    X509_set_issuer_name(cert, name);
    X509V3_CTX v3;
    X509V3_set_ctx_nodb(&v3);
    X509V3_set_ctx(&v3, cert, cert, nullptr, nullptr, 0);
    X509_EXTENSION* san =
        X509V3_EXT_conf_nid(nullptr, &v3, NID_subject_alt_name, "DNS:localhost,IP:127.0.0.1");
    if (san == nullptr || X509_add_ext(cert, san, -1) != 1) Fail("no subject alt name");
    X509_EXTENSION_free(san);
    if (X509_sign(cert, key, EVP_sha256()) == 0) Fail("cannot sign");
    FILE* out = std::fopen(ca_file_.c_str(), "w");
    if (out == nullptr || PEM_write_X509(out, cert) != 1) Fail("cannot write the certificate");
    std::fclose(out);

    ctx_ = SSL_CTX_new(TLS_server_method());
    if (ctx_ == nullptr || SSL_CTX_use_certificate(ctx_, cert) != 1 ||
        SSL_CTX_use_PrivateKey(ctx_, key) != 1) {
      Fail("no server context");
    }
    X509_free(cert);
    EVP_PKEY_free(key);

    listen_fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    if (listen_fd_ < 0 || ::bind(listen_fd_, reinterpret_cast<sockaddr*>(&address), size) != 0 ||
        ::listen(listen_fd_, 16) != 0 ||
        ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&address), &size) != 0) {
      Fail("no loopback socket");
    }
    port_ = ntohs(address.sin_port);
    std::thread([this] { Loop(); }).detach();
  }

  [[noreturn]] static void Fail(const char* what) {
    std::fprintf(stderr, "https_fuzz: %s\n", what);
    std::abort();
  }

  void Loop() {
    // A client that closed before the reply was written must not end the
    // process: the writes here go through OpenSSL's socket BIO, which does
    // not ask for MSG_NOSIGNAL. Blocked on this thread only, so the
    // library's own writes are tested as they are.
    sigset_t pipe;
    sigemptyset(&pipe);
    sigaddset(&pipe, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe, nullptr);
    for (;;) {
      const int fd = ::accept(listen_fd_, nullptr, nullptr);
      if (fd < 0) continue;
      // A client that gave up must not hold the next request.
      timeval bound{5, 0};
      ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &bound, sizeof bound);
      ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &bound, sizeof bound);
      // Each piece leaves at once: small writes would otherwise wait for
      // the client's delayed acknowledgement, piece after piece.
      const int one = 1;
      ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      Serve(fd);
      ::close(fd);
    }
  }

  void Serve(int fd) {
    SSL* ssl = SSL_new(ctx_);
    if (ssl == nullptr) return;
    SSL_set_fd(ssl, fd);
    if (SSL_accept(ssl) == 1) {
      // The request up to its empty line; its content does not matter.
      std::string request;
      char buffer[1024];
      while (request.find("\r\n\r\n") == std::string::npos && request.size() < 65536) {
        const int n = SSL_read(ssl, buffer, sizeof buffer);
        if (n <= 0) break;
        request.append(buffer, static_cast<size_t>(n));
      }
      std::string response;
      size_t piece;
      {
        std::lock_guard<std::mutex> lock(mutex_);
        response = response_;
        piece = piece_;
      }
      for (size_t at = 0; at < response.size(); at += piece) {
        const size_t n = std::min(piece, response.size() - at);
        if (SSL_write(ssl, response.data() + at, static_cast<int>(n)) <= 0) break;
      }
      SSL_shutdown(ssl);
    }
    SSL_free(ssl);
    ERR_clear_error();
  }

  std::string ca_file_;
  SSL_CTX* ctx_ = nullptr;
  int listen_fd_ = -1;
  int port_ = 0;
  std::mutex mutex_;
  std::string response_;
  size_t piece_ = 1024;
};

}  // namespace https_fuzz

#endif  // REDEZUR_FUZZ_HTTPS_FUZZ_SERVER_H
