#ifndef REDEZUR_TRANSPORT_HTTP_HTTP_RESOLVER_H
#define REDEZUR_TRANSPORT_HTTP_HTTP_RESOLVER_H

#include <sys/socket.h>

#include <string>
#include <vector>

namespace convtrans {

struct HttpAddress {
  sockaddr_storage addr{};
  socklen_t len = 0;
  int family = 0;
};

// getaddrinfo for a stream socket to host:port. A numeric address is
// converted at once. A name is resolved on a helper thread and waited for
// at most timeout_ms: a resolver that hangs cannot hold the caller, and the
// helper owns everything it touches, so it may finish after we gave up.
// False with a reason in *error when nothing was found in time.
bool ResolveHttpHost(const std::string& host, int port, bool numeric_only, int timeout_ms,
                     std::vector<HttpAddress>* out, std::string* error);

}  // namespace convtrans

#endif  // REDEZUR_TRANSPORT_HTTP_HTTP_RESOLVER_H
