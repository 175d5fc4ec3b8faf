#ifndef REDEZUR_TRANSPORT_NET_TLS_CLIENT_CONTEXT_H
#define REDEZUR_TRANSPORT_NET_TLS_CLIENT_CONTEXT_H

#include <openssl/ssl.h>

#include <memory>
#include <string>
#include <vector>

#include "transport/net/platform_ca_dirs.h"

namespace convtrans {

// Trust settings shared by every TLS client of the library. The system's
// default verify paths are always loaded; the platform's CA directories
// (Android's) where present; ca_file / ca_dir add roots.
struct TlsClientConfig {
  std::string ca_file;
  std::string ca_dir;
  std::vector<std::string> platform_ca_dirs = PlatformCaDirectories();
};

struct SslCtxDeleter {
  void operator()(SSL_CTX* ctx) const { SSL_CTX_free(ctx); }
};
struct SslDeleter {
  void operator()(SSL* ssl) const { SSL_free(ssl); }
};
using SslCtxPtr = std::unique_ptr<SSL_CTX, SslCtxDeleter>;
using SslPtr = std::unique_ptr<SSL, SslDeleter>;
using SharedSslCtx = std::shared_ptr<SSL_CTX>;

// A client context with TLS 1.2 as the floor, OpenSSL's default cipher list,
// no compression, automatic retry, peer verification on and the configured
// roots loaded. Null on failure,
// with the reason in *error when given.
SslCtxPtr CreateTlsClientContext(const TlsClientConfig& config, std::string* error = nullptr);

// The context for these trust settings, made once and shared by every
// connection that asks with the same settings: loading the system's roots
// costs far more than a handshake. The settings are the config's CA file
// and directory, SSL_CERT_FILE / SSL_CERT_DIR as OpenSSL reads them, the
// platform's CA directories, and the identity (inode, size, change time)
// of each named file or directory, so a file rewritten in place is loaded
// anew. The context is not changed once it
// is handed out; connections configure their own SSL object. Thread-safe.
SharedSslCtx SharedTlsClientContext(const TlsClientConfig& config, std::string* error = nullptr);

// Per connection: SNI and host-name verification for `host`. False when
// OpenSSL refuses either.
bool ConfigureTlsClientSession(SSL* ssl, const std::string& host);

// The last OpenSSL error queue entry as text (empties the queue).
std::string TakeTlsErrorText();

}  // namespace convtrans

#endif  // REDEZUR_TRANSPORT_NET_TLS_CLIENT_CONTEXT_H
