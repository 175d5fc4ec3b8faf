#include "transport/http/http_url.h"

#include <cerrno>
#include <cstdlib>

#include "runtime/log/log_macros.h"

namespace convtrans {

bool SplitHttpUrl(const std::string& url, bool* tls, HttpUrlParts* parts) {
  if (url.empty()) return false;
  const size_t colon = url.find(':');
  if (colon != std::string::npos) {
    const std::string scheme = url.substr(0, colon);
    if (scheme == "http") {
      *tls = false;
    } else if (scheme == "https") {
      *tls = true;
    }
  }
  const size_t slashes = url.find("//");
  const std::string rest = slashes == std::string::npos ? url : url.substr(slashes + 2);
  const size_t slash = rest.find('/');
  // *tls may already have been written here, so a caller that must keep its flag on failure passes
  // a copy.
  if (slash == std::string::npos) return false;
  const size_t port_colon = rest.find(':');
  // A colon after the first slash belongs to the path: "h/p:1" names no port.
  if (port_colon != std::string::npos && port_colon < slash) {
    parts->host = rest.substr(0, port_colon);
    // Digits as atoi reads them; a number outside the port range becomes -1
    // so that the connect fails instead of reaching a wrapped port.
    const std::string digits = rest.substr(port_colon + 1, slash - port_colon - 1);
    // strtol leaves errno alone on success, so a stale value must be cleared first.
    errno = 0;
    const long port = std::strtol(digits.c_str(), nullptr, 10);
    parts->port = (errno != 0 || port < 0 || port > 65535) ? -1 : static_cast<int>(port);
  } else {
    parts->host = rest.substr(0, slash);
    parts->port = *tls ? 443 : 80;
    RZ_LOGV("Transfer", "port is %d", parts->port);
  }
  parts->path = rest.substr(slash + 1);
  return true;
}

}  // namespace convtrans
