// Our client against a hand-written peer that breaks the protocol, and the
// wire form of what the client sends (request lines, masking, fragments).
#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <set>
#include <sstream>

#include "testing/base/log_capture.h"
#include "testing/transport/ws_test_peers.h"
#include "transport/net/exception_with_string.h"
#include "transport/websocket/web_socket_agent.h"

namespace redezur {
namespace testing {
namespace {

using convtrans::WebSocketTcpOptions;
using convtrans::engine::webSocketAgent;

// Read from the steady clock, so a change of the wall clock can't upset the time bounds below. The
// value means something only as the difference of two calls.
int64_t NowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// One way for the peer to spoil the upgrade reply, with the error the connect must give. The
// scenario is the peer's argument and also the test's name suffix, so it must be unique and hold
// only characters that gtest accepts in names.
struct HandshakeCase {
  const char* scenario;
  int code;
  const char* text_part;
  int recv_timeout_ms;
};

class WsHostileHandshakeTest : public ::testing::TestWithParam<HandshakeCase> {};

TEST_P(WsHostileHandshakeTest, FailsTheConnectWithItsCode) {
  const HandshakeCase& c = GetParam();
  WsPeer peer;
  ASSERT_TRUE(peer.Start("ws_raw_peer.py", {c.scenario}));
  // No row expects -100, so a connect that wrongly succeeds and throws nothing fails the code
  // check instead of passing by chance.
  int code = -100;
  std::string text;
  int64_t start = NowMs();
  // What an earlier failed send on this thread leaves behind: the code must
  // not depend on it (the whole binary runs in one process).
  errno = EPIPE;
  try {
    ConnectLoopback("ws", "127.0.0.1", peer.port(), "chat", WebSocketTcpOptions(),
                    c.recv_timeout_ms);
  } catch (const util::ExceptionWithString& e) {
    code = e.getErrorCode();
    text = e.what();
  }
  EXPECT_EQ(code, c.code) << text;
  EXPECT_NE(text.find(c.text_part), std::string::npos) << text;
  // These digits are the tail of the token that the client sends in its X-ORV-Token header (see
  // the wire test below). An error text that quoted the request would contain them.
  EXPECT_EQ(text.find("0123456789"), std::string::npos) << "token leaked into: " << text;
  // Bounded by the receive time-out and its retries, never open-ended: the
  // silent peer holds the connection for 30 s, so ending well before that
  // is the time-out's doing, however slow the machine.
  EXPECT_LT(NowMs() - start, 15000);
}

// The expected codes fall into three groups: 301 for a reply that was read but is no valid
// upgrade, 314 for one that was cut off or grew too large, and the plain errno value EAGAIN when
// nothing arrives in time. That last row is the one that would show the stale EPIPE set above.
INSTANTIATE_TEST_SUITE_P(
    Cases, WsHostileHandshakeTest,
    ::testing::Values(HandshakeCase{"bad_accept", 301, "Got bad Sec-WebSocket-Accept", 1000},
                      HandshakeCase{"no_accept", 301, "Got no Sec-WebSocket-Accept", 1000},
                      HandshakeCase{"status_200", 301, "Got bad status", 1000},
                      HandshakeCase{"http10", 301, "line=HTTP/1.0 101", 1000},
                      HandshakeCase{"garbage_before_101", 301, "line=garbage", 1000},
                      HandshakeCase{"endless_headers", 314, "reply header too large", 1000},
                      HandshakeCase{"closed_handshake", 314, " ws read first line fail", 1000},
                      HandshakeCase{"silent_handshake", EAGAIN, "Socket encounter error", 300}),
    [](const ::testing::TestParamInfo<HandshakeCase>& info) { return info.param.scenario; });

struct FrameCase {
  const char* scenario;
  const char* log_part;      // the log line naming the fault
  const char* message_part;  // text of the failure message handed on
};

class WsHostileFrameTest : public ::testing::TestWithParam<FrameCase> {};

// The upgrade itself must succeed here; the fault comes in the frames after it. Whatever the
// fault, the handler gets one close frame with the local failure code, while the precise cause is
// looked for in the log.
TEST_P(WsHostileFrameTest, EndsInTheLocalFailurePath) {
  const FrameCase& c = GetParam();
  WsPeer peer;
  ASSERT_TRUE(peer.Start("ws_raw_peer.py", {c.scenario}));
  // Set up before the agent starts, because the fault may be logged as soon as its reader runs.
  LogCapture log;
  WebSocketTcpOptions options;
  // The oversize_message row looks for this number in its log text, so the two must change
  // together.
  options.limits.max_message_bytes = 150000;
  auto conn = ConnectLoopback("ws", "127.0.0.1", peer.port(), "chat", options);
  ASSERT_TRUE(conn);
  // Declared before the agent, which is given a pointer to it, so on leaving the test the agent is
  // destroyed first.
  FrameRecorder recorder;
  webSocketAgent agent(std::move(conn));
  agent.SetHandler(&recorder, nullptr);
  agent.Start();
  ASSERT_TRUE(recorder.WaitFor(1));
  auto frames = recorder.Frames();
  ASSERT_EQ(frames.size(), 1u) << "nothing but the failure is handed on";
  EXPECT_EQ(frames[0].type, 8);
  EXPECT_EQ(frames[0].close_code, util::WebsocketFrame::kLocalFailure);
  EXPECT_NE(FrameText(frames[0]).find(c.message_part), std::string::npos) << FrameText(frames[0]);
  EXPECT_TRUE(log.Contains(c.log_part)) << log.Text();
  // Closing must also be quick when the connection has already failed by itself.
  int64_t start = NowMs();
  agent.Close();
  EXPECT_LT(NowMs() - start, 1000);
}

const char kReadFailed[] = "recv websocket frame failed socket may closed";

// All rows but the last break a framing rule or a size limit: the log names the fault and the
// handler gets the general read failure. In drop_mid_frame the connection just ends, and the same
// text is expected in both places. The 126 of long_control is one byte over the 125 that the
// protocol allows a control frame.
INSTANTIATE_TEST_SUITE_P(
    Cases, WsHostileFrameTest,
    ::testing::Values(
        FrameCase{"oversize_frame", "exceeds the limit", kReadFailed},
        FrameCase{"top_bit_length", "most significant bit", kReadFailed},
        FrameCase{"reserved_opcode", "reserved data opcode 3", kReadFailed},
        FrameCase{"reserved_control_opcode", "reserved control opcode 11", kReadFailed},
        FrameCase{"continuation_without_start", "without a started message", kReadFailed},
        FrameCase{"data_inside_fragment", "new data frame inside", kReadFailed},
        FrameCase{"oversize_message", "message of more than 150000", kReadFailed},
        FrameCase{"long_control", "control frame payload of 126", kReadFailed},
        FrameCase{"fragmented_control", "fragmented control frame", kReadFailed},
        FrameCase{"one_byte_close", "one-byte payload", kReadFailed},
        FrameCase{"masked_frame", "masked frame from the server", kReadFailed},
        FrameCase{"drop_mid_frame", "Socket has been closed gracefully!",
                  "Socket has been closed gracefully!"}),
    [](const ::testing::TestParamInfo<FrameCase>& info) { return info.param.scenario; });

// Parsed "FRAME ..." report of the raw peer.
struct SeenFrame {
  // -1 marks a field the report did not contain, so a missing one fails a comparison with 0 or 1
  // instead of passing as a real value.
  int fin = -1;
  int opcode = -1;
  int masked = -1;
  std::string key;
  // Unlike the fields above, a missing length can't be told from a reported 0.
  size_t len = 0;
  std::string payload;
};

// Splits the line at white space and each item at its first '='. Items without '=' and unknown
// keys are skipped, and fields not named keep their defaults. For example, "fin=1 opcode=9
// payload=" sets fin to 1, opcode to 9 and payload to the empty string. A number that can't be
// parsed makes std::stoi or std::stoul throw.
SeenFrame ParseFrameLine(const std::string& line) {
  SeenFrame f;
  std::istringstream in(line);
  std::string item;
  while (in >> item) {
    size_t eq = item.find('=');
    if (eq == std::string::npos) continue;
    std::string k = item.substr(0, eq), v = item.substr(eq + 1);
    if (k == "fin") f.fin = std::stoi(v);
    if (k == "opcode") f.opcode = std::stoi(v);
    if (k == "masked") f.masked = std::stoi(v);
    if (k == "key") f.key = v;
    if (k == "len") f.len = std::stoul(v);
    if (k == "payload") f.payload = v;
  }
  return f;
}

std::string Hex(const std::string& s) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  // The unsigned type matters: a plain char may be negative for bytes from 0x80 up, and the shift
  // would then give a negative index. For 'x', 0x78, the two digits are 7 and 8.
  for (unsigned char c : s) {
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

TEST(WsClientWireTest, PeerSeesTheRequestAndCorrectlyMaskedFramesWithFreshKeys) {
  WsPeer peer;
  // 13 is the number of frames the sends below produce: five small texts, one binary, one ping,
  // and 1 + 2 + 3 for the three long texts. A change to the sends must change this, the loop that
  // collects the frames and the indices into them.
  ASSERT_TRUE(peer.Start("ws_raw_peer.py", {"record", "13"}));
  auto conn = ConnectLoopback("ws", "127.0.0.1", peer.port(), "a/b?x=1");
  ASSERT_TRUE(conn);
  std::string line;
  ASSERT_TRUE(peer.WaitForLine("REQUEST ", &line));
  // The path was given without a leading slash; the request line must have one and keep the query.
  EXPECT_EQ(line, "GET /a/b?x=1 HTTP/1.1");
  std::set<std::string> headers;
  // Kept as a set, so header order doesn't matter. Six lines are read and six different ones
  // expected, so a duplicate or an extra line among them pushes out an expected one and fails a
  // check. The key differs per connection, so only its name is kept.
  for (int i = 0; i < 6; ++i) {
    ASSERT_TRUE(peer.WaitForLine("HEADER ", &line));
    headers.insert(line.substr(0, line.find(':')) == "Sec-WebSocket-Key" ? "Sec-WebSocket-Key"
                                                                         : line);
  }
  EXPECT_TRUE(headers.count("Host: 127.0.0.1:" + std::to_string(peer.port())));
  EXPECT_TRUE(headers.count("Upgrade: websocket"));
  EXPECT_TRUE(headers.count("Connection: Upgrade"));
  EXPECT_TRUE(headers.count("Sec-WebSocket-Version: 13"));
  EXPECT_TRUE(headers.count("Sec-WebSocket-Key"));
  EXPECT_TRUE(headers.count("X-ORV-Token: secret-token-0123456789"));

  webSocketAgent agent(std::move(conn));
  FrameRecorder recorder;
  agent.SetHandler(&recorder, nullptr);
  agent.Start();
  // Small frames (payload echoed in full by the peer) and the fragment
  // forms of long texts.
  std::vector<std::string> small = {"hello", "", "0123456789abcdefXYZ", "text-4", "x"};
  // A send returns the payload size without frame header or mask, so the empty text gives 0, which
  // is success.
  for (const auto& s : small) EXPECT_EQ(agent.SendText(s), static_cast<int>(s.size()));
  EXPECT_EQ(agent.SendBinaryVector(std::vector<uint8_t>{0, 1, 2, 3, 4, 5, 6}), 7);
  EXPECT_EQ(agent.Ping(), 0);
  // The three lengths sit around the fragment size of 262144 bytes: exactly one full frame, one
  // byte more, and more than two frames.
  EXPECT_EQ(agent.SendText(std::string(262144, 'a')), 262144);
  EXPECT_EQ(agent.SendText(std::string(262145, 'b')), 262145);
  EXPECT_EQ(agent.SendText(std::string(600000, 'c')), 600000);

  std::vector<SeenFrame> seen;
  for (int i = 0; i < 13; ++i) {
    ASSERT_TRUE(peer.WaitForLine("FRAME ", &line, 10000)) << i;
    seen.push_back(ParseFrameLine(line));
  }
  std::set<std::string> keys;
  for (const auto& f : seen) {
    EXPECT_EQ(f.masked, 1);
    keys.insert(f.key);
  }
  EXPECT_EQ(keys.size(), seen.size()) << "every frame has its own masking key";
  // The frames are in send order: 0 to 4 are the small texts, 5 the binary, 6 the ping, and 7 to
  // 12 the fragments of the long texts.
  for (size_t i = 0; i < small.size(); ++i) {
    EXPECT_EQ(seen[i].opcode, 1);
    EXPECT_EQ(seen[i].fin, 1);
    EXPECT_EQ(seen[i].payload, Hex(small[i])) << "unmasked by the peer";
  }
  EXPECT_EQ(seen[5].opcode, 2);
  EXPECT_EQ(seen[5].payload, "00010203040506");
  EXPECT_EQ(seen[6].opcode, 9);
  EXPECT_EQ(seen[6].len, 0u);
  // Only the first fragment of a message carries the text opcode 1, later ones carry 0, and only
  // the last has fin set. The 600000 bytes split into 262144 + 262144 + 75712.
  struct Expect {
    int fin, opcode;
    size_t len;
  } forms[] = {{1, 1, 262144}, {0, 1, 262144}, {1, 0, 1},
               {0, 1, 262144}, {0, 0, 262144}, {1, 0, 75712}};
  for (size_t i = 0; i < 6; ++i) {
    const SeenFrame& f = seen[7 + i];
    EXPECT_EQ(f.fin, forms[i].fin) << i;
    EXPECT_EQ(f.opcode, forms[i].opcode) << i;
    EXPECT_EQ(f.len, forms[i].len) << i;
  }
  // Binary sends update the last-send stamp the keep-alive looks at.
  EXPECT_LT(agent.GetConnection()->latency_stats().MsSinceLastSend(), 60000u);
  agent.Close();
}

// The reply as the log shows it: the status line, then each header line
// once the status was 101; an overlong status line is named as invalid.
TEST(WsClientWireTest, HandshakeReplyLinesAreLoggedInOrder) {
  struct Case {
    const char* scenario;
    std::vector<std::string> lines;  // in this order
    std::vector<std::string> absent;
  };
  const Case cases[] = {
      {"record",
       {"http: HTTP/1.1 101 Switching Protocols", "receive http status response from server",
        "http: Upgrade: websocket", "http: Connection: Upgrade",
        "http: Sec-WebSocket-Accept: ", "receive http head response from server"},
       {"Got invalid status line"}},
      {"long_status_line",
       {"ERROR: Got invalid status line connecting to: 127.0.0.1"},
       {"receive http status response from server"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.scenario);
    WsPeer peer;
    ASSERT_TRUE(peer.Start("ws_raw_peer.py", {c.scenario, "0"}));
    LogCapture log;
    // Either outcome of the connect is accepted, as the log is what counts here; but if it throws,
    // the code must be 314.
    try {
      // No case waits out the receive time-out: it only bounds a slow peer.
      ConnectLoopback("ws", "127.0.0.1", peer.port(), "", WebSocketTcpOptions(), 10000);
    } catch (const util::ExceptionWithString& e) {
      EXPECT_EQ(e.getErrorCode(), 314) << e.what();
    }
    const std::string text = log.Text();
    size_t at = 0;
    for (const std::string& line : c.lines) {
      // Each search starts where the last match ended, which is what checks the order. The
      // assertion must stop the test on a miss, since npos would spoil the next start position.
      size_t found = text.find(line, at);
      ASSERT_NE(found, std::string::npos) << line;
      at = found + line.size();
    }
    for (const std::string& line : c.absent) EXPECT_FALSE(log.Contains(line)) << line;
  }
}

TEST(WsClientWireTest, ControlFramesBetweenFragmentsLeaveTheMessageWhole) {
  WsPeer peer;
  ASSERT_TRUE(peer.Start("ws_raw_peer.py", {"interleaved"}));
  auto conn = ConnectLoopback("ws", "127.0.0.1", peer.port(), "chat");
  ASSERT_TRUE(conn);
  webSocketAgent agent(std::move(conn));
  FrameRecorder recorder;
  agent.SetHandler(&recorder, nullptr);
  agent.Start();
  std::string line;
  ASSERT_TRUE(peer.WaitForLine("FRAME ", &line));
  // The agent answers the ping by itself, with a masked pong as for any client frame.
  SeenFrame pong = ParseFrameLine(line);
  EXPECT_EQ(pong.opcode, 10);
  EXPECT_EQ(pong.masked, 1);
  EXPECT_EQ(pong.payload, Hex("ping-payload")) << "the pong echoes the ping's payload";
  ASSERT_TRUE(recorder.WaitFor(2));
  auto frames = recorder.Frames();
  // The first frame handed on is the joined text, so neither the fragments nor the control frames
  // between them reached the handler before it.
  EXPECT_EQ(frames[0].type, 1);
  EXPECT_EQ(FrameText(frames[0]), "one-two-three");
  EXPECT_EQ(FrameText(frames[1]), "after");
  agent.Close();
}

TEST(WsClientWireTest, CloseInsideAFragmentedMessageIsHandedOnAlone) {
  WsPeer peer;
  ASSERT_TRUE(peer.Start("ws_raw_peer.py", {"close_mid_fragment"}));
  auto conn = ConnectLoopback("ws", "127.0.0.1", peer.port(), "chat");
  ASSERT_TRUE(conn);
  webSocketAgent agent(std::move(conn));
  FrameRecorder recorder;
  agent.SetHandler(&recorder, nullptr);
  agent.Start();
  ASSERT_TRUE(recorder.WaitFor(1));
  auto frames = recorder.Frames();
  // The close comes first, so the text begun before it was not handed on in part. Its code is the
  // peer's own 1001, not the local failure code.
  EXPECT_EQ(frames[0].type, 8);
  EXPECT_EQ(frames[0].close_code, 1001);
  EXPECT_EQ(FrameText(frames[0]), "bye");
  agent.Close();
}

TEST(WsClientWireTest, SilentPeerNeverHoldsUpCloseOrDestruction) {
  WsPeer peer;
  ASSERT_TRUE(peer.Start("ws_raw_peer.py", {"silent_after_upgrade"}));
  // Two agents: one closed, one only destroyed.
  for (bool close_first : {true, false}) {
    // The 5 s receive time-out is well above the 1 s bound below, so a close that merely waited
    // for the reader to time out would fail.
    auto conn =
        ConnectLoopback("ws", "127.0.0.1", peer.port(), "chat", WebSocketTcpOptions(), 5000);
    ASSERT_TRUE(conn);
    FrameRecorder recorder;
    int64_t start;
    {
      // The inner scope ends the agent's life before the time is checked, so the second round
      // measures the destructor alone. The recorder lives outside it and can still be read
      // afterwards.
      webSocketAgent agent(std::move(conn));
      agent.SetHandler(&recorder, nullptr);
      agent.Start();
      start = NowMs();
      if (close_first) agent.Close();
    }
    EXPECT_LT(NowMs() - start, 1000) << (close_first ? "Close" : "destructor");
    // Ending the connection from our side is no failure, so nothing may be handed on.
    EXPECT_TRUE(recorder.Frames().empty());
  }
}

}  // namespace
}  // namespace testing
}  // namespace redezur
