#ifndef REDEZUR_TRANSPORT_HTTP_TRANSFER_CONNECTION_H
#define REDEZUR_TRANSPORT_HTTP_TRANSFER_CONNECTION_H

#include <memory>
#include <string>

#include "transport/http/http_response_reader.h"
#include "transport/http/http_socket.h"
#include "transport/net/tls_client_context.h"

namespace convtrans {

// What one connection of Transfer holds; released as a whole.
struct TransferConnection {
  HttpSocket socket;
  SslPtr ssl;  // freed before the socket closes
  SharedSslCtx ctx;
  std::unique_ptr<HttpHeaderMap> headers;
  std::string body;

  ~TransferConnection() {
    ssl.reset();
    ctx.reset();
    socket.Close();
  }
};

}  // namespace convtrans

#endif  // REDEZUR_TRANSPORT_HTTP_TRANSFER_CONNECTION_H
