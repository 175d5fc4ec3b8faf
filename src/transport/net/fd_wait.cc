/*
 * Waits on a single descriptor with poll and folds the outcome into three values.
 */
#include "transport/net/fd_wait.h"

#include <errno.h>
#include <poll.h>

namespace convtrans {

int WaitFd(int fd, short events, int timeout_ms) {
  struct pollfd pfd = {fd, events, 0};
  while (true) {
    int rc = poll(&pfd, 1, timeout_ms);
    if (rc < 0 && errno == EINTR) continue;
    // revents is not examined, so an error condition also counts as ready and shows up in the
    // caller's next I/O call.
    return rc < 0 ? -1 : (rc == 0 ? 0 : 1);
  }
}

}  // namespace convtrans
