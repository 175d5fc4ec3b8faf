/*
 * Holds a duplicate of a connecting socket under a mutex, so Abort can shut the socket down while
 * another thread is blocked on it.
 */
#include "transport/websocket/connect_abort.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

namespace convtrans {

ConnectAbort::~ConnectAbort() { Leave(); }

bool ConnectAbort::Enter(int fd) {
  std::lock_guard<std::mutex> lock(mutex_);
  // Tested under the lock that also guards the duplicate, so an Abort cannot slip in between.
  if (aborted_) return false;
  if (watched_ >= 0) close(watched_);
  watched_ = fd >= 0 ? fcntl(fd, F_DUPFD_CLOEXEC, 0) : -1;
  return true;
}

void ConnectAbort::Leave() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (watched_ >= 0) close(watched_);
  watched_ = -1;
}

void ConnectAbort::Abort() {
  std::lock_guard<std::mutex> lock(mutex_);
  aborted_ = true;
  // Shutting down the duplicate shuts down the socket itself.
  if (watched_ >= 0) shutdown(watched_, SHUT_RDWR);
}

bool ConnectAbort::aborted() {
  std::lock_guard<std::mutex> lock(mutex_);
  return aborted_;
}

}  // namespace convtrans
