/*
 * Carries out the client side of the WebSocket upgrade. The caller makes a key, sends the request
 * built around it, and passes the accept value computed from that same key to ReadUpgradeReply,
 * which compares it with the server's. The request is also built in two forms that leave the token
 * out, for logs and error texts. The reply is read line by line through ReadLine, and the first
 * failed check ends the reading with a status and an error text.
 */
#include "transport/websocket/ws_handshake.h"

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <cctype>
#include <cstdio>
#include <cstring>
#include <random>

#include "runtime/json/json_helpers.h"

namespace convtrans {

namespace {

const char kGuid[] = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";

// Base64 turns 3 bytes into 4 characters, rounded up: 16 bytes give 24, a 20-byte digest gives 28.
// The extra byte takes the NUL that EVP_EncodeBlock writes, and the resize drops it again.
std::string Base64(const unsigned char* data, size_t n) {
  std::string out(4 * ((n + 2) / 3) + 1, '\0');
  int len = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(&out[0]), data, static_cast<int>(n));
  out.resize(len > 0 ? static_cast<size_t>(len) : 0);
  return out;
}

std::string Trim(const std::string& s) {
  size_t b = 0;
  size_t e = s.size();
  while (b < e && (s[b] == ' ' || s[b] == '\t')) ++b;
  while (e > b && (s[e - 1] == ' ' || s[e - 1] == '\t' || s[e - 1] == '\r' || s[e - 1] == '\n')) {
    --e;
  }
  return s.substr(b, e - b);
}

bool EqualsNoCase(const std::string& a, const char* b) {
  size_t n = std::strlen(b);
  if (a.size() != n) return false;
  for (size_t i = 0; i < n; ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) !=
        std::tolower(static_cast<unsigned char>(b[i]))) {
      return false;
    }
  }
  return true;
}

std::string StripCrLf(const std::string& line) {
  std::string s = line;
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
  return s;
}

enum class LineResult { kOk, kReadFailed, kTooLong };

// One line, a byte at a time, ending after CR plus one byte or at LF.
LineResult ReadLine(WsByteSource& source, std::string* line, size_t* total) {
  line->clear();
  while (true) {
    uint8_t c;
    int rc = source.ReadSome(&c, 1);
    // Zero, a time-out, fails here, whereas ReadExactlyFrom would wait on.
    if (rc <= 0) return LineResult::kReadFailed;
    line->push_back(static_cast<char>(c));
    ++*total;
    size_t n = line->size();
    if (n >= 2 && ((*line)[n - 2] == '\r' || (*line)[n - 1] == '\n')) return LineResult::kOk;
    // Tested after the line end, so a line of exactly 1023 bytes including its ending still
    // passes.
    if (n >= kMaxHandshakeLine) return LineResult::kTooLong;
  }
}

}  // namespace

std::string MakeWebSocketKey() {
  unsigned char nonce[16];
  if (RAND_bytes(nonce, sizeof(nonce)) != 1) {
    std::random_device device;
    for (size_t i = 0; i < sizeof(nonce); ++i) nonce[i] = static_cast<unsigned char>(device());
  }
  return Base64(nonce, sizeof(nonce));
}

// The key is hashed as its base64 text, not decoded first. If the digest fails the result is
// empty, which ReadUpgradeReply refuses as an expected value.
std::string ComputeWebSocketAccept(const std::string& key) {
  std::string input = key + kGuid;
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int digest_len = 0;
  if (EVP_Digest(input.data(), input.size(), digest, &digest_len, EVP_sha1(), nullptr) != 1) {
    return std::string();
  }
  return Base64(digest, digest_len);
}

UpgradeRequest BuildUpgradeRequest(const WebSocketUrl& url, const std::string& key,
                                   const std::string& token, int protocol_mode) {
  // Built as strings: a long path is never cut short.
  std::string head = std::string("GET /") + url.path + " HTTP/1.1\r\n";
  head += std::string("Host: ") + url.host;
  // Port 80 is left out whatever the scheme, so a TLS target on port 443 has its port written out.
  if (url.port != 80) head += ":" + std::to_string(url.port);
  head += "\r\n";
  head += "Upgrade: websocket\r\n";
  head += "Connection: Upgrade\r\n";
  head += "Sec-WebSocket-Key: " + key + "\r\n";
  head += "Sec-WebSocket-Version: 13\r\n";

  // In mode 3 the lead includes the word "bearer", so safe_text still shows which kind of
  // authorization was used.
  std::string lead = protocol_mode == 3 ? "Authorization: bearer" : "X-ORV-Token";
  const std::string separator = protocol_mode == 3 ? " " : ": ";
  UpgradeRequest request;
  request.text = head + lead + separator + token + "\r\n\r\n";
  // Not one character of the key: a prefix of a short key is most of it.
  const std::string shown = lead + separator + "<" + std::to_string(token.size()) + " characters>";
  // A credential in the URL's query is masked in the copies too.
  const std::string masked_head = redezur::config_json::MaskCredentialsInText(head);
  request.log_text = masked_head + shown + "\r\n\r\n";
  request.safe_text = masked_head + lead + "\r\n\r\n";
  return request;
}

// reply.status starts as kReadFailed, so the early returns that set just an error text report a
// read failure.
UpgradeReply ReadUpgradeReply(WsByteSource& source, const std::string& expected_accept) {
  UpgradeReply reply;
  size_t total = 0;
  std::string line;
  LineResult r = ReadLine(source, &line, &total);
  if (r == LineResult::kReadFailed) {
    reply.error = " ws read first line fail";
    return reply;
  }
  // Stored before the length check so that the error for an overlong line can quote what was read.
  reply.status_line = StripCrLf(line);
  if (r == LineResult::kTooLong) {
    reply.status_too_long = true;
    reply.error = " SSL_read first line error read line=" + reply.status_line;
    return reply;
  }
  int status = 0;
  // The reason phrase is ignored: "HTTP/1.1 101 Switching Protocols" yields 101. A reply starting
  // "HTTP/1.0" does not match the literal text and fails as a bad status.
  if (std::sscanf(reply.status_line.c_str(), "HTTP/1.1 %d", &status) != 1 || status != 101) {
    reply.status = UpgradeReplyStatus::kBadStatus;
    reply.error = " Got bad status";
    return reply;
  }
  reply.status_ok = true;
  std::string accept;
  bool have_accept = false;
  while (true) {
    r = ReadLine(source, &line, &total);
    if (r != LineResult::kOk) {
      reply.error = r == LineResult::kTooLong ? " ws_read for http resp error errcode=line too long"
                                              : " ws_read for http resp error errcode=-1";
      return reply;
    }
    if (line == "\r\n" || line == "\n" || line.compare(0, 2, "\r\n") == 0) break;
    // total includes the status line. Since it is checked after a line is read, reading can pass
    // the cap by at most one line.
    if (total > kMaxHandshakeBytes) {
      reply.error = " ws_read for http resp error errcode=reply header too large";
      return reply;
    }
    std::string text = StripCrLf(line);
    reply.header_lines.push_back(text);
    size_t colon = text.find(':');
    // A line without a colon is kept for the log but otherwise skipped.
    if (colon == std::string::npos) continue;
    // Header names compare without regard to case, while the value below must match exactly
    // because base64 is case-sensitive. If the header is repeated, the last value counts.
    if (EqualsNoCase(Trim(text.substr(0, colon)), "Sec-WebSocket-Accept")) {
      accept = Trim(text.substr(colon + 1));
      have_accept = true;
    }
  }
  // An empty expected value is refused, or a server sending an empty header would match a failed
  // digest.
  if (!have_accept || expected_accept.empty() || accept != expected_accept) {
    reply.status = UpgradeReplyStatus::kBadAccept;
    reply.error = have_accept ? " Got bad Sec-WebSocket-Accept" : " Got no Sec-WebSocket-Accept";
    return reply;
  }
  reply.status = UpgradeReplyStatus::kOk;
  return reply;
}

}  // namespace convtrans
