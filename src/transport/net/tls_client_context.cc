/*
 * Builds OpenSSL client contexts that verify the peer against the loaded roots, and keeps a few of
 * them for reuse across connections. SharedTlsClientContext turns the trust settings into a text
 * key, looks it up in one process-wide map and, on a miss, creates a context while holding the
 * map's mutex. ConfigureTlsClientSession then adds what differs per connection, the host name, to
 * an SSL object, and has to run before that object's handshake. Failures come back as null or
 * false; the text for a failed context is drawn from the calling thread's OpenSSL error queue.
 */
#include "transport/net/tls_client_context.h"

#include <openssl/err.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <sys/stat.h>

#include <cstdint>
#include <cstdlib>
#include <map>
#include <mutex>

namespace convtrans {

namespace {

// Settings seen in one process are few; a bound keeps a host that changes
// them endlessly from pinning every store it ever loaded.
constexpr size_t kMaxSharedContexts = 8;

// The closing NUL keeps neighbouring fields apart: "ab" then "c" and "a" then "bc" would otherwise
// give the same key.
void AppendField(std::string* key, const char* value) {
  if (value != nullptr) key->append(value);
  key->push_back('\0');
}

// Which file or directory a path names right now: a rewrite, a new entry
// or a replacement through rename changes it.
void AppendIdentity(std::string* key, const char* path) {
  struct stat st;
  // A path that can't be read still adds a mark, so a file that appears later changes the key and
  // gets a fresh context.
  if (path == nullptr || path[0] == '\0' || stat(path, &st) != 0) {
    key->append("-");
  } else {
    key->append(std::to_string(static_cast<uint64_t>(st.st_dev)) + ":" +
                std::to_string(static_cast<uint64_t>(st.st_ino)) + ":" +
                std::to_string(static_cast<int64_t>(st.st_size)) + ":" +
                std::to_string(static_cast<int64_t>(st.st_ctim.tv_sec)) + "." +
                std::to_string(static_cast<int64_t>(st.st_ctim.tv_nsec)));
  }
  key->push_back('\0');
}

// Everything the loaded roots depend on, as SSL_CTX_set_default_verify_paths
// and SSL_CTX_load_verify_locations read it.
std::string TrustKey(const TlsClientConfig& config) {
  const char* env_file = std::getenv(X509_get_default_cert_file_env());
  const char* env_dir = std::getenv(X509_get_default_cert_dir_env());
  const char* default_file = env_file != nullptr ? env_file : X509_get_default_cert_file();
  const char* default_dir = env_dir != nullptr ? env_dir : X509_get_default_cert_dir();
  std::string key;
  AppendField(&key, config.ca_file.c_str());
  AppendField(&key, config.ca_dir.c_str());
  AppendField(&key, default_file);
  AppendField(&key, default_dir);
  AppendIdentity(&key, config.ca_file.c_str());
  AppendIdentity(&key, config.ca_dir.c_str());
  AppendIdentity(&key, default_file);
  AppendIdentity(&key, default_dir);
  // The list varies in length, so it comes after the fixed fields, each path followed by its
  // identity.
  for (const std::string& dir : config.platform_ca_dirs) {
    AppendField(&key, dir.c_str());
    AppendIdentity(&key, dir.c_str());
  }
  return key;
}

struct SharedContexts {
  std::mutex mutex;
  struct Entry {
    SharedSslCtx ctx;
    // Creation stamp taken from next. A cache hit doesn't renew it, so eviction goes by age, not
    // by last use.
    uint64_t made = 0;
  };
  std::map<std::string, Entry> by_key;
  uint64_t next = 0;
};

SharedContexts& Contexts() {
  // Never destroyed: connections may still be closing at exit.
  static SharedContexts* contexts = new SharedContexts;
  return *contexts;
}

}  // namespace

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
  SSL_CTX_set_mode(ctx.get(), SSL_MODE_AUTO_RETRY);
  SSL_CTX_set_options(ctx.get(), SSL_OP_NO_COMPRESSION);
  SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_PEER, nullptr);
  if (SSL_CTX_set_default_verify_paths(ctx.get()) != 1) {
    return fail("SSL_CTX_set_default_verify_paths");
  }
  AddCaDirectories(SSL_CTX_get_cert_store(ctx.get()), config.platform_ca_dirs);
  // OpenSSL refuses the call when both arguments are null, so it is made only with at least one
  // set; an empty setting becomes null because "" would be taken as a path.
  if (!config.ca_file.empty() || !config.ca_dir.empty()) {
    const char* file = config.ca_file.empty() ? nullptr : config.ca_file.c_str();
    const char* dir = config.ca_dir.empty() ? nullptr : config.ca_dir.c_str();
    if (SSL_CTX_load_verify_locations(ctx.get(), file, dir) != 1) {
      return fail("SSL_CTX_load_verify_locations");
    }
  }
  return ctx;
}

SharedSslCtx SharedTlsClientContext(const TlsClientConfig& config, std::string* error) {
  const std::string key = TrustKey(config);
  SharedContexts& contexts = Contexts();
  std::lock_guard<std::mutex> lock(contexts.mutex);
  auto found = contexts.by_key.find(key);
  // A hit hands out another reference to the same context and leaves *error untouched.
  if (found != contexts.by_key.end()) return found->second.ctx;
  // Made under the lock: connections that start together load the roots
  // once, not once each.
  SslCtxPtr made = CreateTlsClientContext(config, error);
  // A failure isn't stored, so the next call with the same settings tries again.
  if (!made) return SharedSslCtx();
  SharedSslCtx ctx(made.release(), SslCtxDeleter());
  // Room is made before the insert, so the map never exceeds the bound. With stamps 3 to 10
  // present, 3 is dropped and the new entry gets 11. Erasing drops only the map's reference:
  // connections that still hold the context keep it alive.
  if (contexts.by_key.size() >= kMaxSharedContexts) {
    auto oldest = contexts.by_key.begin();
    for (auto it = contexts.by_key.begin(); it != contexts.by_key.end(); ++it) {
      if (it->second.made < oldest->second.made) oldest = it;
    }
    contexts.by_key.erase(oldest);
  }
  contexts.by_key[key] = SharedContexts::Entry{ctx, contexts.next++};
  return ctx;
}

bool ConfigureTlsClientSession(SSL* ssl, const std::string& host) {
  // An empty name must be refused here, since SSL_set1_host would take it as a request to clear
  // the name check and still report success.
  if (ssl == nullptr || host.empty()) return false;
  if (SSL_set_tlsext_host_name(ssl, host.c_str()) != 1) return false;
  // A wildcard must fill the whole label: "*.example.com" can match, "w*.example.com" can't.
  SSL_set_hostflags(ssl, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
  return SSL_set1_host(ssl, host.c_str()) == 1;
}

std::string TakeTlsErrorText() {
  // The queue yields its oldest entry first, so the last code read is the most recent. Draining it
  // also matters to later calls, because SSL_get_error consults the same per-thread queue.
  unsigned long code = 0;
  unsigned long last = 0;
  while ((code = ERR_get_error()) != 0) last = code;
  if (last == 0) return "no OpenSSL error";
  char buf[256];
  ERR_error_string_n(last, buf, sizeof(buf));
  return buf;
}

}  // namespace convtrans
