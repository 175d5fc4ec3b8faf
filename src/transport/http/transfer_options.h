#ifndef REDEZUR_TRANSPORT_HTTP_TRANSFER_OPTIONS_H
#define REDEZUR_TRANSPORT_HTTP_TRANSFER_OPTIONS_H

#include "transport/http/http_response_reader.h"
#include "transport/http/http_socket.h"
#include "transport/net/tls_client_context.h"

namespace convtrans {

// Settings of one HTTP exchange.
struct TransferOptions {
  TlsClientConfig trust;  // roots added to the system's
  HttpTimeouts timeouts;
  // Bound on the whole exchange, from Connect to the end of ReadResponse,
  // redirects included.
  int total_timeout_ms = 120000;
  int max_redirects = 5;  // 302 replies followed one after another
  HttpLimits limits;
};

}  // namespace convtrans

#endif  // REDEZUR_TRANSPORT_HTTP_TRANSFER_OPTIONS_H
