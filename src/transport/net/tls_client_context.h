#ifndef REDEZUR_TRANSPORT_TLS_CLIENT_CONTEXT_H
#define REDEZUR_TRANSPORT_TLS_CLIENT_CONTEXT_H

#include <openssl/ssl.h>

#include <memory>
#include <string>

namespace convtrans {

// Trust settings shared by every TLS client of the library. The system's
// default verify paths are always loaded; ca_file / ca_dir add roots.
struct TlsClientConfig {
  std::string ca_file;
  std::string ca_dir;
};

struct SslCtxDeleter {
  void operator()(SSL_CTX* ctx) const { SSL_CTX_free(ctx); }
};
struct SslDeleter {
  void operator()(SSL* ssl) const { SSL_free(ssl); }
};
using SslCtxPtr = std::unique_ptr<SSL_CTX, SslCtxDeleter>;
using SslPtr = std::unique_ptr<SSL, SslDeleter>;

// A client context with TLS 1.2 as the floor, OpenSSL's default cipher list,
// peer verification on and the configured roots loaded. Null on failure,
// with the reason in *error when given.
SslCtxPtr CreateTlsClientContext(const TlsClientConfig& config, std::string* error = nullptr);

// Per connection: SNI and host-name verification for `host`. False when
// OpenSSL refuses either.
bool ConfigureTlsClientSession(SSL* ssl, const std::string& host);

// The last OpenSSL error queue entry as text (empties the queue).
std::string TakeTlsErrorText();

}  // namespace convtrans

#endif  // REDEZUR_TRANSPORT_TLS_CLIENT_CONTEXT_H
