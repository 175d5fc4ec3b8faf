// HTTP responses as a server could send them: status line, header fields,
// Content-Length or chunked bodies, gzip, then the JSON tidy step. The
// first byte picks how the bytes arrive (piece size), so reads that split
// lines and chunks anywhere are covered.
#include <cstddef>
#include <cstdint>
#include <string>

#include "platform/android_log.h"
#include "redezur/log.h"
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
  const size_t piece = 1 + data[0] % 64;
  convtrans::HttpMemorySource source(std::string(reinterpret_cast<const char*>(data) + 1, size - 1),
                                     data[0] >= 128 ? 1024 : piece);
  convtrans::HttpLimits limits;
  limits.max_body_bytes = 64 * 1024;
  limits.max_inflated_bytes = 256 * 1024;
  limits.max_header_lines = 50;
  convtrans::HttpResponseReader reader(&source, limits);
  convtrans::HttpResponseHead head;
  if (!reader.ReadHead(&head) || head.redirect) return 0;
  std::string body;
  if (reader.ReadBody(head.headers, &body) && !body.empty()) {
    (void)convtrans::JsonStringTidy(body);
  }
  return 0;
}
