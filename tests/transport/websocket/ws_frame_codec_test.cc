// Frame encoding, masking, the frame reader's message assembly and protocol
// checks, and the upgrade request/reply, all on in-memory bytes.
#include <gtest/gtest.h>

#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "transport/websocket/ws_frame_reader.h"
#include "transport/websocket/ws_frame_writer.h"
#include "transport/websocket/ws_handshake.h"

namespace convtrans {
namespace {

// Hands out at most chunk_ bytes per call, so a reader has to cope with short reads: at the
// default of 7, a ten-byte frame header can't arrive in one call. The end of the bytes reads as
// -1, a failed read, which is what ends the loop in ReadAll.
class MemorySource : public WsByteSource {
 public:
  explicit MemorySource(std::vector<uint8_t> bytes, size_t chunk = 7)
      : bytes_(std::move(bytes)), chunk_(chunk) {}
  int ReadSome(uint8_t* buffer, size_t n) override {
    if (pos_ >= bytes_.size()) return -1;
    // Three limits apply: the room in the buffer, the bytes left and the chunk size.
    size_t take = std::min({n, bytes_.size() - pos_, chunk_});
    std::memcpy(buffer, bytes_.data() + pos_, take);
    pos_ += take;
    return static_cast<int>(take);
  }

 private:
  std::vector<uint8_t> bytes_;
  // Must be above zero, or ReadSome would return 0 without moving pos_ and a reader that retries
  // would not advance.
  size_t chunk_;
  size_t pos_ = 0;
};

// A server frame (unmasked unless a key is given).
std::vector<uint8_t> ServerFrame(int opcode, const std::string& payload, bool fin = true,
                                 const uint8_t* key = nullptr) {
  std::vector<uint8_t> out;
  // The top bit is FIN and the low four hold the opcode, so a whole text frame starts with 0x81.
  // The opcode isn't checked, which lets the violation cases pass reserved values such as 3 and
  // 0xb.
  out.push_back(static_cast<uint8_t>((fin ? 0x80 : 0) | opcode));
  size_t n = payload.size();
  uint8_t mask_bit = key ? 0x80 : 0;
  // The shortest length form is used. Up to 125 the length sits in the second byte; 126 there
  // announces two length bytes and 127 announces eight, high byte first. A payload of 300 gives
  // 126, 0x01, 0x2c.
  if (n <= 125) {
    out.push_back(static_cast<uint8_t>(mask_bit | n));
  } else if (n <= 0xffff) {
    out.push_back(mask_bit | 126);
    out.push_back(static_cast<uint8_t>(n >> 8));
    out.push_back(static_cast<uint8_t>(n));
  } else {
    out.push_back(mask_bit | 127);
    // The length is widened to 64 bits first, since shifting a 32-bit size_t by 56 would be
    // undefined. For 70000 the last three bytes are 0x01, 0x11, 0x70 and the five before them are
    // zero.
    for (int i = 7; i >= 0; --i) out.push_back(static_cast<uint8_t>(uint64_t(n) >> (8 * i)));
  }
  if (key) out.insert(out.end(), key, key + 4);
  for (size_t i = 0; i < n; ++i) {
    // Without a key the byte is XORed with 0 and stays as it is.
    out.push_back(static_cast<uint8_t>(payload[i]) ^ (key ? key[i % 4] : 0));
  }
  return out;
}

std::vector<uint8_t> Concat(std::initializer_list<std::vector<uint8_t>> parts) {
  std::vector<uint8_t> out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// What a run of ReadAll saw before reading stopped. The error text is copied from the reader at
// any stop, running out of bytes included, so protocol_error is the field that tells a broken rule
// from a plain end of input.
struct Outcome {
  std::vector<util::WebsocketFrame> messages;  // complete messages and closes
  std::vector<std::string> pings;
  int pongs = 0;
  bool failed = false;
  bool protocol_error = false;
  std::string error;
};

// Feeds the bytes to one reader until ReadFrame fails, which is the only way out of the loop. A
// close frame is recorded like a message and doesn't stop the reading, so frames placed after it
// would still be read.
Outcome ReadAll(std::vector<uint8_t> bytes, WsReadLimits limits = WsReadLimits()) {
  MemorySource source(std::move(bytes));
  WsFrameReader reader(limits);
  Outcome out;
  std::vector<uint8_t> frame;
  WsFrameHeader header;
  util::WebsocketFrame message;
  while (true) {
    WsFrameEvent event;
    if (reader.ReadFrame(source, &frame, &header, &message, &event) != 0) {
      out.protocol_error = reader.last_failure_was_protocol_error();
      out.failed = out.protocol_error;
      out.error = reader.error();
      return out;
    }
    if (event == WsFrameEvent::kMessageComplete || event == WsFrameEvent::kClose) {
      // The same message object goes into each ReadFrame call, so its data is cleared once copied;
      // the next call then starts without the bytes already delivered. Fragments that complete
      // nothing match no branch here, and message is left alone for the next call.
      out.messages.push_back(message);
      message.data.clear();
    } else if (event == WsFrameEvent::kPing) {
      // For a ping the payload is taken from frame, which holds the raw header too, so the copy
      // starts after header_size bytes.
      out.pings.emplace_back(frame.begin() + header.header_size, frame.end());
    } else if (event == WsFrameEvent::kPong) {
      ++out.pongs;
    }
  }
}

// A client header is two bytes, then zero, two or eight length bytes, then the four-byte key,
// which gives 6, 8 or 14. The cases sit on both sides of each change of form: 125 and 126, 65535
// and 65536.
TEST(WsFrameWriterTest, HeaderLengthForms) {
  struct Case {
    uint64_t length;
    size_t header_size;
    int code;
  } cases[] = {{0, 6, 0},       {125, 6, 125},    {126, 8, 126},   {200, 8, 126},
               {65535, 8, 126}, {65536, 14, 127}, {70000, 14, 127}};
  const uint8_t key[4] = {1, 2, 3, 4};
  for (const auto& c : cases) {
    uint8_t out[kMaxWsHeaderSize];
    size_t n = EncodeWsHeader(kWsOpBinary, kFrameWhole, c.length, key, out);
    EXPECT_EQ(n, c.header_size) << c.length;
    // FIN (0x80) together with the binary opcode 2.
    EXPECT_EQ(out[0], 0x82) << c.length;
    EXPECT_EQ(out[1] & 0x80, 0x80) << "client frames are always masked";
    EXPECT_EQ(out[1] & 0x7f, c.code) << c.length;
    // Reads the length back the way a peer would. A code up to 125 is the length itself; otherwise
    // the bytes from out[2] on are joined high byte first. For 65536 only out[7] is 1, and the two
    // shifts after it make 0x10000.
    uint64_t decoded = c.code <= 125 ? uint64_t(c.code) : 0;
    if (c.code == 126) decoded = (uint64_t(out[2]) << 8) | out[3];
    if (c.code == 127) {
      for (int i = 0; i < 8; ++i) decoded = (decoded << 8) | out[2 + i];
    }
    EXPECT_EQ(decoded, c.length);
    // The key takes the last four bytes of the header, directly before the payload.
    EXPECT_EQ(0, std::memcmp(out + n - 4, key, 4));
  }
}

// Only the first frame of a message names its type. The text opcode is passed in each case, yet
// the middle and last kinds must write opcode 0, continuation, and only the whole and last kinds
// set FIN: 0x81, 0x01, 0x00, 0x80.
TEST(WsFrameWriterTest, FragmentKindsSetFinAndOpcode) {
  struct Case {
    FrameFragment kind;
    uint8_t byte0;
  } cases[] = {{kFrameWhole, 0x81}, {kFrameFirst, 0x01}, {kFrameMiddle, 0x00}, {kFrameLast, 0x80}};
  const uint8_t key[4] = {0, 0, 0, 0};
  for (const auto& c : cases) {
    uint8_t out[kMaxWsHeaderSize];
    EncodeWsHeader(kWsOpText, c.kind, 5, key, out);
    EXPECT_EQ(out[0], c.byte0) << c.kind;
  }
}

TEST(WsFrameWriterTest, WordWiseMaskingMatchesTheByteRule) {
  const uint8_t key[4] = {0xde, 0xad, 0xbe, 0xef};
  // The sizes lie just below, at and above 8 and 32, where a word loop hands over to its byte
  // tail; 1027 leaves three bytes after the last full eight.
  for (size_t n : {0u, 1u, 3u, 7u, 8u, 9u, 31u, 32u, 33u, 100u, 1027u}) {
    std::vector<uint8_t> src(n);
    // Since 37 is odd, the values don't repeat within 256 bytes, so a byte copied from a wrong
    // place nearby shows up.
    for (size_t i = 0; i < n; ++i) src[i] = static_cast<uint8_t>(i * 37 + 11);
    // Unaligned source and destination.
    std::vector<uint8_t> in(n + 1), out(n + 3);
    // An empty vector may return a null data pointer, which memcpy must not be given even for zero
    // bytes.
    if (n > 0) std::memcpy(in.data() + 1, src.data(), n);
    // The key has to turn with the payload index and not with the address: the first byte takes
    // key[0] although it lies at offset 1 in the source and offset 3 in the destination.
    MaskCopy(in.data() + 1, out.data() + 3, n, key);
    for (size_t i = 0; i < n; ++i) {
      ASSERT_EQ(out[3 + i], src[i] ^ key[i % 4]) << "n=" << n << " i=" << i;
    }
    // XOR with the same key a second time brings the original bytes back.
    UnmaskInPlace(out.data() + 3, n, key);
    EXPECT_TRUE(n == 0 || std::memcmp(out.data() + 3, src.data(), n) == 0);
  }
}

// The bound tolerates up to nine repeated keys among the 2000, while random 32-bit keys would give
// about 0.0005 repeats on average.
TEST(WsFrameWriterTest, MaskingKeysAreFreshPerFrame) {
  std::set<uint32_t> keys;
  for (int i = 0; i < 2000; ++i) {
    uint8_t key[4];
    NextMaskingKey(key);
    uint32_t v;
    // The bytes are copied because a cast of the array to uint32_t could break alignment and
    // aliasing rules. Byte order doesn't matter, as the values are only compared with each other.
    std::memcpy(&v, key, 4);
    keys.insert(v);
  }
  // 2000 random 32-bit values collide with negligible probability; a fixed
  // or short-cycle key would give a handful.
  EXPECT_GT(keys.size(), 1990u);
}

TEST(WsFrameReaderTest, AssemblesMessagesAcrossInterleavedControlFrames) {
  // The close payload is written as two literals because b is a hex digit: joined, the escape
  // would read on into "bye". The binary frame of 70000 bytes takes the eight-byte length form.
  Outcome out = ReadAll(Concat({
      ServerFrame(kWsOpText, "hel", false),
      ServerFrame(kWsOpPing, "p1"),
      ServerFrame(kWsOpContinuation, "lo ", false),
      ServerFrame(kWsOpPong, ""),
      ServerFrame(kWsOpContinuation, "world"),
      ServerFrame(kWsOpBinary, std::string(70000, 'b')),
      ServerFrame(kWsOpText, ""),
      ServerFrame(kWsOpClose,
                  "\x03\xe8"
                  "bye"),
  }));
  // Seven data frames and the close make four entries: the joined text, the binary, the empty text
  // and the close. An empty message still counts as one, and the ping and pong between the
  // fragments leave no bytes in the text.
  ASSERT_EQ(out.messages.size(), 4u) << out.error;
  EXPECT_EQ(out.messages[0].type, 1);
  EXPECT_EQ(std::string(out.messages[0].data.begin(), out.messages[0].data.end()), "hello world");
  EXPECT_EQ(out.messages[1].type, 2);
  EXPECT_EQ(out.messages[1].data, std::vector<uint8_t>(70000, 'b'));
  EXPECT_EQ(out.messages[2].type, 1);
  EXPECT_TRUE(out.messages[2].data.empty());
  EXPECT_EQ(out.messages[3].type, 8);
  // The first two payload bytes are the status, 0x03e8 = 1000, and only the reason after them
  // stays in data.
  EXPECT_EQ(out.messages[3].close_code, 1000);
  EXPECT_EQ(std::string(out.messages[3].data.begin(), out.messages[3].data.end()), "bye");
  EXPECT_EQ(out.pings, std::vector<std::string>{"p1"});
  EXPECT_EQ(out.pongs, 1);
  EXPECT_FALSE(out.failed);
}

// The unfinished text is not delivered, and its bytes must not show up in the close reason. The
// status bytes 0x03e9 give 1001.
TEST(WsFrameReaderTest, CloseInsideAFragmentedMessageStandsAlone) {
  Outcome out = ReadAll(Concat({ServerFrame(kWsOpText, "partial", false), ServerFrame(kWsOpClose,
                                                                                      "\x03\xe9"
                                                                                      "gone")}));
  ASSERT_EQ(out.messages.size(), 1u);
  EXPECT_EQ(out.messages[0].type, 8);
  EXPECT_EQ(out.messages[0].close_code, 1001);
  EXPECT_EQ(std::string(out.messages[0].data.begin(), out.messages[0].data.end()), "gone");
}

TEST(WsFrameReaderTest, EmptyCloseHasNoStatusCode) {
  Outcome out = ReadAll(ServerFrame(kWsOpClose, ""));
  ASSERT_EQ(out.messages.size(), 1u);
  // 1005 is the value the WebSocket standard reserves for "no status received"; it stands for an
  // absent code and isn't sent in a frame.
  EXPECT_EQ(out.messages[0].close_code, 1005);
  EXPECT_TRUE(out.messages[0].data.empty());
}

// One byte sequence that breaks a rule. error_part is a piece of the expected error text, so a
// case passes only if the intended check refused the bytes, not just some check.
struct ViolationCase {
  const char* name;
  std::vector<uint8_t> bytes;
  const char* error_part;
};

class WsFrameReaderViolationTest : public ::testing::TestWithParam<ViolationCase> {};

TEST_P(WsFrameReaderViolationTest, IsAProtocolError) {
  // The caps are chosen so that the two size cases meet different limits. Two fragments of 80000
  // each fit the frame cap of 100000 but add up to 160000, over the message cap of 150000.
  WsReadLimits limits;
  limits.max_frame_bytes = 100000;
  limits.max_message_bytes = 150000;
  Outcome out = ReadAll(GetParam().bytes, limits);
  EXPECT_TRUE(out.protocol_error) << out.error;
  EXPECT_NE(out.error.find(GetParam().error_part), std::string::npos) << out.error;
  // Cases that open with a valid fragment must not deliver that part either.
  EXPECT_TRUE(out.messages.empty());
}

// Spells out header bytes by hand for lengths that ServerFrame can't produce, since it writes the
// true size of its payload. The "frame_over_cap" header announces 0x7f000000 bytes with none
// following, so the reader has to refuse it from the header alone; trying to read the body would
// end as a read failure and not as a protocol error.
std::vector<uint8_t> RawHeader(std::initializer_list<uint8_t> bytes) { return bytes; }

const uint8_t kSomeKey[4] = {9, 8, 7, 6};

// Several cases stand right at a limit: a ping of 126 bytes is one over the control frame maximum
// of 125, and a close with one byte can't hold its two-byte status. The case names become part of
// the gtest names, so they must be unique and use only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Cases, WsFrameReaderViolationTest,
    ::testing::Values(
        ViolationCase{"continuation_without_start", ServerFrame(kWsOpContinuation, "x"),
                      "without a started message"},
        ViolationCase{"data_inside_fragment",
                      Concat({ServerFrame(kWsOpText, "a", false), ServerFrame(kWsOpBinary, "b")}),
                      "inside a fragmented message"},
        ViolationCase{"masked_text", ServerFrame(kWsOpText, "hi", true, kSomeKey),
                      "masked frame from the server"},
        ViolationCase{"masked_continuation",
                      Concat({ServerFrame(kWsOpText, "a", false),
                              ServerFrame(kWsOpContinuation, "b", true, kSomeKey)}),
                      "masked frame from the server"},
        ViolationCase{"masked_ping", ServerFrame(kWsOpPing, "p", true, kSomeKey),
                      "masked frame from the server"},
        ViolationCase{"reserved_data_opcode", ServerFrame(3, "x"), "reserved data opcode"},
        ViolationCase{"reserved_control_opcode", ServerFrame(0xb, "x"), "reserved control"},
        ViolationCase{"fragmented_ping", ServerFrame(kWsOpPing, "x", false), "fragmented control"},
        ViolationCase{"long_ping", ServerFrame(kWsOpPing, std::string(126, 'p')),
                      "control frame payload"},
        ViolationCase{"one_byte_close", ServerFrame(kWsOpClose, "\x03"), "one-byte"},
        ViolationCase{"top_bit_length", RawHeader({0x82, 127, 0x80, 0, 0, 0, 0, 0, 0, 5}),
                      "most significant"},
        ViolationCase{"frame_over_cap", RawHeader({0x82, 127, 0, 0, 0, 0, 0x7f, 0, 0, 0}),
                      "exceeds the limit"},
        ViolationCase{"message_over_cap",
                      Concat({ServerFrame(kWsOpBinary, std::string(80000, 'a'), false),
                              ServerFrame(kWsOpContinuation, std::string(80000, 'b'))}),
                      "message of more than"}),
    [](const ::testing::TestParamInfo<ViolationCase>& info) { return info.param.name; });

TEST(WsFrameReaderTest, TruncatedInputIsAReadFailureNotAProtocolError) {
  std::vector<uint8_t> bytes = ServerFrame(kWsOpBinary, std::string(300, 'z'));
  // The full frame is 304 bytes, four of them header. Cutting it to 100 leaves the header whole
  // and 96 of the 300 payload bytes, so the failure falls in the body.
  bytes.resize(100);
  Outcome out = ReadAll(bytes);
  EXPECT_FALSE(out.protocol_error);
  EXPECT_NE(out.error.find("recv body failed"), std::string::npos) << out.error;
}

TEST(WsHandshakeTest, AcceptValueFollowsTheRfcExample) {
  EXPECT_EQ(ComputeWebSocketAccept("dGhlIHNhbXBsZSBub25jZQ=="), "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=");
  std::string a = MakeWebSocketKey();
  std::string b = MakeWebSocketKey();
  // A key is 16 bytes in base64, which makes 24 characters with padding.
  EXPECT_EQ(a.size(), 24u);
  EXPECT_NE(a, b);
}

// The log copy names the header and the key's length, never a character
// of the key: a short key's first characters are most of it.
TEST(WsHandshakeTest, RequestLinesHostFormsAndTokenHeaders) {
  // Modes 1 and 2 put the token in X-ORV-Token and mode 3 in an Authorization header. The logged
  // count is the token's length: 16 for "tok-secret-value" and 5 for "sk-li".
  struct Case {
    int port;
    int mode;
    const char* token;
    const char* host_line;
    const char* token_line;
    const char* logged_token;
  } cases[] = {
      {80, 1, "tok-secret-value", "Host: example.test\r\n", "X-ORV-Token: tok-secret-value\r\n",
       "X-ORV-Token: <16 characters>\r\n"},
      {443, 2, "tok-secret-value", "Host: example.test:443\r\n",
       "X-ORV-Token: tok-secret-value\r\n", "X-ORV-Token: <16 characters>\r\n"},
      {8443, 3, "tok-secret-value", "Host: example.test:8443\r\n",
       "Authorization: bearer tok-secret-value\r\n", "Authorization: bearer <16 characters>\r\n"},
      {8443, 3, "sk-li", "Host: example.test:8443\r\n", "Authorization: bearer sk-li\r\n",
       "Authorization: bearer <5 characters>\r\n"},
      {80, 1, "sk-li", "Host: example.test\r\n", "X-ORV-Token: sk-li\r\n",
       "X-ORV-Token: <5 characters>\r\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.token_line);
    WebSocketUrl url;
    // The path is given without a leading slash, and the request line must add it.
    ASSERT_TRUE(MakeWebSocketUrl("wss", "example.test", c.port, "a/b", &url));
    UpgradeRequest r = BuildUpgradeRequest(url, "KEY==", c.token, c.mode);
    const std::string head = std::string("GET /a/b HTTP/1.1\r\n") + c.host_line +
                             "Upgrade: websocket\r\nConnection: Upgrade\r\n"
                             "Sec-WebSocket-Key: KEY==\r\nSec-WebSocket-Version: 13\r\n";
    EXPECT_EQ(r.text, head + c.token_line + "\r\n");
    EXPECT_EQ(r.log_text, head + c.logged_token + "\r\n");
    // The error-text copy holds no part of the key either: the header alone.
    const std::string line = c.token_line;
    // Takes the part of the line before the token and drops the separator: one space after
    // "bearer" in mode 3, otherwise the colon and space. This leaves "Authorization: bearer" or
    // "X-ORV-Token".
    const std::string header = line.substr(0, line.find(c.token) - (c.mode == 3 ? 1 : 2));
    EXPECT_EQ(r.safe_text, head + header + "\r\n\r\n");
  }
}

// A credential in the URL's query reaches the service but neither the log
// nor the error text.
TEST(WsHandshakeTest, ACredentialInTheQueryIsMaskedInTheCopies) {
  WebSocketUrl url;
  ASSERT_TRUE(MakeWebSocketUrl("wss", "example.test", 443, "dialog?token=q-secret-1&x=1", &url));
  const UpgradeRequest r = BuildUpgradeRequest(url, "KEY==", "tok-secret-value", 1);
  EXPECT_NE(r.text.find("GET /dialog?token=q-secret-1&x=1 HTTP/1.1"), std::string::npos);
  // Both copies are checked twice, for the absence of the value and for the exact masked line: ten
  // asterisks replace the ten characters of the token, while the parameter name and x=1 stay
  // readable.
  for (const std::string* copy : {&r.log_text, &r.safe_text}) {
    EXPECT_EQ(copy->find("q-secret-1"), std::string::npos) << *copy;
    EXPECT_NE(copy->find("GET /dialog?token=**********&x=1 HTTP/1.1"), std::string::npos) << *copy;
  }
}

struct ReplyCase {
  const char* name;
  std::string reply;
  UpgradeReplyStatus status;
};

class WsUpgradeReplyTest : public ::testing::TestWithParam<ReplyCase> {};

// The source gives one byte per call, so line ends and header names arrive split at each possible
// place. The expected accept value is computed from the same key that kGoodAccept belongs to.
TEST_P(WsUpgradeReplyTest, Classifies) {
  const std::string key = "dGhlIHNhbXBsZSBub25jZQ==";
  std::string text = GetParam().reply;
  MemorySource source(std::vector<uint8_t>(text.begin(), text.end()), 1);
  UpgradeReply reply = ReadUpgradeReply(source, ComputeWebSocketAccept(key));
  EXPECT_EQ(reply.status, GetParam().status) << reply.error;
}

// Brings its own line end, so a case that adds one more "\r\n" closes the header block with the
// empty line.
const char kGoodAccept[] = "Sec-WebSocket-Accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo=\r\n";

// A status of 101 alone isn't enough: the HTTP version must be 1.1, it must stand on the first
// line, and the accept value must match. With "garbage_first" a valid status line on the second
// line doesn't help. "cut_short" and "endless_headers" have a good status line but no empty line
// to end the headers, so they count as failed reads and not as a missing accept value.
INSTANTIATE_TEST_SUITE_P(
    Cases, WsUpgradeReplyTest,
    ::testing::Values(
        ReplyCase{"ok", std::string("HTTP/1.1 101 Switching Protocols\r\n") + kGoodAccept + "\r\n",
                  UpgradeReplyStatus::kOk},
        ReplyCase{"header_name_any_case",
                  "HTTP/1.1 101 OK\r\nsec-websocket-accept:  s3pPLMBiTxaQ9kYGzzhZRbK+xOo=\r\n\r\n",
                  UpgradeReplyStatus::kOk},
        ReplyCase{"status_200", std::string("HTTP/1.1 200 OK\r\n") + kGoodAccept + "\r\n",
                  UpgradeReplyStatus::kBadStatus},
        ReplyCase{"http10", std::string("HTTP/1.0 101 OK\r\n") + kGoodAccept + "\r\n",
                  UpgradeReplyStatus::kBadStatus},
        ReplyCase{"garbage_first", std::string("xx\r\nHTTP/1.1 101 OK\r\n") + kGoodAccept + "\r\n",
                  UpgradeReplyStatus::kBadStatus},
        ReplyCase{"wrong_accept",
                  "HTTP/1.1 101 OK\r\nSec-WebSocket-Accept: AAAAAAAAAAAAAAAAAAAAAAAAAAA=\r\n\r\n",
                  UpgradeReplyStatus::kBadAccept},
        ReplyCase{"no_accept", "HTTP/1.1 101 OK\r\nUpgrade: websocket\r\n\r\n",
                  UpgradeReplyStatus::kBadAccept},
        ReplyCase{"cut_short", "HTTP/1.1 101 OK\r\nUpgr", UpgradeReplyStatus::kReadFailed},
        ReplyCase{"status_line_too_long", std::string(2000, 'H'), UpgradeReplyStatus::kReadFailed},
        ReplyCase{"endless_headers",
                  "HTTP/1.1 101 OK\r\n" +
                      [] {
                        std::string s;
                        for (int i = 0; i < 5000; ++i) s += "X-Filler: aaaaaaaaaaaaaaaa\r\n";
                        return s;
                      }(),
                  UpgradeReplyStatus::kReadFailed}),
    [](const ::testing::TestParamInfo<ReplyCase>& info) { return info.param.name; });

TEST(WsUpgradeReplyTest, LeavesBytesAfterTheHeaderUnread) {
  std::string text = std::string("HTTP/1.1 101 OK\r\n") + kGoodAccept + "\r\n" + "\x81\x02hi";
  MemorySource source(std::vector<uint8_t>(text.begin(), text.end()), 64);
  // A source that hands out many bytes at once must still not lose the
  // frame that follows; the reader asks for one byte at a time.
  UpgradeReply reply = ReadUpgradeReply(source, ComputeWebSocketAccept("dGhlIHNhbXBsZSBub25jZQ=="));
  ASSERT_EQ(reply.status, UpgradeReplyStatus::kOk);
  WsFrameReader reader;
  std::vector<uint8_t> frame;
  WsFrameHeader header;
  util::WebsocketFrame message;
  WsFrameEvent event;
  // Reading goes on from the same source at the byte after the empty line. The frame is 0x81, 0x02
  // and "hi", so losing even one byte to the upgrade reader would shift the header and break this
  // read.
  ASSERT_EQ(reader.ReadFrame(source, &frame, &header, &message, &event), 0);
  EXPECT_EQ(event, WsFrameEvent::kMessageComplete);
  EXPECT_EQ(std::string(message.data.begin(), message.data.end()), "hi");
}

// The longest accepted path has 2047 characters, and one more is refused whole, not cut short. A
// host of 256 characters, a scheme of ten and port 70000, above the 16-bit maximum of 65535, are
// refused too.
TEST(WebSocketUrlTest, FieldsMustFit) {
  WebSocketUrl url;
  EXPECT_TRUE(MakeWebSocketUrl("wss", "h", 443, std::string(2047, 'p'), &url));
  EXPECT_TRUE(url.IsTls());
  EXPECT_FALSE(MakeWebSocketUrl("wss", "h", 443, std::string(2048, 'p'), &url));
  EXPECT_FALSE(MakeWebSocketUrl("wss", std::string(256, 'h'), 443, "", &url));
  EXPECT_FALSE(MakeWebSocketUrl("0123456789", "h", 443, "", &url));
  EXPECT_FALSE(MakeWebSocketUrl("ws", "h", 70000, "", &url));
  // The first call stored "h" here, so a refused call must also empty the host and not leave the
  // earlier one in place.
  EXPECT_EQ(url.host[0], '\0');
  // The same object can be filled again after a refusal, and IsTls must then follow the new
  // scheme.
  EXPECT_TRUE(MakeWebSocketUrl("ws", "h", 80, "", &url));
  EXPECT_FALSE(url.IsTls());
}

}  // namespace
}  // namespace convtrans
