/*
 * Converts dotted IPv4 text and a port to network byte order; both fields are overwritten even
 * when parsing fails.
 */
#include "transport/net/socket_address.h"

#include <arpa/inet.h>

namespace convtrans {

bool SocketAddress::Assign(const std::string& dotted, int port) {
  addr = {};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  text = dotted;
  return inet_pton(AF_INET, dotted.c_str(), &addr.sin_addr) == 1;
}

}  // namespace convtrans
