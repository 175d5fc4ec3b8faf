#ifndef REDEZUR_TRANSPORT_HTTP_HTTP_RESPONSE_READER_H
#define REDEZUR_TRANSPORT_HTTP_HTTP_RESPONSE_READER_H

#include <cstddef>
#include <map>
#include <string>

#include "transport/http/http_byte_source.h"

namespace convtrans {

using HttpHeaderMap = std::map<std::string, std::string>;

// Bounds on what one response may make the client hold.
struct HttpLimits {
  size_t max_body_bytes = 8u << 20;      // body as received (before inflating)
  size_t max_inflated_bytes = 8u << 20;  // body after gzip
  int max_header_lines = 100;            // header lines of one response
  int max_blank_chunk_lines = 4;         // blank lines in a row between chunks
};

// The status line and header block of one response.
struct HttpResponseHead {
  int status = 0;         // 0 when the status line did not parse
  bool redirect = false;  // status 302: location_line holds the target
  std::string location_line;
  HttpHeaderMap headers;
};

// Parses one HTTP/1.1 response from a byte source: status line, a 302's
// location field, header fields, and a body given by Content-Length or in
// chunks, optionally gzip-compressed. Every size read from the peer is
// range-checked against HttpLimits before anything is allocated.
class HttpResponseReader {
 public:
  // A line holds at most this many characters before its CR LF.
  static constexpr size_t kMaxLineChars = 254;

  HttpResponseReader(HttpByteSource* source, const HttpLimits& limits);

  // One line. The empty line comes back as "\r\n"; other lines lose their
  // trailing CR and LF. False on a read failure or an overlong line.
  bool ReadLine(std::string* line);
  // The status line, then for 302 the location field, else the header
  // fields up to the empty line. A status of 400 or more is no failure.
  bool ReadHead(HttpResponseHead* head);
  // The body the header fields announce; inflated when gzip. An empty
  // chunked body gives true with an empty *body.
  bool ReadBody(const HttpHeaderMap& headers, std::string* body);

  // Field lookups by their exact names.
  static bool GetContentLength(const HttpHeaderMap& headers, long long* length, bool* present);
  static bool IsChunked(const HttpHeaderMap& headers);
  static bool IsGzip(const HttpHeaderMap& headers);
  // Adds "name: value" to the map; the first value of a name is kept.
  static void SaveResponseHeader(const std::string& line, HttpHeaderMap* headers);

 private:
  long ReadByte(char* c);
  // Exactly len bytes appended to *out, in pieces of at most 1024.
  bool ReadExact(size_t len, std::string* out, bool chunk);
  bool ReadContentBody(const HttpHeaderMap& headers, std::string* body);
  bool ReadChunkedBody(const HttpHeaderMap& headers, std::string* body);
  bool Inflate(std::string* data);

  HttpByteSource* source_;
  HttpLimits limits_;
  char buffer_[1024];
  size_t buffer_pos_ = 0;
  size_t buffer_len_ = 0;
};

}  // namespace convtrans

#endif  // REDEZUR_TRANSPORT_HTTP_HTTP_RESPONSE_READER_H
