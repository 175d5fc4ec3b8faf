#include "transport/net/tls_client_context.h"

#include <openssl/err.h>
#include <openssl/x509v3.h>

namespace convtrans {

SslCtxPtr CreateTlsClientContext(const TlsClientConfig& config, std::string* error) {
  SslCtxPtr ctx(SSL_CTX_new(TLS_client_method()));
  auto fail = [&](const char* what) {
    if (error) *error = std::string(what) + ": " + TakeTlsErrorText();
    return SslCtxPtr();
  };
  if (!ctx) return fail("SSL_CTX_new");
  if (SSL_CTX_set_min_proto_version(ctx.get(), TLS1_2_VERSION) != 1) {
    return fail("SSL_CTX_set_min_proto_version");
  }
  SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_PEER, nullptr);
  if (SSL_CTX_set_default_verify_paths(ctx.get()) != 1) {
    return fail("SSL_CTX_set_default_verify_paths");
  }
  if (!config.ca_file.empty() || !config.ca_dir.empty()) {
    const char* file = config.ca_file.empty() ? nullptr : config.ca_file.c_str();
    const char* dir = config.ca_dir.empty() ? nullptr : config.ca_dir.c_str();
    if (SSL_CTX_load_verify_locations(ctx.get(), file, dir) != 1) {
      return fail("SSL_CTX_load_verify_locations");
    }
  }
  return ctx;
}

bool ConfigureTlsClientSession(SSL* ssl, const std::string& host) {
  if (ssl == nullptr || host.empty()) return false;
  if (SSL_set_tlsext_host_name(ssl, host.c_str()) != 1) return false;
  SSL_set_hostflags(ssl, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
  return SSL_set1_host(ssl, host.c_str()) == 1;
}

std::string TakeTlsErrorText() {
  unsigned long code = 0;
  unsigned long last = 0;
  while ((code = ERR_get_error()) != 0) last = code;
  if (last == 0) return "no OpenSSL error";
  char buf[256];
  ERR_error_string_n(last, buf, sizeof(buf));
  return buf;
}

}  // namespace convtrans
