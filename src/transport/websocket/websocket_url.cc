/*
 * Fills the fixed-size fields of a connection target from strings and a port, clearing the target
 * first and again on failure so that no half-filled one is left.
 */
#include "transport/websocket/websocket_url.h"

#include <cstring>

namespace convtrans {

bool WebSocketUrl::IsTls() const { return std::strcmp(scheme, "wss") == 0; }

bool CopyUrlField(const std::string& text, char* field, size_t field_size) {
  if (field_size == 0) return false;
  field[0] = '\0';
  // The strict bound leaves room for the NUL: scheme[10] takes at most 9 characters. An embedded
  // NUL would end the field early for strcmp.
  if (text.size() >= field_size || text.find('\0') != std::string::npos) return false;
  std::memcpy(field, text.data(), text.size());
  field[text.size()] = '\0';
  return true;
}

bool MakeWebSocketUrl(const std::string& scheme, const std::string& host, int port,
                      const std::string& path, WebSocketUrl* url) {
  *url = WebSocketUrl();
  if (port < 0 || port > 65535 || !CopyUrlField(scheme, url->scheme, sizeof(url->scheme)) ||
      !CopyUrlField(host, url->host, sizeof(url->host)) ||
      !CopyUrlField(path, url->path, sizeof(url->path))) {
    *url = WebSocketUrl();
    return false;
  }
  url->port = port;
  return true;
}

}  // namespace convtrans
