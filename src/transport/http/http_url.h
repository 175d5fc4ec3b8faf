#ifndef REDEZUR_TRANSPORT_HTTP_HTTP_URL_H
#define REDEZUR_TRANSPORT_HTTP_HTTP_URL_H

#include <string>

namespace convtrans {

// Host, port and path (without its leading "/", query included) of a URL.
struct HttpUrlParts {
  std::string host;
  std::string path;
  int port = 0;
};

// Splits a URL the way the HTTP client reads it. The scheme "http" clears
// *tls, "https" sets it, any other scheme leaves it as it is; the port
// defaults to 443 with TLS and 80 without. False for an empty URL or one
// without a "/" after the host.
bool SplitHttpUrl(const std::string& url, bool* tls, HttpUrlParts* parts);

}  // namespace convtrans

#endif  // REDEZUR_TRANSPORT_HTTP_HTTP_URL_H
