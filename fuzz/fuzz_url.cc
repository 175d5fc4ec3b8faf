// Service URLs and direct host texts from the configuration, as the
// session and the HTTP client split them. The session's coded exception is
// its contract for a malformed URL; anything else escaping is a finding.
// The text up to the first line feed is the URL, the rest the host.
#include <cstddef>
#include <cstdint>
#include <string>

#include "dialog/session/orv_session_base.h"
#include "platform/android_log.h"
#include "redezur/log.h"
#include "transport/http/http_url.h"
#include "transport/net/exception_with_string.h"
#include "transport/websocket/websocket_url.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool quiet = [] {
    redezur::platform::SetAndroidLogToStderr(false);
    redezur::logsdk::Log::SetLevel(redezur::logsdk::Log::kError);
    return true;
  }();
  (void)quiet;
  const std::string text(reinterpret_cast<const char*>(data), size);
  const size_t cut = text.find('\n');
  const std::string url = text.substr(0, cut);
  const std::string host = cut == std::string::npos ? std::string() : text.substr(cut + 1);
  try {
    const convtrans::WebSocketUrl parsed = redezur::orvSessionBase::parseUrl(url, host);
    (void)parsed.IsTls();
    convtrans::WebSocketUrl copy;
    (void)convtrans::MakeWebSocketUrl(parsed.scheme, parsed.host, parsed.port, parsed.path, &copy);
  } catch (const util::ExceptionWithString&) {
  }
  bool tls = true;
  convtrans::HttpUrlParts parts;
  (void)convtrans::SplitHttpUrl(url, &tls, &parts);
  return 0;
}
