// Our client against a real third-party WebSocket server (python3-websockets)
// over ws:// and wss://, and TLS refusals against openssl s_server.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <random>
#include <thread>

#include "testing/base/log_capture.h"
#include "testing/transport/tls_test_certs.h"
#include "testing/transport/ws_test_peers.h"
#include "transport/net/exception_with_string.h"
#include "transport/websocket/web_socket_agent.h"

namespace redezur {
namespace testing {
namespace {

using convtrans::WebSocketTcp;
using convtrans::WebSocketTcpOptions;
using convtrans::engine::webSocketAgent;

class WsInteropTest : public ::testing::TestWithParam<std::string> {
 protected:
  static void SetUpTestSuite() {
    certs_ = new TlsTestCerts();
    ASSERT_TRUE(certs_->Create()) << certs_->error();
    plain_ = new WsPeer();
    ASSERT_TRUE(plain_->Start("ws_echo_server.py", {}));
    tls_ = new WsPeer();
    ASSERT_TRUE(tls_->Start("ws_echo_server.py",
                            {"--cert", certs_->trusted().cert, "--key", certs_->trusted().key}));
  }
  static void TearDownTestSuite() {
    delete plain_;
    delete tls_;
    delete certs_;
    plain_ = tls_ = nullptr;
    certs_ = nullptr;
  }

  bool IsTls() const { return GetParam() == "wss"; }

  int Port() const { return IsTls() ? tls_->port() : plain_->port(); }

  WebSocketTcpOptions Options() const {
    WebSocketTcpOptions options;
    options.tls.ca_file = certs_->ca_file();
    options.limits.max_frame_bytes = options.limits.max_message_bytes = 32u << 20;
    return options;
  }

  std::unique_ptr<webSocketAgent> Attach(std::unique_ptr<WebSocketTcp> conn) {
    EXPECT_TRUE(conn != nullptr);
    if (!conn) return nullptr;
    EXPECT_EQ(conn->is_tls(), IsTls());
    auto agent = std::make_unique<webSocketAgent>(std::move(conn));
    agent->SetHandler(&recorder_, this);
    agent->Start();
    return agent;
  }

  // An upgraded agent on the server's path with the recorder attached.
  std::unique_ptr<webSocketAgent> Open(const std::string& path, int recv_timeout_ms = 1000,
                                       int receive_spin_us = 0) {
    WebSocketTcpOptions options = Options();
    options.receive_spin_us = receive_spin_us;
    return Attach(ConnectLoopback(GetParam(), IsTls() ? "localhost" : "127.0.0.1", Port(), path,
                                  options, recv_timeout_ms));
  }

  void SendEdgeSizesAndCheckEchoes(webSocketAgent* agent);

  FrameRecorder recorder_;
  static TlsTestCerts* certs_;
  static WsPeer* plain_;
  static WsPeer* tls_;
};

TlsTestCerts* WsInteropTest::certs_ = nullptr;
WsPeer* WsInteropTest::plain_ = nullptr;
WsPeer* WsInteropTest::tls_ = nullptr;

std::vector<uint8_t> Pattern(size_t n, bool text, unsigned seed) {
  std::mt19937 rng(seed);
  std::vector<uint8_t> out(n);
  for (auto& b : out)
    b = text ? static_cast<uint8_t>('a' + rng() % 26) : static_cast<uint8_t>(rng());
  return out;
}

TEST_P(WsInteropTest, MessagesOfEdgeSizesRoundTripIntact) {
  // The reader blocking at once, and polling a while before it blocks.
  for (int spin_us : {0, 200}) {
    SCOPED_TRACE("receive spin " + std::to_string(spin_us) + " us");
    recorder_.Clear();
    auto agent = Open("echo", 1000, spin_us);
    ASSERT_TRUE(agent);
    SendEdgeSizesAndCheckEchoes(agent.get());
    agent->Close();
  }
}

void WsInteropTest::SendEdgeSizesAndCheckEchoes(webSocketAgent* agent) {
  const size_t sizes[] = {0, 125, 126, 65535, 65536, 8u << 20};
  size_t expected = 0;
  std::vector<std::pair<int, std::vector<uint8_t>>> sent;
  for (bool text : {true, false}) {
    for (size_t n : sizes) {
      std::vector<uint8_t> payload = Pattern(n, text, static_cast<unsigned>(n));
      int rc = text ? agent->SendText(std::string(payload.begin(), payload.end()))
                    : agent->SendBinaryVector(payload);
      EXPECT_EQ(rc, static_cast<int>(n)) << (text ? "text " : "binary ") << n;
      sent.emplace_back(text ? 1 : 2, std::move(payload));
      ++expected;
      // One message in flight at a time keeps the server's buffers small.
      // The 8 MiB echo over TLS took over 10 s under ThreadSanitizer on a
      // loaded machine.
      ASSERT_TRUE(recorder_.WaitFor(expected, 60000)) << n;
    }
  }
  auto frames = recorder_.Frames();
  ASSERT_EQ(frames.size(), sent.size());
  for (size_t i = 0; i < sent.size(); ++i) {
    EXPECT_EQ(frames[i].type, sent[i].first) << i;
    EXPECT_TRUE(frames[i].data == sent[i].second)
        << "message " << i << " of " << sent[i].second.size() << " bytes differs";
  }
}

TEST_P(WsInteropTest, ServerFragmentsWithPingsBetweenAssembleAndPingsGetPongs) {
  LogCapture log;
  auto agent = Open("fragments");
  ASSERT_TRUE(agent);
  ASSERT_TRUE(recorder_.WaitFor(3));
  auto frames = recorder_.Frames();
  EXPECT_EQ(frames[0].type, 1);
  EXPECT_EQ(FrameText(frames[0]), "alpha-beta-gamma");
  std::vector<uint8_t> binary = {0, 1};
  binary.insert(binary.end(), 300, 2);
  binary.push_back(0xff);
  EXPECT_EQ(frames[1].type, 2);
  EXPECT_EQ(frames[1].data, binary);
  // The server only says ok once each ping got a pong with its payload.
  EXPECT_EQ(FrameText(frames[2]), "pongs:ok");
  agent->Close();
  // Each unfinished fragment is a warning: three per message, as the server
  // closes a fragmented message with an empty final frame.
  int warnings = 0;
  for (const auto& piece : log.Pieces()) {
    if (piece.text.find("The fin of ws frame is FALSE") == std::string::npos) continue;
    EXPECT_EQ(piece.priority, 5) << piece.text;
    ++warnings;
  }
  EXPECT_EQ(warnings, 6);
}

TEST_P(WsInteropTest, ServerPingIsAnsweredWithItsPayload) {
  auto agent = Open("ping");
  ASSERT_TRUE(agent);
  ASSERT_TRUE(recorder_.WaitFor(1));
  EXPECT_EQ(FrameText(recorder_.Frames()[0]), "pong:ok");
  agent->Close();
}

TEST_P(WsInteropTest, CloseCodeAndReasonArriveThenTheDropIsALocalFailure) {
  auto agent = Open("close");
  ASSERT_TRUE(agent);
  ASSERT_TRUE(recorder_.WaitFor(2, 8000));
  auto frames = recorder_.Frames();
  EXPECT_EQ(frames[0].type, 8);
  EXPECT_EQ(frames[0].close_code, 4001);
  EXPECT_EQ(FrameText(frames[0]), "closing-reason");
  EXPECT_EQ(frames[1].type, 8);
  EXPECT_EQ(frames[1].close_code, util::WebsocketFrame::kLocalFailure);
  agent->Close();
}

TEST_P(WsInteropTest, ConcurrentSendersNeverInterleaveFragments) {
  auto agent = Open("echo");
  ASSERT_TRUE(agent);
  constexpr int kThreads = 4;
  constexpr int kPerThread = 3;
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kPerThread; ++i) {
        // Long texts go out in several fragments each.
        std::string text(600000, static_cast<char>('a' + t));
        text[0] = static_cast<char>('0' + i);
        if (agent->SendText(text) != 600000) ++failures;
        if (agent->SendBinaryVector(std::vector<uint8_t>(640, static_cast<uint8_t>(t))) != 640) {
          ++failures;
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures.load(), 0);
  ASSERT_TRUE(recorder_.WaitFor(2 * kThreads * kPerThread, 15000));
  for (const auto& f : recorder_.Frames()) {
    if (f.type == 1) {
      ASSERT_EQ(f.data.size(), 600000u);
      const uint8_t body = f.data[1];
      EXPECT_EQ(std::count(f.data.begin() + 1, f.data.end(), body), 599999) << "mixed text";
    } else {
      ASSERT_EQ(f.data.size(), 640u);
      EXPECT_EQ(std::count(f.data.begin(), f.data.end(), f.data[0]), 640) << "mixed binary";
    }
  }
  agent->Close();
}

TEST_P(WsInteropTest, CloseOfAnIdleConnectionIsPromptAndSafeTwice) {
  // A long receive time-out, so that a close within the bound below can only
  // come from the shutdown, even on a loaded machine.
  auto agent = Open("echo", 10000);
  ASSERT_TRUE(agent);
  auto start = std::chrono::steady_clock::now();
  std::thread other([&] { agent->Close(); });
  agent->Close();
  other.join();
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                                  start)
                .count();
  // The reader blocks on an idle peer; shutting the socket down frees it at
  // once instead of after a receive time-out or never.
  EXPECT_LT(ms, 5000);
  EXPECT_FALSE(agent->IsConnected());
  EXPECT_LT(agent->SendText("late"), 0);
  EXPECT_LT(agent->Ping(), 0);
  // A deliberate close is no failure to report.
  EXPECT_TRUE(recorder_.Frames().empty());
}

// The URL names the service (Host header, SNI, certificate check); a direct
// address given beside it decides where the TCP connection goes.
TEST_P(WsInteropTest, DirectAddressBesideTheUrlIsWhereTheConnectionGoes) {
  struct Case {
    const char* url_host;
    bool tls_too;  // the test certificate names localhost and 127.0.0.1 only
  };
  const Case cases[] = {{"localhost", true}, {"192.0.2.1", false}};  // 192.0.2.1: unreachable
  for (const Case& c : cases) {
    if (IsTls() && !c.tls_too) continue;
    SCOPED_TRACE(c.url_host);
    FrameRecorder recorder;
    convtrans::WebSocketUrl url;
    ASSERT_TRUE(convtrans::MakeWebSocketUrl(GetParam(), c.url_host, Port(), "host", &url));
    std::unique_ptr<WebSocketTcp> conn;
    try {
      conn = WebSocketTcp::Connect(url, -1, "tok", 1, 2000, 2000, 2000, 2000, "127.0.0.1", nullptr,
                                   Options());
    } catch (const util::ExceptionWithString& e) {
      FAIL() << e.getErrorCode() << " " << e.what();
    }
    auto agent = std::make_unique<webSocketAgent>(std::move(conn));
    agent->SetHandler(&recorder, this);
    agent->Start();
    ASSERT_TRUE(recorder.WaitFor(1));
    EXPECT_EQ(FrameText(recorder.Frames()[0]),
              std::string(c.url_host) + ":" + std::to_string(Port()));
    EXPECT_EQ(agent->SendText("over-the-direct-address"), 23);
    ASSERT_TRUE(recorder.WaitFor(2));
    EXPECT_EQ(FrameText(recorder.Frames()[1]), "over-the-direct-address");
    agent->Close();
  }
}

// A peer that stops reading: once a frame write is cut short or times out
// the connection fails through the failure message, and nothing sent
// afterwards is reported as written.
TEST_P(WsInteropTest, SendThatTimesOutFailsTheConnection) {
  auto agent = Open("stall");
  ASSERT_TRUE(agent);
  const std::vector<uint8_t> block(1u << 20, 0x5a);
  int failed_at = -1;
  for (int i = 0; i < 400 && failed_at < 0; ++i) {
    if (agent->SendBinaryVector(block) != static_cast<int>(block.size())) failed_at = i;
  }
  ASSERT_GE(failed_at, 0) << "the socket buffers never filled";
  ASSERT_TRUE(recorder_.WaitFor(1, 5000)) << "no failure was reported";
  auto frames = recorder_.Frames();
  EXPECT_EQ(frames[0].type, util::WebsocketFrame::kClose);
  EXPECT_EQ(frames[0].close_code, util::WebsocketFrame::kLocalFailure);
  EXPECT_LT(agent->SendBinaryBytes(block.data(), 640), 0);
  EXPECT_LT(agent->SendText("after the failure"), 0);
  EXPECT_LT(agent->Ping(), 0);
  agent->Close();
}

// Silence is not a failure: with the engine's 2 s receive time-out a peer
// that says nothing for 30 s is waited for, on both schemes alike.
TEST_P(WsInteropTest, ThirtySecondsOfSilenceAreWaitedOut) {
  auto agent = Open("quiet/30", 2000);
  ASSERT_TRUE(agent);
  ASSERT_TRUE(recorder_.WaitFor(1, 40000));
  auto frames = recorder_.Frames();
  EXPECT_EQ(frames[0].type, util::WebsocketFrame::kText);
  EXPECT_EQ(FrameText(frames[0]), "still-here");
  EXPECT_EQ(agent->SendText("and-on"), 6);
  ASSERT_TRUE(recorder_.WaitFor(2));
  EXPECT_EQ(FrameText(recorder_.Frames()[1]), "and-on");
  agent->Close();
}

INSTANTIATE_TEST_SUITE_P(Schemes, WsInteropTest, ::testing::Values("ws", "wss"),
                         [](const ::testing::TestParamInfo<std::string>& info) {
                           return info.param;
                         });

// TLS refusals: each fails the handshake with 313 before any request byte.
struct TlsCase {
  const char* name;
  enum CertKind { kTrusted, kWrongHost, kUntrusted } cert;
  std::vector<std::string> server_args;
  int expected_code;
  const char* text_part;
  bool trust_by_dir = false;  // give the test CA as a directory, not a file
};

class WsTlsRefusalTest : public ::testing::TestWithParam<TlsCase> {
 protected:
  static void SetUpTestSuite() {
    certs_ = new TlsTestCerts();
    ASSERT_TRUE(certs_->Create()) << certs_->error();
  }
  static void TearDownTestSuite() {
    delete certs_;
    certs_ = nullptr;
  }
  static TlsTestCerts* certs_;
};

TlsTestCerts* WsTlsRefusalTest::certs_ = nullptr;

TEST_P(WsTlsRefusalTest, FailsWithTheExpectedCode) {
  const TlsCase& c = GetParam();
  const TlsTestCerts::Pair& pair = c.cert == TlsCase::kTrusted     ? certs_->trusted()
                                   : c.cert == TlsCase::kWrongHost ? certs_->wrong_host()
                                                                   : certs_->untrusted();
  ChildProcess server;
  std::vector<std::string> argv = {"openssl",  "s_server", "-accept", "127.0.0.1:0",
                                   "-cert",    pair.cert,  "-key",    pair.key,
                                   "-naccept", "1",        "-www"};
  argv.insert(argv.end(), c.server_args.begin(), c.server_args.end());
  ASSERT_TRUE(server.Start(argv));
  std::string addr;
  ASSERT_TRUE(server.WaitForLine("ACCEPT ", &addr, 10000));
  int port = std::atoi(addr.substr(addr.rfind(':') + 1).c_str());
  ASSERT_GT(port, 0);

  LogCapture log;
  WebSocketTcpOptions options;
  if (c.trust_by_dir) {
    options.tls.ca_dir = certs_->ca_dir();
  } else {
    options.tls.ca_file = certs_->ca_file();
  }
  int code = -100;
  std::string text;
  try {
    ConnectLoopback("wss", "localhost", port, "echo", options, 2000);
  } catch (const util::ExceptionWithString& e) {
    code = e.getErrorCode();
    text = e.what();
  }
  EXPECT_EQ(code, c.expected_code) << text;
  EXPECT_NE(text.find(c.text_part), std::string::npos) << text;
  EXPECT_EQ(text.find("secret-token"), std::string::npos) << "no part of the token in errors";
  if (c.expected_code == 313) {
    EXPECT_FALSE(log.Contains("ws_write(")) << "the upgrade request must not go out";
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, WsTlsRefusalTest,
    ::testing::Values(
        // Control: a good certificate gets through TLS; s_server then gives
        // no upgrade, so the failure is the upgrade's.
        TlsCase{"trusted_control", TlsCase::kTrusted, {}, 301, "Got bad status"},
        TlsCase{"trusted_by_ca_dir", TlsCase::kTrusted, {}, 301, "Got bad status", true},
        TlsCase{"mismatch_by_ca_dir", TlsCase::kWrongHost, {}, 313, "hostname mismatch", true},
        TlsCase{"unknown_issuer", TlsCase::kUntrusted, {}, 313, "unable to get local issuer"},
        TlsCase{"host_name_mismatch", TlsCase::kWrongHost, {}, 313, "hostname mismatch"},
        TlsCase{"tls_1_1_only",
                TlsCase::kTrusted,
                {"-tls1_1", "-cipher", "DEFAULT@SECLEVEL=0"},
                313,
                "protocol version"}),
    [](const ::testing::TestParamInfo<TlsCase>& info) { return info.param.name; });

}  // namespace
}  // namespace testing
}  // namespace redezur

namespace redezur {
namespace testing {
namespace {

TEST(WsTlsSilentPeerTest, HandshakeWithAPeerThatNeverAnswersEndsWithinTheTimeOut) {
  WsPeer peer;
  ASSERT_TRUE(peer.Start("ws_raw_peer.py", {"silent_handshake"}));
  int code = -100;
  auto start = std::chrono::steady_clock::now();
  try {
    ConnectLoopback("wss", "127.0.0.1", peer.port(), "", WebSocketTcpOptions(), 500);
  } catch (const util::ExceptionWithString& e) {
    code = e.getErrorCode();
  }
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                                  start)
                .count();
  EXPECT_EQ(code, 313);
  // The peer holds the connection for 30 s: ending well before that is the
  // 500 ms time-out's doing, however slow the machine.
  EXPECT_LT(ms, 15000);
}

}  // namespace
}  // namespace testing
}  // namespace redezur
