/*
 * Wraps a blocking TCP descriptor whose reads are bounded by SO_RCVTIMEO. Recv retries passing
 * errors with pauses and throws in the end, while RecvOrTimeout reports a quiet connection as 0
 * and leaves the next step to its caller. The descriptor sits in the atomic fd_, so one thread can
 * call Shutdown to wake a blocked reader, join it, and then call Close, which swaps fd_ for -1 and
 * releases the descriptor.
 */
#include "transport/net/socket.h"

#include <errno.h>
#include <sys/ioctl.h>
#include <sys/time.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "runtime/log/log_macros.h"
#include "runtime/util/time_utils.h"
#include "transport/net/exception_with_string.h"

namespace convtrans {

namespace {
const char kTag[] = "Socket";
constexpr int kRecvRetries = 3;
constexpr int kRecvRetrySleepUs = 500 * 1000;
}  // namespace

Socket::Socket(int fd, int recv_timeout_s) : fd_(fd), recv_timeout_s_(recv_timeout_s) {
  if (fd < 0) return;
  int non_blocking = 0;
  // Clears non-blocking mode; otherwise recv would fail with EAGAIN at once instead of waiting for
  // the receive time-out.
  ioctl(fd, FIONBIO, &non_blocking);
  if (recv_timeout_s >= 1) {
    struct timeval tv;
    tv.tv_sec = recv_timeout_s;
    tv.tv_usec = 0;
    // SetSockOpt only logs a failure, so a refused time-out does not make the constructor throw.
    SetSockOpt(SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
  }
}

// During destruction the virtual call reaches Socket::Close, not an override, so a subclass with
// its own clean-up must run it in its own destructor.
Socket::~Socket() { Close(); }

int Socket::SetSockOptInt(int level, int name, int value) {
  int rc = setsockopt(fd_.load(), level, name, &value, sizeof(value));
  if (rc == -1) {
    throw util::ExceptionWithString(
        "SOCKET_ERROR != setsockopt(sockfd, level, optName, (char *)&optVal, sizeof(optVal))", 0);
  }
  return rc;
}

int Socket::SetSockOpt(int level, int name, const void* value, socklen_t length) {
  int rc = setsockopt(fd_.load(), level, name, value, length);
  if (rc != 0) {
    RZ_LOGW(kTag, "line:%d setsockopt failed since %s", __LINE__, strerror(errno));
  }
  return rc;
}

int Socket::GetSockOpt(int level, int name, void* value, socklen_t* length) {
  int rc = getsockopt(fd_.load(), level, name, value, length);
  if (rc == -1) {
    throw util::ExceptionWithString(
        "SOCKET_ERROR != getsockopt(sockfd, level, optName, optVal, optLen)", 0);
  }
  return rc;
}

int Socket::GetSockOptInt(int level, int name, int* value) {
  socklen_t length = sizeof(int);
  int rc = getsockopt(fd_.load(), level, name, value, &length);
  if (rc == -1) {
    throw util::ExceptionWithString(
        "SOCKET_ERROR != getsockopt(sockfd, level, optName, (char *)optVal, &optLen)", 0);
  }
  return rc;
}

ssize_t Socket::Send(const void* data, size_t length) {
  // MSG_NOSIGNAL: a closed peer gives EPIPE here instead of a process-wide
  // signal.
  return send(fd_.load(), data, length, MSG_NOSIGNAL);
}

ssize_t Socket::Recv(void* buffer, size_t size) {
  ssize_t rc = -1;
  int saved_errno = 0;
  // Attempts 0 to 3 give at most four reads, each failure followed by a half-second pause. On a
  // silent connection with a 5 s receive time-out that makes 4 * 5 + 4 * 0.5 = 22 s before the
  // throw.
  for (int attempt = 0;; ++attempt) {
    // recv() leaves errno alone when the peer closed; clear it so a close
    // carries this call's errno (0), not one left by an earlier failure on
    // this thread.
    errno = 0;
    rc = recv(fd_.load(), buffer, size, 0);
    // size must be above 0: a zero-length read also returns 0 and would be taken for a close.
    if (rc == 0) {
      throw util::ExceptionWithString("Socket has been closed gracefully!", errno);
    }
    if (rc > 0) return rc;
    // Saved at once, since the logging and the sleep below may change errno.
    saved_errno = errno;
    RZ_LOGW(kTag, "recv error with %d(%s) and ret %zd, try count is %d.", saved_errno,
            strerror(saved_errno), rc, attempt);
    // Every failed read waits, the last one too, before it is judged.
    redezur::SleepUs(kRecvRetrySleepUs);
    RZ_LOGW(kTag, "recv error with %d(%s) check is required, errno now is %d ...", saved_errno,
            strerror(saved_errno), errno);
    // Only passing conditions are tried again. ECONNRESET, 104 on Linux, leaves the loop after its
    // first pause.
    if (attempt >= kRecvRetries || saved_errno > 35 ||
        (saved_errno != EINTR && saved_errno != EAGAIN && saved_errno != 35)) {
      break;
    }
  }
  std::string text = "Socket encounter error: " + std::to_string(saved_errno) + " error=>" +
                     strerror(saved_errno) + "\n";
  RZ_LOGE(kTag, "%s", text.c_str());
  throw util::ExceptionWithString(text, saved_errno);
}

ssize_t Socket::RecvOrTimeout(void* buffer, size_t size, int flags) {
  while (true) {
    ssize_t rc = recv(fd_.load(), buffer, size, flags);
    if (rc > 0) return rc;
    if (rc == 0) throw util::ExceptionWithString("Socket has been closed gracefully!", errno);
    int err = errno;
    if (err == EINTR) continue;
    // Both an expired SO_RCVTIMEO and an empty MSG_DONTWAIT read end here. Returning 0 is
    // unambiguous because a closed peer has already thrown.
    if (err == EAGAIN || err == EWOULDBLOCK) return 0;
    std::string text =
        "Socket encounter error: " + std::to_string(err) + " error=>" + strerror(err) + "\n";
    RZ_LOGE(kTag, "%s", text.c_str());
    throw util::ExceptionWithString(text, err);
  }
}

void Socket::Shutdown() {
  int fd = fd_.load();
  // fd_ keeps its value, so IsOpen stays true and a later Close still has a descriptor to release.
  if (fd >= 0) shutdown(fd, SHUT_RDWR);
}

void Socket::Close() {
  // The exchange hands the descriptor to one caller only. Closing it twice could hit an unrelated
  // file that has since been given the same number.
  int fd = fd_.exchange(-1);
  if (fd < 0) {
    RZ_LOGD(kTag, "SOCKET ALREADY RELEASED");
    return;
  }
  // These two errors mean the number does not name an open socket, so it is left alone. Other
  // failures, such as ENOTCONN after the peer has gone, still go on to close.
  if (shutdown(fd, SHUT_RDWR) != 0 && (errno == EBADF || errno == ENOTSOCK)) return;
  close(fd);
}

}  // namespace convtrans
