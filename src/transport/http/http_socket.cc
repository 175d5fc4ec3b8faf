/*
 * Runs a TCP connection under two time limits: one per operation and one deadline for the whole
 * exchange. Connect resolves the host, tries the addresses in turn and stores the first descriptor
 * that connects in fd_. Read and Write then poll before each transfer, with a wait that WaitBudget
 * cuts to the time left. Connect must come first, since it sets the time-outs and the deadline;
 * without an open descriptor Read and Write return -1.
 */
#include "transport/http/http_socket.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

#include "runtime/log/log_macros.h"
#include "runtime/util/time_utils.h"
#include "transport/http/http_resolver.h"

namespace convtrans {
namespace {

constexpr const char* kTag = "Transfer";

// A refused option is only logged, and the connection attempt goes on without it.
void SetOption(int fd, int name, const void* value, socklen_t len) {
  if (setsockopt(fd, SOL_SOCKET, name, value, len) != 0) {
    RZ_LOGW(kTag, "line:%d setsockopt failed since %s", __LINE__, strerror(errno));
  }
}

// 1500 ms becomes 1 s and 500000 us.
timeval ToTimeval(int ms) {
  timeval tv{};
  tv.tv_sec = ms / 1000;
  tv.tv_usec = (ms % 1000) * 1000;
  return tv;
}

// Waits for the descriptor; 1 ready, 0 timed out, -1 error.
int WaitFor(int fd, short events, int timeout_ms) {
  for (;;) {
    pollfd pfd{fd, events, 0};
    const int r = poll(&pfd, 1, timeout_ms);
    if (r < 0 && errno == EINTR) continue;
    // An error flag counts as failure only when the wanted event is absent. If both are set, the
    // caller goes on and gets the precise error from its next socket call.
    if (r > 0 && (pfd.revents & (POLLERR | POLLNVAL)) && !(pfd.revents & events)) return -1;
    return r > 0 ? 1 : r;
  }
}

// Connects in non-blocking mode, because a blocking connect would not keep to timeout_ms. On
// failure the descriptor may stay non-blocking, so the caller has to close it.
bool ConnectWithin(int fd, const HttpAddress& address, int timeout_ms) {
  const int flags = fcntl(fd, F_GETFL, 0);
  if (flags < 0 || fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0) return false;
  int rc = connect(fd, reinterpret_cast<const sockaddr*>(&address.addr), address.len);
  if (rc != 0 && errno == EINPROGRESS) {
    if (WaitFor(fd, POLLOUT, timeout_ms) != 1) {
      errno = ETIMEDOUT;
      return false;
    }
    // Becoming writable only says that the attempt has ended. SO_ERROR tells how, and its value
    // goes into errno for the caller's log line.
    int err = 0;
    socklen_t len = sizeof(err);
    if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0) return false;
    if (err != 0) {
      errno = err;
      return false;
    }
    rc = 0;
  }
  if (rc != 0) return false;
  // Restores the flags found at the start.
  return fcntl(fd, F_SETFL, flags) == 0;
}

}  // namespace

HttpSocket::~HttpSocket() { Close(); }

void HttpSocket::Close() {
  if (fd_ >= 0) {
    close(fd_);
    // Marks the socket as closed, so a second Close, or the destructor after it, does not close a
    // descriptor number that has since been reused.
    fd_ = -1;
  }
}

// The deadline is on the GetSteadyMs clock. With op_ms 5000 and 1200 ms left the result is 1200;
// once the deadline has passed it is 0, which callers treat as a time-out.
int HttpSocket::WaitBudget(int op_ms) const {
  const int64_t left = deadline_ms_ - redezur::GetSteadyMs();
  if (left <= 0) return 0;
  return static_cast<int>(std::min<int64_t>(op_ms, left));
}

bool HttpSocket::Connect(const std::string& host, int port, bool use_direct_ip,
                         const std::string& direct_ip, const HttpTimeouts& timeouts,
                         int64_t deadline_ms) {
  // An older connection is dropped even if the new attempt fails.
  Close();
  timeouts_ = timeouts;
  deadline_ms_ = deadline_ms;
  RZ_LOGV(kTag, "connect ...");
  RZ_LOGD(kTag, "server %s", host.c_str());
  std::vector<HttpAddress> addresses;
  std::string error;
  if (use_direct_ip) {
    RZ_LOGD(kTag, "use direct ip server %s", direct_ip.c_str());
    // The time-out of 0 has no effect, as a numeric address is converted without waiting.
    if (!ResolveHttpHost(direct_ip, port, true, 0, &addresses, &error)) {
      RZ_LOGE(kTag, "can not get sin_addr from direct ip %s", direct_ip.c_str());
      return false;
    }
  } else if (!ResolveHttpHost(host, port, false, WaitBudget(timeouts_.resolve_ms), &addresses,
                              &error)) {
    RZ_LOGE(kTag, "gethostbyname %s", error.c_str());
    return false;
  }
  for (const HttpAddress& address : addresses) {
    const int fd = socket(address.family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
      RZ_LOGE(kTag, "Socket create error");
      continue;
    }
    const timeval send_tv = ToTimeval(timeouts_.write_ms);
    const timeval recv_tv = ToTimeval(timeouts_.read_ms);
    const int on = 1;
    SetOption(fd, SO_SNDTIMEO, &send_tv, sizeof(send_tv));
    SetOption(fd, SO_RCVTIMEO, &recv_tv, sizeof(recv_tv));
    SetOption(fd, SO_KEEPALIVE, &on, sizeof(on));
    if (setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof(on)) != 0) {
      RZ_LOGW(kTag, "TCP_NODELAY failed: %s", strerror(errno));
    }
    // Taken anew for each address: every attempt may use up to connect_ms, but all of them share
    // the deadline.
    const int budget = WaitBudget(timeouts_.connect_ms);
    // Without this the log line below would show an unrelated earlier error.
    if (budget <= 0) errno = ETIMEDOUT;
    if (budget > 0 && ConnectWithin(fd, address, budget)) {
      // fd_ is set only for a finished connection; descriptors of failed attempts are closed at
      // the end of the loop body.
      fd_ = fd;
      RZ_LOGV(kTag, "connect done");
      return true;
    }
    RZ_LOGE(kTag, "Connect error: %s", strerror(errno));
    close(fd);
  }
  return false;
}

// Returns the bytes received, 0 when the peer has closed its side, or -1 on an error or time-out.
long HttpSocket::Read(char* buf, size_t len) {
  if (fd_ < 0) return -1;
  for (;;) {
    const int budget = WaitBudget(timeouts_.read_ms);
    const int ready = budget > 0 ? WaitFor(fd_, POLLIN, budget) : 0;
    if (ready != 1) {
      if (ready == 0) RZ_LOGE(kTag, "read timed out");
      errno = ready == 0 ? ETIMEDOUT : errno;
      return -1;
    }
    const ssize_t n = recv(fd_, buf, len, 0);
    if (n < 0 && errno == EINTR) continue;
    return static_cast<long>(n);
  }
}

// Returns len once everything is sent, else -1; a partial count is not reported.
long HttpSocket::Write(const char* buf, size_t len) {
  if (fd_ < 0) return -1;
  size_t sent = 0;
  while (sent < len) {
    // Computed for each piece, so write_ms limits a single wait and the deadline limits the whole
    // call.
    const int budget = WaitBudget(timeouts_.write_ms);
    const int ready = budget > 0 ? WaitFor(fd_, POLLOUT, budget) : 0;
    if (ready != 1) {
      if (ready == 0) RZ_LOGE(kTag, "write timed out");
      return -1;
    }
    // MSG_NOSIGNAL turns a write to a closed connection into an error instead of a SIGPIPE, which
    // would end the process by default.
    const ssize_t n = send(fd_, buf + sent, len - sent, MSG_NOSIGNAL);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n <= 0) return -1;
    sent += static_cast<size_t>(n);
  }
  return static_cast<long>(sent);
}

}  // namespace convtrans
