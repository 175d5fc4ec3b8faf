#ifndef REDEZUR_TRANSPORT_WEBSOCKET_WEBSOCKET_URL_H
#define REDEZUR_TRANSPORT_WEBSOCKET_WEBSOCKET_URL_H

#include <string>

namespace convtrans {

// The parsed connection target. Fixed-size, NUL-terminated fields.
struct WebSocketUrl {
  char scheme[10] = {0};  // "wss" selects TLS, anything else plain TCP
  char path[2048] = {0};  // resource path without its leading '/'
  char host[256] = {0};   // host name or dotted address
  int port = 0;

  bool IsTls() const;
};

// Fills *url from its parts. Each text must fit its field with its NUL (no
// silent truncation) and the port must be 0..65535; false otherwise, with
// *url left zeroed.
bool MakeWebSocketUrl(const std::string& scheme, const std::string& host, int port,
                      const std::string& path, WebSocketUrl* url);

// Copies text into a fixed field when it fits (with its NUL); false when it
// does not, leaving the field empty.
bool CopyUrlField(const std::string& text, char* field, size_t field_size);

}  // namespace convtrans

#endif  // REDEZUR_TRANSPORT_WEBSOCKET_WEBSOCKET_URL_H
