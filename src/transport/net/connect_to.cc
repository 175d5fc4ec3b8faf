/*
 * Connects a socket to an address and returns normally only once the connection stands. A
 * non-blocking socket is waited for with poll, for at most kPollTimeoutMs. On failure ConnectTo
 * closes the descriptor and throws, so the caller must not close it again.
 */
#include "transport/net/connect_to.h"

#include <errno.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>

#include "runtime/log/log_macros.h"
#include "transport/net/exception_with_string.h"
#include "transport/net/transport_codes.h"

namespace convtrans {

namespace {
const char kTag[] = "Socket";
constexpr int kPollTimeoutMs = 5000;
constexpr int kEintrRetries = 3;
}  // namespace

std::string& ConnectErrorText() {
  // One string per thread, so threads do not overwrite each other's text.
  thread_local std::string text;
  return text;
}

void ConnectTo(int fd, const SocketAddress& address) {
  int rc = -1;
  int err = 0;
  for (int attempt = 0; attempt <= kEintrRetries; ++attempt) {
    rc = connect(fd, reinterpret_cast<const struct sockaddr*>(&address.addr), sizeof(address.addr));
    // Saved at once, since later calls, logging included, may change errno.
    err = rc == 0 ? 0 : errno;
    if (rc == 0 || err != EINTR) break;
  }
  if (rc == 0) {
    RZ_LOGD(kTag, "connect done");
    return;
  }
  if (err == EINPROGRESS) {
    RZ_LOGD(kTag, "connect in progress");
    struct pollfd pfd = {fd, POLLOUT, 0};
    rc = poll(&pfd, 1, kPollTimeoutMs);
    if (rc == 0) {
      err = ETIMEDOUT;
    } else if (rc < 0) {
      err = errno;
    } else {
      // Being writable does not mean connected: a refused connection also wakes poll, and SO_ERROR
      // holds the real result. The message then shows poll_rc=1 together with ECONNREFUSED.
      int so_error = 0;
      socklen_t len = sizeof(so_error);
      if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &so_error, &len) != 0) {
        err = errno != 0 ? errno : EINVAL;
      } else {
        err = so_error;
      }
      if (err == 0) {
        RZ_LOGD(kTag, "connect done");
        return;
      }
    }
  }
  RZ_LOGE(kTag, "connect failed with poll_rc:(%d) errno:%d:%s", rc, err, strerror(err));
  if (fd >= 0) close(fd);
  std::string text = std::string("connect fail with") + " poll_rc=" + std::to_string(rc) +
                     " ip=" + address.text + " sockfd=" + std::to_string(fd) +
                     " errno=" + std::to_string(err) + " strerror=" + strerror(err);
  RZ_LOGE(kTag, "%s", text.c_str());
  throw util::ExceptionWithString(text, redezur::kTransportConnectFailed);
}

}  // namespace convtrans
