#ifndef REDEZUR_TRANSPORT_NET_SOCKET_ADDRESS_H
#define REDEZUR_TRANSPORT_NET_SOCKET_ADDRESS_H

#include <netinet/in.h>

#include <string>

namespace convtrans {

// An IPv4 socket address with the dotted text it was made from.
struct SocketAddress {
  struct sockaddr_in addr = {};
  std::string text;

  // False when text is not a dotted IPv4 address.
  bool Assign(const std::string& dotted, int port);
};

}  // namespace convtrans

#endif  // REDEZUR_TRANSPORT_NET_SOCKET_ADDRESS_H
