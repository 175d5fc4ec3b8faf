/*
 * Parses a response in the order it arrives: ReadHead first, then ReadBody with the headers it
 * collected. Lines are read byte by byte through buffer_, which may run ahead into the body, so
 * ReadExact empties that buffer before it asks the source for more. ReadBody picks chunked or
 * Content-Length framing, checks each announced size against the limits and inflates gzip data at
 * the end. After a failure the position in the stream is undefined for further parsing.
 */
#include "transport/http/http_response_reader.h"

#include <algorithm>
#include <cctype>

#include "runtime/log/log_macros.h"
#include "transport/http/http_gunzip.h"

namespace convtrans {
namespace {

constexpr const char* kTag = "Transfer";
constexpr size_t kPiece = 1024;

bool IsBlank(char c) { return c == ' ' || c == '\t'; }

// "HTTP/1.1 <number>"; -1 when the line does not read so.
int ParseStatus(const std::string& line) {
  static const std::string kPrefix = "HTTP/1.1";
  // A line shorter than the prefix does not match either.
  if (line.compare(0, kPrefix.size(), kPrefix) != 0) return -1;
  size_t i = kPrefix.size();
  while (i < line.size() && std::isspace(static_cast<unsigned char>(line[i]))) ++i;
  bool negative = false;
  if (i < line.size() && (line[i] == '+' || line[i] == '-')) negative = line[i++] == '-';
  int value = 0;
  size_t digits = 0;
  while (i < line.size() && std::isdigit(static_cast<unsigned char>(line[i]))) {
    // Nine digits at most keep value within an int.
    if (++digits > 9) return -1;
    value = value * 10 + (line[i++] - '0');
  }
  // Text after the digits is ignored, so "HTTP/1.1 200 OK" gives 200.
  if (digits == 0 || negative) return -1;
  return value;
}

// kTooLarge means above the limit passed in, which is the room left in the body and not a fixed
// size.
enum class ChunkSize { kOk, kInvalid, kTooLarge };

// Hexadecimal chunk size; anything after the digits (extensions) is ignored.
ChunkSize ParseChunkSize(const std::string& line, size_t limit, size_t* size) {
  size_t i = 0;
  while (i < line.size() && IsBlank(line[i])) ++i;
  if (i < line.size() && line[i] == '-') return ChunkSize::kInvalid;
  if (i < line.size() && line[i] == '+') ++i;
  // The prefix is skipped only if a digit follows; a bare "0x" reads as the digit 0.
  if (i + 2 < line.size() && line[i] == '0' && (line[i + 1] == 'x' || line[i + 1] == 'X') &&
      std::isxdigit(static_cast<unsigned char>(line[i + 2]))) {
    i += 2;
  }
  size_t value = 0;
  size_t digits = 0;
  for (; i < line.size() && std::isxdigit(static_cast<unsigned char>(line[i])); ++i, ++digits) {
    const char c = static_cast<char>(std::tolower(static_cast<unsigned char>(line[i])));
    const size_t d = c <= '9' ? static_cast<size_t>(c - '0') : static_cast<size_t>(c - 'a' + 10);
    // Tests value * 16 + d against limit without computing it, so nothing overflows. With limit
    // 100, "64" passes because 6 <= (100 - 4) / 16 = 6, while "65" (101) fails because 6 > (100 -
    // 5) / 16 = 5. Checking d first keeps limit - d from wrapping.
    if (d > limit || value > (limit - d) / 16) return ChunkSize::kTooLarge;
    value = value * 16 + d;
  }
  if (digits == 0) return ChunkSize::kInvalid;
  *size = value;
  return ChunkSize::kOk;
}

}  // namespace

// The source is kept as a plain pointer and not freed here, so it must outlive the reader. The
// limits are copied.
HttpResponseReader::HttpResponseReader(HttpByteSource* source, const HttpLimits& limits)
    : source_(source), limits_(limits) {}

// Gives 1 with a byte in *c, or passes on the source's 0 or negative result. The buffer is
// refilled only when fully used up, so no byte is lost between calls.
long HttpResponseReader::ReadByte(char* c) {
  if (buffer_pos_ == buffer_len_) {
    const long n = source_->ReadSome(buffer_, sizeof(buffer_));
    if (n <= 0) return n;
    buffer_pos_ = 0;
    buffer_len_ = static_cast<size_t>(n);
  }
  *c = buffer_[buffer_pos_++];
  return 1;
}

bool HttpResponseReader::ReadLine(std::string* line) {
  std::string buf;
  for (;;) {
    char c = 0;
    const long ret = ReadByte(&c);
    if (ret <= 0) {
      RZ_LOGE(kTag, "http_read fail ret %ld", ret);
      return false;
    }
    buf.push_back(c);
    const size_t n = buf.size();
    // A bare LF ends a line as well. This test comes before the length check, so 254 characters
    // plus CR LF, 256 in all, still pass.
    if ((n >= 2 && buf[n - 2] == '\r') || buf[n - 1] == '\n') break;
    if (n >= kMaxLineChars + 2) {
      RZ_LOGE(kTag, "ERROR: Got invalid status line connection");
      return false;
    }
  }
  while (!buf.empty() && (buf.back() == '\r' || buf.back() == '\n')) buf.pop_back();
  *line = buf.empty() ? std::string("\r\n") : buf;
  return true;
}

bool HttpResponseReader::ReadHead(HttpResponseHead* head) {
  RZ_LOGD(kTag, "receive http status response from server");
  std::string line;
  if (!ReadLine(&line)) {
    RZ_LOGE(kTag, "ssl read line fail");
    return false;
  }
  const int status = ParseStatus(line);
  if (status < 0 || status >= 400) RZ_LOGE(kTag, "ERROR: Got bad status connection:%d", status);
  // An unreadable status line does not stop the parse: status becomes 0 and the header fields are
  // still read, so callers must check status themselves.
  head->status = std::max(status, 0);
  head->redirect = false;
  // The closing empty line takes one round too, so a limit of 100 leaves space for 99 fields.
  for (int count = 0; count < limits_.max_header_lines; ++count) {
    if (!ReadLine(&line)) {
      RZ_LOGW(kTag, "read line fail");
      if (status == 302) RZ_LOGE(kTag, "get redirect host fail");
      return false;
    }
    if (line == "\r\n") {
      // The end of the block is success, except for a 302, which has then named no target.
      if (status != 302) return true;
      RZ_LOGE(kTag, "get redirect host fail");
      return false;
    }
    if (status == 302) {
      if (line.compare(0, 10, "location: ") == 0) {
        head->redirect = true;
        // The whole line is kept, field name included. Returning here leaves the remaining header
        // lines and any body unread, so ReadBody must not follow a redirect.
        head->location_line = line;
        return true;
      }
      continue;
    }
    SaveResponseHeader(line, &head->headers);
  }
  RZ_LOGE(kTag, "more than %d header lines", limits_.max_header_lines);
  return false;
}

void HttpResponseReader::SaveResponseHeader(const std::string& line, HttpHeaderMap* headers) {
  const size_t colon = line.find(':');
  // Lines without a colon or without a name are dropped silently.
  if (colon == 0 || colon == std::string::npos) return;
  const std::string name = line.substr(0, colon);
  // Steps over the colon and the space behind it. The size check keeps substr from throwing: "X:"
  // has size 2 and colon + 2 is 3, so the value is empty.
  const std::string value = colon + 2 <= line.size() ? line.substr(colon + 2) : std::string();
  RZ_LOGV(kTag, "resp header %s: %s", name.c_str(), value.c_str());
  headers->emplace(name, value);
}

// False means a field that is there but malformed. A missing field gives true with *length 0 and
// *present false.
bool HttpResponseReader::GetContentLength(const HttpHeaderMap& headers, long long* length,
                                          bool* present) {
  *length = 0;
  auto it = headers.find("Content-Length");
  if (it != headers.end()) {
    RZ_LOGV(kTag, "Content Length: %s", it->second.c_str());
  } else {
    it = headers.find("content-length");
    if (it != headers.end()) RZ_LOGV(kTag, "content length: %s", it->second.c_str());
  }
  *present = it != headers.end();
  if (!*present) return true;
  const std::string& text = it->second;
  size_t i = 0;
  while (i < text.size() && IsBlank(text[i])) ++i;
  long long value = 0;
  size_t digits = 0;
  for (; i < text.size() && std::isdigit(static_cast<unsigned char>(text[i])); ++i) {
    // The largest 18-digit number fits a long long, so the sum below cannot overflow.
    if (++digits > 18) return false;  // beyond any size we accept
    value = value * 10 + (text[i] - '0');
  }
  while (i < text.size() && IsBlank(text[i])) ++i;
  // Refuses an empty value and anything but blanks after the digits, such as "12a" or "12, 12".
  if (digits == 0 || i != text.size()) return false;
  *length = value;
  return true;
}

bool HttpResponseReader::IsChunked(const HttpHeaderMap& headers) {
  auto it = headers.find("Transfer-Encoding");
  if (it == headers.end()) return false;
  RZ_LOGV(kTag, "Transfer-Encoding: %s", it->second.c_str());
  return it->second == "chunked";
}

bool HttpResponseReader::IsGzip(const HttpHeaderMap& headers) {
  auto it = headers.find("Content-Encoding");
  if (it == headers.end()) return false;
  RZ_LOGV(kTag, "content type %s", it->second.c_str());
  return it->second == "gzip";
}

// Grows *out only as data arrives, so a large announced length costs no memory up front. For len
// 3000 with 200 bytes buffered, a source that fills every request gives pieces of 200, 1024, 1024
// and 752.
bool HttpResponseReader::ReadExact(size_t len, std::string* out, bool chunk) {
  size_t got = 0;
  while (got < len) {
    const size_t want = std::min(kPiece, len - got);
    long n = 0;
    if (buffer_pos_ < buffer_len_) {
      n = static_cast<long>(std::min(want, buffer_len_ - buffer_pos_));
      out->append(buffer_ + buffer_pos_, static_cast<size_t>(n));
      buffer_pos_ += static_cast<size_t>(n);
    } else {
      const size_t old = out->size();
      // Space is added for the read and then trimmed to what came in; on an error the trim removes
      // all of it.
      out->resize(old + want);
      n = source_->ReadSome(&(*out)[old], want);
      out->resize(old + static_cast<size_t>(std::max(n, 0L)));
      if (n <= 0) {
        if (n < 0) RZ_LOGE(kTag, "http_read fail ret %ld", n);
        // The end of the stream before len bytes is a failure too, and the bytes received so far
        // stay in *out.
        return false;
      }
    }
    got += static_cast<size_t>(n);
    if (chunk) {
      RZ_LOGV(kTag, "----->>> chunk received len %ld", n);
    } else {
      RZ_LOGV(kTag, "----->>> total received len %zu", got);
    }
  }
  return true;
}

// Inflates into a separate string and swaps only on success, so a failure leaves the compressed
// data in place.
bool HttpResponseReader::Inflate(std::string* data) {
  std::string out;
  const int ret = HttpGunzip(data->data(), data->size(), &out, true, limits_.max_inflated_bytes);
  if (ret != 0) return false;
  RZ_LOGV(kTag, "response unzip output len %zu", out.size());
  data->swap(out);
  return true;
}

bool HttpResponseReader::ReadBody(const HttpHeaderMap& headers, std::string* body) {
  body->clear();
  // Chunked framing wins, and a Content-Length sent along with it is not looked at.
  return IsChunked(headers) ? ReadChunkedBody(headers, body) : ReadContentBody(headers, body);
}

bool HttpResponseReader::ReadContentBody(const HttpHeaderMap& headers, std::string* body) {
  long long length = 0;
  bool present = false;
  if (!GetContentLength(headers, &length, &present)) {
    RZ_LOGE(kTag, "invalid content length");
    return false;
  }
  // Covers both a missing field and an explicit 0, so a response without a body ends as false
  // here.
  if (length == 0) {
    RZ_LOGE(kTag, "content is empty");
    return false;
  }
  // The parser accepts digits only, so length is not negative and the cast keeps its value.
  if (static_cast<unsigned long long>(length) > limits_.max_body_bytes) {
    RZ_LOGE(kTag, "content length %lld exceeds %zu bytes", length, limits_.max_body_bytes);
    return false;
  }
  if (!ReadExact(static_cast<size_t>(length), body, false)) return false;
  if (IsGzip(headers) && !Inflate(body)) return false;
  RZ_LOGV(kTag, "----->>> response %zu bytes", body->size());
  return true;
}

bool HttpResponseReader::ReadChunkedBody(const HttpHeaderMap& headers, std::string* body) {
  int blanks = 0;
  std::string line;
  for (;;) {
    if (!ReadLine(&line)) {
      RZ_LOGE(kTag, "ssl read line fail");
      return false;
    }
    // The CR LF that closes a chunk's data reads as an empty line, so one blank before the next
    // size is normal. The counter bounds a peer that sends nothing else.
    if (line == "\r\n") {
      if (++blanks > limits_.max_blank_chunk_lines) {
        RZ_LOGE(kTag, "more than %d blank lines between chunks", limits_.max_blank_chunk_lines);
        return false;
      }
      continue;
    }
    blanks = 0;
    size_t size = 0;
    // Each accepted chunk fits the room left, so the body stays within max_body_bytes and this
    // cannot wrap.
    const size_t room = limits_.max_body_bytes - body->size();
    const ChunkSize parsed = ParseChunkSize(line, room, &size);
    if (parsed == ChunkSize::kInvalid) {
      RZ_LOGE(kTag, "read chunk size failed");
      return false;
    }
    if (parsed == ChunkSize::kTooLarge) {
      RZ_LOGE(kTag, "chunked body exceeds %zu bytes", limits_.max_body_bytes);
      return false;
    }
    if (size == 0) {
      RZ_LOGV(kTag, "receive all chunks.");
      // Trailer fields and the final empty line stay unread.
      break;
    }
    RZ_LOGV(kTag, "read chunk size %zu", size);
    RZ_LOGV(kTag, "realloc buffer %zu", body->size() + size + 1);
    if (!ReadExact(size, body, true)) return false;
    RZ_LOGV(kTag, "----->>> total received len %zu", body->size());
  }
  // Zero bytes are no gzip stream, so Inflate would turn an empty body into a failure.
  if (body->empty()) return true;
  if (IsGzip(headers) && !Inflate(body)) return false;
  RZ_LOGV(kTag, "----->>> response %zu bytes", body->size());
  return true;
}

}  // namespace convtrans
