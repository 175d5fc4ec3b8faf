/*
 * Drives Transfer over real loopback sockets against HttpTestServer, whose reply depends on the
 * path asked for. Fetch runs the client's sequence of options, connect, send and read, and turns a
 * failure at any step into an empty optional. The parameterized tests run once in plain HTTP and
 * once over TLS, sharing one server per mode. The remaining tests start their own server or need
 * none, as they look at recorded requests, certificates, connect errors and direct addresses.
 */
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "testing/base/log_capture.h"
#include "testing/transport/http_test_server.h"
#include "transport/http/transfer.h"

namespace convtrans {
namespace {

using redezur::testing::HttpTestCaFile;
using redezur::testing::HttpTestServer;
using redezur::testing::LogCapture;
using redezur::testing::RequestLine;

// Bounds far above what a loopback transfer needs even on a loaded machine
// (the total covers a chain of redirects, each a TLS handshake with the
// Python peer); the tests of the bounds themselves set their own.
TransferOptions TestOptions() {
  TransferOptions options;
  options.trust.ca_file = HttpTestCaFile();
  options.timeouts.resolve_ms = 10000;
  options.timeouts.connect_ms = 10000;
  options.timeouts.read_ms = 10000;
  options.timeouts.write_ms = 10000;
  options.total_timeout_ms = 60000;
  options.limits.max_body_bytes = 256 * 1024;
  options.limits.max_inflated_bytes = 1024 * 1024;
  return options;
}

// GetPath returns the path without its leading slash, so the slash is added here.
std::string GetRequest(const Transfer& t) {
  return "GET /" + t.GetPath() + " HTTP/1.1\r\nHost: " + t.GetHost() + "\r\n\r\n";
}

// One GET; the body, or nothing when the client reported a failure.
std::optional<std::string> Fetch(const std::string& url, const TransferOptions& options,
                                 int* status = nullptr) {
  Transfer t(true);
  t.SetOptions(options);
  // Leaving here or at Send does not touch *status, so the caller's initial value shows that no
  // reply was read.
  if (!t.Connect(url, "", false)) return std::nullopt;
  if (t.Send(GetRequest(t).c_str()) < 0) return std::nullopt;
  const char* body = t.ReadResponse();
  // Stored before the null check, so that callers can see the status of a reply whose body was
  // refused, such as 302 for a redirect chain that is too long.
  if (status) *status = t.GetStatus();
  if (body == nullptr) return std::nullopt;
  // Copies up to the first NUL byte, so the result does not depend on t, which ends with this
  // call.
  return std::string(body);
}

// Finds a loopback port where a connection is refused. The zeroed sin_port lets the kernel pick a
// free port at bind, getsockname reads it back, and the socket is closed without ever listening.
int ClosedPort() {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
  socklen_t len = sizeof(addr);
  getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  close(fd);
  return ntohs(addr.sin_port);
}

// The parameter selects the mode, false for plain and true for TLS, and also serves as the index
// into servers_.
class HttpTransferTest : public ::testing::TestWithParam<bool> {
 protected:
  static void SetUpTestSuite() {
    for (bool tls : {false, true}) {
      servers_[tls] = new HttpTestServer;
      HttpTestServer::Config config;
      config.tls = tls;
      // A server that fails to start leaves a null slot, which SetUp turns into skipped tests
      // instead of a null dereference in server().
      if (!servers_[tls]->Start(config)) {
        delete servers_[tls];
        servers_[tls] = nullptr;
      }
    }
  }
  static void TearDownTestSuite() {
    // Taken by reference so that the array slot itself is reset; deleting a null slot does
    // nothing.
    for (HttpTestServer*& s : servers_) {
      delete s;
      s = nullptr;
    }
  }
  void SetUp() override {
    // A skip raised in SetUp keeps the test body from running, so server() is not reached with a
    // null slot.
    if (servers_[GetParam()] == nullptr) GTEST_SKIP() << "test server did not start";
  }
  HttpTestServer& server() { return *servers_[GetParam()]; }

  // Static because the suite's set-up and tear-down are static and its tests share the servers.
  static HttpTestServer* servers_[2];
};

HttpTestServer* HttpTransferTest::servers_[2] = {nullptr, nullptr};

// Body and status are checked separately, because a refused reply still has a status. Five
// redirects are followed and a sixth is not, which leaves 302 as the last status. An empty chunked
// body, a success for the response reader alone, is a failure at this level. The "escaped" path
// shows that bodies also pass through the JSON tidying.
TEST_P(HttpTransferTest, RepliesGiveTheirBodyOrACleanFailure) {
  // Must match the text the server sends for gzip_chunked: 50 copies of a 20-character object,
  // 1000 bytes in all.
  const std::string repeated = [] {
    std::string s;
    for (int i = 0; i < 50; ++i) s += "{\"zipped\":\"chunked\"}";
    return s;
  }();
  const struct {
    const char* path;
    std::optional<std::string> body;
    int status;
  } cases[] = {
      {"cl", std::string("{\"ok\":true}"), 200},
      {"cl_lower", std::string("{\"lower\":1}"), 200},
      {"dup_header", std::string("abc"), 200},
      {"chunked", std::string("hello"), 200},
      {"chunked_multi", std::string("abc0123456789Z"), 200},
      {"gzip", std::string("{\"zipped\":\"yes\"}"), 200},
      {"zlib", std::string("{\"zlib\":\"yes\"}"), 200},
      {"gzip_chunked", repeated, 200},
      {"status/500", std::string("{\"Code\":\"Failed\",\"ErrMsg\":\"bad request\"}"), 500},
      {"escaped", std::string("{\"a\":{\"b\":1},\"c\":\"plain \\\"q\\\"\"}"), 200},
      {"long_header/254", std::string("ok"), 200},
      {"redirect/1", std::string("{\"redirected\":true}"), 200},
      {"redirect/5", std::string("{\"redirected\":true}"), 200},
      // Hostile or broken replies end in a failure, never in a hang.
      {"long_header/255", std::nullopt, 200},
      {"chunked_empty", std::nullopt, 200},
      {"redirect/6", std::nullopt, 302},
      {"redirect_loop", std::nullopt, 302},
      {"redirect_upper", std::nullopt, 302},
      {"zero_length", std::nullopt, 200},
      {"no_length", std::nullopt, 200},
      {"neg_length", std::nullopt, 200},
      {"huge_length", std::nullopt, 200},
      {"big_length", std::nullopt, 200},
      {"short_body", std::nullopt, 200},
      {"endless_chunks", std::nullopt, 200},
      {"huge_chunk", std::nullopt, 200},
      {"neg_chunk", std::nullopt, 200},
      {"bad_chunk", std::nullopt, 200},
      {"blank_flood", std::nullopt, 200},
      {"many_headers", std::nullopt, 200},
      {"gzip_bomb", std::nullopt, 200},
      {"bad_gzip", std::nullopt, 200},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    LogCapture logs;
    // No case expects 0, so a fetch that ends before any reply fails the status check.
    int status = 0;
    const std::optional<std::string> body = Fetch(server().Url(c.path), TestOptions(), &status);
    EXPECT_EQ(body, c.body) << logs.Text();
    EXPECT_EQ(status, c.status) << logs.Text();
  }
}

TEST_P(HttpTransferTest, SlowOrSilentServerEndsAtItsBound) {
  // "slow" trickles a byte every 50 ms, so only the total ends it; "stall"
  // ends at the read time-out. The total leaves a loaded machine time to
  // set the connection up before it runs out.
  TransferOptions options = TestOptions();
  // Eight times the 50 ms gap between the bytes of "slow", so that path keeps clear of the read
  // time-out, while "stall" runs into it.
  options.timeouts.read_ms = 400;
  options.total_timeout_ms = 4000;
  for (const char* path : {"slow", "stall"}) {
    SCOPED_TRACE(path);
    LogCapture logs;
    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(Fetch(server().Url(path), options).has_value());
    const auto elapsed = std::chrono::steady_clock::now() - start;
    // Bounded by the settings (4 s), far from the server's 30 s or never.
    EXPECT_LT(elapsed, std::chrono::seconds(20));
    // Both ways of running out of time are reported with the same text.
    EXPECT_TRUE(logs.Contains("read timed out")) << logs.Text();
  }
}

TEST_P(HttpTransferTest, WritesToAClosedPeerFailWithoutSignal) {
  LogCapture quiet;
  Transfer t(true);
  t.SetOptions(TestOptions());
  ASSERT_TRUE(t.Connect(server().Url("cl"), "", false));
  ASSERT_GT(t.Send(GetRequest(t).c_str()), 0);
  ASSERT_NE(t.ReadResponse(), nullptr);
  // The server has closed: writing on must fail, not kill the process.
  const std::string big(256 * 1024, 'x');
  // Starts at 0 so that the loop is entered; it then holds the result of the latest Send.
  long last = 0;
  // The first writes may still succeed, as the kernel buffers them before it learns that the peer
  // is gone. Up to 20 writes of 256 KiB, 5 MiB in all, give the error time to appear.
  for (int i = 0; i < 20 && last >= 0; ++i) last = t.Send(big.c_str());
  EXPECT_LT(last, 0);
}

INSTANTIATE_TEST_SUITE_P(PlainAndTls, HttpTransferTest, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& info) {
                           return info.param ? "Tls" : "Plain";
                         });

// Uses its own server so that NextRequest returns just this test's requests. redirect/2 leads to
// three: the caller's own, then redirect/1 and redirect/0 sent by the client.
TEST(HttpTransfer, RedirectIsFollowedWithAPlainGet) {
  HttpTestServer server;
  ASSERT_TRUE(server.Start({}));
  LogCapture quiet;
  EXPECT_EQ(Fetch(server.Url("redirect/2?x=1"), TestOptions()), "{\"redirected\":true}");
  std::string raw;
  ASSERT_TRUE(server.NextRequest(&raw));
  EXPECT_EQ(RequestLine(raw), "GET /redirect/2?x=1 HTTP/1.1");
  for (const char* next : {"redirect/1", "redirect/0"}) {
    ASSERT_TRUE(server.NextRequest(&raw));
    // Compared in full, because the client writes the follow-up requests itself: the host goes
    // without its port, and the connection is to be closed after the reply.
    EXPECT_EQ(raw, std::string("GET /") + next +
                       " HTTP/1.1\r\nHost: 127.0.0.1\r\nconnection: close\r\n\r\n");
  }
}

// Each case breaks one condition of trust: the issuer, the host name, or the CA file given to the
// client. The last case uses a good certificate, so its refusal comes from the missing CA alone.
TEST(HttpTransfer, TlsRefusesCertificatesItCannotTrust) {
  const struct {
    const char* name;
    HttpTestServer::Cert cert;
    bool trust_test_ca;
  } cases[] = {
      {"unknown_issuer", HttpTestServer::Cert::kUntrusted, true},
      {"wrong_host", HttpTestServer::Cert::kWrongHost, true},
      {"test_ca_not_given", HttpTestServer::Cert::kTrusted, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HttpTestServer server;
    HttpTestServer::Config config;
    config.tls = true;
    config.cert = c.cert;
    ASSERT_TRUE(server.Start(config));
    TransferOptions options = TestOptions();
    if (!c.trust_test_ca) options.trust.ca_file.clear();
    LogCapture logs;
    Transfer t(true);
    t.SetOptions(options);
    EXPECT_FALSE(t.Connect(server.Url("cl"), "", false));
    EXPECT_TRUE(logs.Contains("certificate verify failed")) << logs.Text();
    EXPECT_TRUE(logs.Contains("ssl init fail"));
    // A failed handshake must leave no usable connection behind, so a later Send is refused.
    EXPECT_EQ(t.Send("GET / HTTP/1.1\r\n\r\n"), -1);
  }
}

// One Transfer goes through several failed connects in a row, each of which must leave it ready
// for the next attempt. They cover a refused port, a URL without a slash after the host, an
// invalid direct address and a port above 65535.
TEST(HttpTransfer, ConnectFailuresAreReported) {
  LogCapture logs;
  Transfer t(false);
  t.SetOptions(TestOptions());
  EXPECT_FALSE(t.Connect("http://127.0.0.1:" + std::to_string(ClosedPort()) + "/x", "", false));
  EXPECT_TRUE(logs.Contains("Connect error"));
  EXPECT_FALSE(t.Connect("http://no-slash-after-host", "", false));
  EXPECT_TRUE(logs.Contains("get host from url fail"));
  EXPECT_FALSE(t.Connect("http://name.invalid:80/x", "999.1.2.3", true));
  EXPECT_TRUE(logs.Contains("can not get sin_addr from direct ip 999.1.2.3"));
  EXPECT_FALSE(t.Connect("http://127.0.0.1:70000/x", "", false));
  EXPECT_EQ(t.Send("x"), -1);
  // Must be checked before ReadResponse is called, since that call logs a line containing the same
  // words.
  EXPECT_TRUE(logs.Contains("c is nullptr"));
  EXPECT_EQ(t.ReadResponse(), nullptr);
  EXPECT_TRUE(logs.Contains("ReadResponse: c is nullptr"));
}

TEST(HttpTransfer, DirectAddressSkipsNameResolution) {
  HttpTestServer server;
  ASSERT_TRUE(server.Start({}));
  LogCapture quiet;
  Transfer t(true);
  t.SetOptions(TestOptions());
  // The host name would not resolve; the direct address is used instead.
  ASSERT_TRUE(
      t.Connect("http://name.invalid:" + std::to_string(server.port()) + "/cl", "127.0.0.1", true));
  // The direct address replaces only the connection target; the host from the URL is kept for the
  // request's Host field.
  EXPECT_EQ(t.GetHost(), "name.invalid");
  EXPECT_EQ(t.GetPath(), "cl");
  ASSERT_GT(t.Send(GetRequest(t).c_str()), 0);
  const char* body = t.ReadResponse();
  ASSERT_NE(body, nullptr);
  EXPECT_STREQ(body, "{\"ok\":true}");
}

}  // namespace
}  // namespace convtrans
