// The connect factory of WebSocketTcp: resolution, TCP connect, then the
// connection's own TLS set-up and upgrade.
#include <errno.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cstring>

#include "runtime/log/log_macros.h"
#include "transport/net/connect_to.h"
#include "transport/net/dns_cache.h"
#include "transport/net/dns_resolver.h"
#include "transport/net/exception_with_string.h"
#include "transport/net/socket_address.h"
#include "transport/net/transport_codes.h"
#include "transport/websocket/websocket_tcp.h"

namespace convtrans {

namespace {

// Log tag shared by the connect steps below; the socket option warnings use their own "Socket"
// tag.
const char kTag[] = "WebSocketTcp";

// Splits milliseconds into whole seconds and the rest in microseconds, because tv_usec must stay
// below 1000000: 1500 gives 1 s and 500000 µs. Negative input becomes zero, and a zero timeval in
// SO_SNDTIMEO or SO_RCVTIMEO means no time-out, so the call may block without limit.
struct timeval MsToTimeval(int ms) {
  struct timeval tv;
  if (ms < 0) ms = 0;
  tv.tv_sec = ms / 1000;
  tv.tv_usec = (ms % 1000) * 1000;
  return tv;
}

// A refused option is logged and the connect goes on with the value the socket already had.
void SetTimeoutOption(int fd, int name, const struct timeval& tv) {
  if (setsockopt(fd, SOL_SOCKET, name, &tv, sizeof(tv)) != 0) {
    RZ_LOGW("Socket", "line:%d setsockopt failed since %s", __LINE__, strerror(errno));
  }
}

// Common exit for failures up to the address check. The caller must fill ConnectErrorText() first,
// since both the log line and the exception take their text from it. Pass -1 when there is no
// descriptor to close. The DNS cache is emptied so that the next attempt does not start from the
// address used here.
[[noreturn]] void FailBeforeConnect(int fd, const void* log_id, int code) {
  if (fd >= 0) close(fd);
  RZ_LOGE(kTag, "[%p] connect failed: %s", log_id, ConnectErrorText().c_str());
  DnsCache::Instance().Clear();
  throw util::ExceptionWithString(ConnectErrorText(), code);
}

}  // namespace

// The socket is created before the name is resolved, so that the abort scope has a descriptor to
// shut down during the whole attempt. Time-outs are set between resolution and connect, and the
// constructor called at the end does TLS and the upgrade on the same descriptor.
std::unique_ptr<WebSocketTcp> WebSocketTcp::Connect(
    const WebSocketUrl& url, int timeout, const std::string& token, int protocol_mode,
    int dns_timeout, int send_timeout_on_httpdns, int send_timeout_on_localdns, int recv_timeout,
    const std::string& direct_host, const void* log_id, const WebSocketTcpOptions& options) {
  // The host's descriptor limit is only reported, never raised.
  struct rlimit limit = {};
  if (getrlimit(RLIMIT_NOFILE, &limit) == 0) {
    RZ_LOGI(kTag, "[%p] Soft limit: %llu, Hard limit: %llu", log_id,
            static_cast<unsigned long long>(limit.rlim_cur),
            static_cast<unsigned long long>(limit.rlim_max));
  } else {
    RZ_LOGE(kTag, "[%p] Failed to get file descriptor limits.", log_id);
  }
  // Later steps append to this text with +=, so words left by an earlier attempt would end up in
  // this one's error.
  ConnectErrorText().clear();
  // IPv4 only, which the address assigned below has to match. SOCK_CLOEXEC keeps the descriptor
  // out of programs started with exec.
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    // Saved at once, because building the strings may allocate and change errno.
    int err = errno;
    ConnectErrorText() = std::string("socket create failed") + " host=" + url.host +
                         " port=" + std::to_string(url.port) + " errno=" + std::to_string(err) +
                         " strerror=" + strerror(err);
    FailBeforeConnect(-1, log_id, redezur::kTransportConnectFailed);
  }
  // Teardown may end the attempt from another thread: it shuts this socket
  // down, which wakes the connect or the upgrade read at once.
  ConnectAbortScope abort_scope(options.abort.get(), fd);
  // An abort requested before this attempt began ends it here, before any lookup or connect.
  if (!abort_scope.live()) {
    ConnectErrorText() = "connect aborted host=" + std::string(url.host);
    FailBeforeConnect(fd, log_id, redezur::kTransportConnectFailed);
  }
  RZ_LOGW(kTag, "[%p] SOCKET FD = %d(FD_SETSIZE:%d,rlim_cur:%llu) CONNECT TO %s:%d", log_id, fd,
          1024, static_cast<unsigned long long>(limit.rlim_cur), url.host, url.port);
  if (!direct_host.empty()) {
    RZ_LOGI(kTag,
            "[%p] websocket connect directly host:%s, port:%d, send_timeout_on_httpdns:%d, "
            "send_timeout_on_localdns:%d.",
            log_id, direct_host.c_str(), url.port, send_timeout_on_httpdns,
            send_timeout_on_localdns);
  } else {
    RZ_LOGI(kTag,
            "[%p] websocket connect url:%s, port:%d, send_timeout_on_httpdns:%d, "
            "send_timeout_on_localdns:%d.",
            log_id, url.host, url.port, send_timeout_on_httpdns, send_timeout_on_localdns);
  }
  RZ_LOGI(kTag,
          "[%p] websocket(%d) timeOut:%d, dns_timeout:%d, send_timeout_on_httpdns:%d, "
          "send_timeout_on_localdns:%d, recv_timeout:%d",
          log_id, protocol_mode, timeout, dns_timeout, send_timeout_on_httpdns,
          send_timeout_on_localdns, recv_timeout);

  std::string address_text;
  int send_timeout_ms;
  const std::string host = url.host;
  if (!direct_host.empty()) {
    // The direct address decides where the TCP connection goes; the URL's
    // host name stays for the Host header, SNI and the certificate check.
    address_text = direct_host;
    // With a direct address the lookup is skipped, so dns_timeout plays no part on this path.
    send_timeout_ms = send_timeout_on_httpdns;
  } else {
    send_timeout_ms = send_timeout_on_localdns;
    // The lookup writes its own failure text into ConnectErrorText(); the host, port and
    // descriptor are added behind it.
    if (!GetInetAddressByHostname(host, &address_text, dns_timeout, &ConnectErrorText())) {
      ConnectErrorText() += " host=" + host + " port=" + std::to_string(url.port) +
                            " ip=" + address_text + " sockfd=" + std::to_string(fd);
      FailBeforeConnect(fd, log_id, redezur::kWsNameNotResolved);
    }
  }

  int recv_ms = recv_timeout;
  // A positive overall timeout replaces both separate values. With timeout 5000, send 3000 and
  // receive 10000, both become 5000; with timeout 0 they stay 3000 and 10000.
  if (timeout > 0) {
    send_timeout_ms = timeout;
    recv_ms = timeout;
  }
  struct timeval send_tv = MsToTimeval(send_timeout_ms);
  struct timeval recv_tv = MsToTimeval(recv_ms);
  RZ_LOGI(kTag,
          "[%p] websocket connect ip is %s, send_timeout.tv_sec %lld send_timeout.tv_usec %lld, "
          "recv_timeout.tv_sec %lld recv_timeout.tv_usec %lld",
          log_id, address_text.c_str(), static_cast<long long>(send_tv.tv_sec),
          static_cast<long long>(send_tv.tv_usec), static_cast<long long>(recv_tv.tv_sec),
          static_cast<long long>(recv_tv.tv_usec));
  // Set before ConnectTo because on Linux the send time-out also limits a blocking connect().
  SetTimeoutOption(fd, SO_SNDTIMEO, send_tv);
  SetTimeoutOption(fd, SO_RCVTIMEO, recv_tv);
  // Audio frames go out every few tens of milliseconds; Nagle's algorithm
  // would hold one back behind an unacknowledged one.
  const int no_delay = 1;
  if (setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &no_delay, sizeof(no_delay)) != 0) {
    RZ_LOGW("Socket", "line:%d setsockopt failed since %s", __LINE__, strerror(errno));
  }

  // The lookup may have taken a while; an abort that came in meanwhile is caught here before the
  // TCP connect starts.
  if (!abort_scope.live()) {
    ConnectErrorText() = "connect aborted host=" + host;
    FailBeforeConnect(fd, log_id, redezur::kTransportConnectFailed);
  }
  SocketAddress address;
  // An address text that cannot be assigned reports the same code as a failed lookup, also when it
  // came from direct_host.
  if (!address.Assign(address_text, url.port)) {
    RZ_LOGW(kTag, "[%p] pton failed", log_id);
    ConnectErrorText() =
        "pton failed host=" + host + " port=" + std::to_string(url.port) + " ip=" + address_text;
    FailBeforeConnect(fd, log_id, redezur::kWsNameNotResolved);
  }
  try {
    ConnectTo(fd, address);
  } catch (const util::ExceptionWithString& e) {
    // The exception is replaced by one that carries the collected text and the connect code,
    // whatever code ConnectTo threw.
    ConnectErrorText() += e.what();
    RZ_LOGE(kTag, "[%p] ConnectTo failed: %s", log_id, ConnectErrorText().c_str());
    DnsCache::Instance().Clear();
    throw util::ExceptionWithString(ConnectErrorText(), redezur::kTransportConnectFailed);
  }
  RZ_LOGI(kTag, "[%p] connect to fd %d done", log_id, fd);
  // Here recv_timeout wins over timeout, the reverse of the socket options above: with timeout
  // 5000 and recv_timeout 10000 the options hold 5000 and the object gets 10000. The constructor
  // throws when TLS or the upgrade fails, so a returned pointer is an upgraded connection.
  return std::unique_ptr<WebSocketTcp>(new WebSocketTcp(
      fd, recv_timeout > 0 ? recv_timeout : timeout, url, token, protocol_mode, options, log_id));
}

}  // namespace convtrans
