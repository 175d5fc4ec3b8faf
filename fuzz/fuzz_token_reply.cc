// The token service's reply as the token call reads it: the HTTP response,
// its body tidied (strings holding JSON nested back in) and parsed by the
// library's one JSON parse. The first byte picks the piece size the bytes
// arrive in.
#include <cstddef>
#include <cstdint>
#include <string>

#include "platform/android_log.h"
#include "redezur/log.h"
#include "runtime/json/json_helpers.h"
#include "transport/http/http_byte_source.h"
#include "transport/http/http_json_tidy.h"
#include "transport/http/http_response_reader.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool quiet = [] {
    redezur::platform::SetAndroidLogToStderr(false);
    redezur::logsdk::Log::SetLevel(redezur::logsdk::Log::kError);
    return true;
  }();
  (void)quiet;
  if (size == 0) return 0;
  const std::string bytes(reinterpret_cast<const char*>(data) + 1, size - 1);
  // Bodies alone, as well as whole responses.
  std::string body;
  if (data[0] < 64) {
    body = bytes;
  } else {
    convtrans::HttpMemorySource source(bytes, 1 + data[0] % 64);
    convtrans::HttpResponseReader reader(&source, convtrans::HttpLimits());
    convtrans::HttpResponseHead head;
    if (!reader.ReadHead(&head) || head.redirect) return 0;
    if (!reader.ReadBody(head.headers, &body)) return 0;
  }
  const std::string tidy = convtrans::JsonStringTidy(body);
  Json::Value root;
  (void)redezur::config_json::ParseText(tidy, &root);
  return 0;
}
