#ifndef REDEZUR_TRANSPORT_NET_CONNECT_TO_H
#define REDEZUR_TRANSPORT_NET_CONNECT_TO_H

#include <string>

#include "transport/net/socket_address.h"

namespace convtrans {

// Per-thread collection of one connect attempt's failure details.
std::string& ConnectErrorText();

// TCP connect on a blocking socket whose send time-out bounds the connect,
// then at most 5000 ms of polling. Returns when connected; otherwise closes
// fd and throws util::ExceptionWithString with code 51.
void ConnectTo(int fd, const SocketAddress& address);

}  // namespace convtrans

#endif  // REDEZUR_TRANSPORT_NET_CONNECT_TO_H
