#ifndef REDEZUR_TRANSPORT_NET_FD_WAIT_H
#define REDEZUR_TRANSPORT_NET_FD_WAIT_H

namespace convtrans {

// Waits for the descriptor to be ready for `events` (poll flags), retrying
// on EINTR: 1 ready (or hung up), 0 time-out, -1 error.
int WaitFd(int fd, short events, int timeout_ms);

}  // namespace convtrans

#endif  // REDEZUR_TRANSPORT_NET_FD_WAIT_H
