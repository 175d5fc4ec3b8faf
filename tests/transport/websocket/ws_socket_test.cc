// Sockets, name resolution with its cache and worker limit, TCP connect and
// the connect factory's address and failure paths.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "testing/base/log_capture.h"
#include "testing/base/log_lines.h"
#include "testing/transport/ws_test_peers.h"
#include "transport/net/connect_to.h"
#include "transport/net/dns_cache.h"
#include "transport/net/dns_resolver.h"
#include "transport/net/exception_with_string.h"
#include "transport/net/socket.h"
#include "transport/websocket/websocket_tcp.h"

namespace convtrans {
namespace {

using redezur::testing::LogCapture;

// A resolver the test holds back until released, to model a slow network.
class GatedResolver {
 public:
  // The hook captures this, so no worker may still be running once the object is gone; the
  // destructor sees to that. Calls are counted before the wait, so calls() includes resolutions
  // that are still held back.
  GatedResolver() {
    SetHostResolverForTesting(
        [this](const std::string& host, std::string* address, std::string* error) {
          std::unique_lock<std::mutex> lock(mutex_);
          ++calls_;
          // The wait gives up the mutex, so several workers can be held at once while Open() and
          // calls() still get in. The outcome is ignored: after five seconds a worker goes on as
          // if released, so a forgotten Open() cannot hang it.
          cv_.wait_for(lock, std::chrono::seconds(5), [&] { return open_; });
          if (host.find("fail") != std::string::npos) {
            *error = "no such host";
            return false;
          }
          *address = "127.0.0.1";
          return true;
        });
  }
  ~GatedResolver() {
    // The gate opens first because a held worker could stay for up to five seconds, while the loop
    // below polls for only about two (200 rounds of 10 ms).
    Open();
    // Let every worker finish before the hook goes away.
    for (int i = 0; i < 200; ++i) {
      {
        // The registry lock ends with this inner block, so it is not held during the sleep.
        // Pruning comes before the check so that finished requests do not count as pending.
        auto registry = DnsWorkers::Instance();
        std::lock_guard<std::mutex> lock(registry->mutex);
        registry->PruneLocked();
        if (registry->requests.empty()) break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // The hook goes while the members it uses still exist. Clearing the cache keeps the made-up
    // loopback addresses from answering lookups in later tests.
    SetHostResolverForTesting(nullptr);
    DnsCache::Instance().Clear();
  }
  void Open() {
    std::lock_guard<std::mutex> lock(mutex_);
    // Set under the mutex the waiters check it with, so a worker about to wait cannot miss the
    // wake-up. The gate never closes again, and later calls pass straight through.
    open_ = true;
    cv_.notify_all();
  }
  int calls() {
    std::lock_guard<std::mutex> lock(mutex_);
    return calls_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  bool open_ = false;
  int calls_ = 0;
};

TEST(WsDnsTest, TimeOutThenTheSameRequestIsSharedAndCached) {
  DnsCache::Instance().Clear();
  GatedResolver resolver;
  std::string address, error;
  // With the gate shut no answer can be ready, so a zero timeout must fail. Only the caller gives
  // up; the worker stays in the resolver, and the next lookup relies on that.
  EXPECT_FALSE(GetInetAddressByHostname("slow.test", &address, 0, &error));
  EXPECT_EQ(error, " GetInetAddressByHostname timeout host=slow.test timeout=0");
  // A second caller waits for the worker already running.
  std::thread opener([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    resolver.Open();
  });
  // This is an EXPECT and not an ASSERT because an early return would destroy the opener thread
  // before its join, which ends the process.
  EXPECT_TRUE(GetInetAddressByHostname("slow.test", &address, 3000, &error)) << error;
  opener.join();
  EXPECT_EQ(address, "127.0.0.1");
  EXPECT_EQ(resolver.calls(), 1);
  LogCapture log;
  // The same zero timeout that failed above now succeeds, since the answer comes from the cache;
  // the call count stays at one.
  EXPECT_TRUE(GetInetAddressByHostname("slow.test", &address, 0, &error));
  EXPECT_TRUE(log.Contains("DNS cache hit for slow.test -> 127.0.0.1"));
  EXPECT_EQ(resolver.calls(), 1);
}

TEST(WsDnsTest, AFifthConcurrentHostIsRefused) {
  DnsCache::Instance().Clear();
  GatedResolver resolver;
  std::string address, error;
  // Each lookup times out at once but leaves its worker held at the gate, so h0 to h3 fill all
  // four places. The names must differ, as requests for one host share a worker.
  for (int i = 0; i < 4; ++i) {
    EXPECT_FALSE(GetInetAddressByHostname("h" + std::to_string(i) + ".test", &address, 0, &error));
  }
  // The one-second timeout tells the two failures apart: the error names the capacity and not a
  // timeout, so the request was turned away and not left waiting.
  EXPECT_FALSE(GetInetAddressByHostname("h4.test", &address, 1000, &error));
  EXPECT_EQ(error, "DNS resolver capacity reached");
}

TEST(WsDnsTest, FailureNamesTheHostAndClearsTheCache) {
  DnsCache::Instance().Clear();
  // An entry for an unrelated host shows that a failed lookup empties the whole cache and not just
  // the failing name.
  DnsCache::Instance().Put("kept.test", "10.0.0.1");
  GatedResolver resolver;
  resolver.Open();
  std::string address, error;
  EXPECT_FALSE(GetInetAddressByHostname("fail.test", &address, 3000, &error));
  EXPECT_NE(error.find(" GetInetAddressByHostname fail host=fail.test  no such host"),
            std::string::npos)
      << error;
  EXPECT_FALSE(DnsCache::Instance().LookUp("kept.test", &address));
  EXPECT_FALSE(GetInetAddressByHostname("", &address, 3000, &error));
}

TEST(WsDnsTest, RealResolverFindsTheLoopbackName) {
  DnsCache::Instance().Clear();
  std::string address, error;
  ASSERT_TRUE(GetInetAddressByHostname("localhost", &address, 3000, &error)) << error;
  EXPECT_EQ(address.compare(0, 4, "127."), 0) << address;
  DnsCache::Instance().Clear();
}

// A listening loopback socket; Accept() gives the peer end.
class Listener {
 public:
  Listener() {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a = {};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof(a));
    // The backlog lets a connect complete before anyone accepts, so one thread can call
    // ConnectTo() first and Accept() afterwards.
    listen(fd_, 4);
    socklen_t len = sizeof(a);
    // The address was bound with port 0, which makes the kernel pick a free port; it has to be
    // read back to learn which.
    getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
  }
  ~Listener() { close(fd_); }
  int port() const { return port_; }
  // Blocks until a connection is there. The caller owns the returned descriptor and must close it.
  int Accept() { return accept(fd_, nullptr, nullptr); }

 private:
  int fd_;
  int port_;
};

// A port nothing listens on.
int ClosedPort() {
  // The listener is destroyed on return, so the port was valid a moment ago and a connect to it is
  // now refused.
  Listener l;
  return l.port();
}

TEST(WsSocketTest, RecvReportsAPeerCloseAndCloseIsIdempotent) {
  Listener listener;
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  SocketAddress address;
  ASSERT_TRUE(address.Assign("127.0.0.1", listener.port()));
  ConnectTo(fd, address);
  int peer = listener.Accept();
  ASSERT_GE(peer, 0);
  Socket s(fd, 1);
  ASSERT_EQ(::send(peer, "abc", 3, 0), 3);
  char buf[8];
  EXPECT_EQ(s.Recv(buf, sizeof(buf)), 3);
  close(peer);
  std::string text;
  try {
    s.Recv(buf, sizeof(buf));
  } catch (const util::ExceptionWithString& e) {
    text = e.what();
  }
  EXPECT_EQ(text, "Socket has been closed gracefully!");
  // Writing to the closed peer gives an error, never a SIGPIPE.
  ssize_t rc = 0;
  // The first send can still succeed, because the kernel takes the byte before the peer's reset
  // arrives. The loop therefore tries up to 20 times and stops at the first error.
  for (int i = 0; i < 20 && rc >= 0; ++i) rc = s.Send("x", 1);
  EXPECT_LT(rc, 0);
  LogCapture log;
  s.Close();
  EXPECT_FALSE(s.IsOpen());
  s.Close();
  EXPECT_TRUE(log.Contains("SOCKET ALREADY RELEASED"));
}

// Every failed read, the last one included, waits and writes its second
// line; only EINTR, EAGAIN and 35 are read again, at most four reads.
TEST(WsSocketTest, FailedReadsEachWaitAndThenThrowTheError) {
  struct Case {
    const char* name;
    bool pipe;  // a descriptor that is not a socket, else an empty non-blocking socket
    int error;
    size_t reads;
  };
  const Case cases[] = {
      {"not a socket is not read again", true, ENOTSOCK, 1},
      {"no data is read four times", false, EAGAIN, 4},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Listener listener;
    int fds[2] = {-1, -1};
    int peer = -1;
    int fd = -1;
    if (c.pipe) {
      // Calling recv on the read end of a pipe fails with ENOTSOCK, an error that is not read
      // again.
      ASSERT_EQ(pipe(fds), 0);
      fd = fds[0];
    } else {
      fd = socket(AF_INET, SOCK_STREAM, 0);
      SocketAddress address;
      ASSERT_TRUE(address.Assign("127.0.0.1", listener.port()));
      ConnectTo(fd, address);
      peer = listener.Accept();
      ASSERT_GE(peer, 0);
    }
    auto s = std::make_unique<Socket>(fd, 0);
    if (!c.pipe) {
      int non_blocking = 1;
      // Without this the read would block, as the peer sends nothing. The peer also has to stay
      // open, since its close would read as an end of stream and not as EAGAIN.
      ASSERT_EQ(ioctl(fd, FIONBIO, &non_blocking), 0);
    }
    LogCapture log;
    char buf[8];
    std::string text;
    int code = -1;
    try {
      s->Recv(buf, sizeof(buf));
    } catch (const util::ExceptionWithString& e) {
      text = e.what();
      code = e.getErrorCode();
    }
    s.reset();
    EXPECT_EQ(code, c.error);
    EXPECT_EQ(text, "Socket encounter error: " + std::to_string(c.error) + " error=>" +
                        strerror(c.error) + "\n");
    const int warn = redezur::testing::kLogWarn;
    const std::vector<std::string> tries =
        redezur::testing::LinesWith(log, "Socket", warn, ", try count is ");
    const std::vector<std::string> checks =
        redezur::testing::LinesWith(log, "Socket", warn, " check is required, errno now is ");
    // This has to be an ASSERT, because tries.back() below is undefined on an empty list.
    ASSERT_EQ(tries.size(), c.reads) << log.Text();
    EXPECT_EQ(checks.size(), c.reads) << log.Text();
    // The logged count starts at 0, so the last line of four reads says 3 and that of a single
    // read says 0.
    EXPECT_EQ(tries.back(), "recv error with " + std::to_string(c.error) + "(" + strerror(c.error) +
                                ") and ret -1, try count is " + std::to_string(c.reads - 1) + ".");
    EXPECT_EQ(redezur::testing::LinesWith(log, "Socket", redezur::testing::kLogError,
                                          "Socket encounter error: ")
                  .size(),
              1u);
    if (c.pipe) {
      close(fds[0]);
      close(fds[1]);
    } else {
      close(peer);
    }
  }
}

TEST(WsSocketTest, SocketOptionFailuresThrowCodeZero) {
  // Descriptor -1 makes setsockopt fail with EBADF, yet the exception carries 0 and not the errno.
  // Starting code at -1 makes a missing exception fail the test as well.
  Socket s(-1, 0);
  int code = -1;
  try {
    s.SetSockOptInt(SOL_SOCKET, SO_KEEPALIVE, 1);
  } catch (const util::ExceptionWithString& e) {
    code = e.getErrorCode();
  }
  EXPECT_EQ(code, 0);
}

// Factory paths that end before any upgrade.
struct FactoryCase {
  const char* name;
  const char* url_host;
  const char* direct_host;
  bool closed_port;
  int code;
  // Matched as a substring, because the full message may hold parts that vary, such as the port
  // chosen for the run.
  const char* text_part;
};

class WsConnectFactoryTest : public ::testing::TestWithParam<FactoryCase> {};

TEST_P(WsConnectFactoryTest, FailsWithCodeAndClearsTheCache) {
  const FactoryCase& c = GetParam();
  // Gives the first case an address without a resolver. In the other cases the entry has nothing
  // to do with the host being connected, and it must still be gone after the failure.
  DnsCache::Instance().Put("cached.test", "127.0.0.1");
  int port = c.closed_port ? ClosedPort() : 9;
  WebSocketUrl url;
  ASSERT_TRUE(MakeWebSocketUrl("ws", c.url_host, port, "", &url));
  int code = -1;
  std::string text;
  try {
    WebSocketTcp::Connect(url, -1, "tok", 1, 500, 1000, 1000, 1000, c.direct_host, nullptr);
  } catch (const util::ExceptionWithString& e) {
    code = e.getErrorCode();
    text = e.what();
  }
  EXPECT_EQ(code, c.code) << text;
  EXPECT_NE(text.find(c.text_part), std::string::npos) << text;
  std::string address;
  EXPECT_FALSE(DnsCache::Instance().LookUp("cached.test", &address)) << "cache cleared";
}

// The two cases with a closed port get as far as the connect and expect 51; the two with an
// unusable address expect 315. The names become part of the test names, so they may hold only
// letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Cases, WsConnectFactoryTest,
    ::testing::Values(
        FactoryCase{"cached_host_refused", "cached.test", "", true, 51, "connect fail with"},
        FactoryCase{"direct_host_refused", "", "127.0.0.1", true, 51, "ip=127.0.0.1"},
        FactoryCase{"direct_host_not_dotted", "", "not-an-ip", false, 315, "pton failed"},
        FactoryCase{"empty_host", "", "", false, 315, " host= port="}),
    [](const ::testing::TestParamInfo<FactoryCase>& info) { return info.param.name; });

#if defined(__has_feature)
#if __has_feature(address_sanitizer)
// Clang tells of the sanitizer through __has_feature and GCC through __SANITIZE_ADDRESS__, so the
// test checks both. The #if is nested because a compiler without __has_feature could not parse the
// call on the same line.
#define REDEZUR_CLANG_ASAN 1
#endif
#endif
#ifndef REDEZUR_CLANG_ASAN
#define REDEZUR_CLANG_ASAN 0
#endif

// Out of descriptors: the connect fails at once with 51 and the host's
// limit is left as it was. Runs in a child so the limit stays there.
TEST(WsConnectFactoryDeathTest, NoSocketFailsAtOnceAndKeepsTheLimit) {
#if defined(__SANITIZE_ADDRESS__) || REDEZUR_CLANG_ASAN
  // The sanitizer runtime checks memory through a pipe of its own; with no
  // descriptor left it reports every dynamic-type check as an invalid vptr.
  GTEST_SKIP() << "needs a process without sanitizers";
#endif
  // This style runs the binary afresh for the child instead of only forking, so threads left by
  // earlier tests cannot disturb it.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // dup returns the lowest free number. If 0 to 2 are in use it gives 3, and a soft limit of 3
  // then allows only 0 to 2, so the next socket call finds none. The exit status is 0 only if the
  // code is 51 and the limit reads back unchanged.
  EXPECT_EXIT(
      {
        struct rlimit limit;
        getrlimit(RLIMIT_NOFILE, &limit);
        int fd = dup(0);
        limit.rlim_cur = static_cast<rlim_t>(fd);  // every lower number is in use
        setrlimit(RLIMIT_NOFILE, &limit);
        WebSocketUrl url;
        MakeWebSocketUrl("ws", "", 9, "", &url);
        int code = -1;
        try {
          // A dotted direct host needs no name lookup, so the failure comes from the socket and
          // not from the resolver.
          WebSocketTcp::Connect(url, -1, "tok", 1, 500, 500, 500, 500, "127.0.0.1", nullptr);
        } catch (const util::ExceptionWithString& e) {
          code = e.getErrorCode();
        }
        struct rlimit after;
        getrlimit(RLIMIT_NOFILE, &after);
        _exit(code == 51 && after.rlim_cur == limit.rlim_cur ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST(WsConnectFactoryTest2, DirectHostConnectsWithoutResolution) {
  redezur::testing::WsPeer peer;
  ASSERT_TRUE(peer.Start("ws_raw_peer.py", {"record", "0"}));
  DnsCache::Instance().Clear();
  WebSocketUrl url;
  ASSERT_TRUE(MakeWebSocketUrl("", "", peer.port(), "", &url));
  // Capturing starts before the connect so that the absence of the resolver's start line means
  // something; the direct-host line confirms that the log was recorded at all.
  LogCapture log;
  auto conn = WebSocketTcp::Connect(url, -1, "tok", 1, 500, 1000, 1000, 1000, "127.0.0.1", nullptr);
  ASSERT_TRUE(conn);
  EXPECT_FALSE(conn->is_tls());
  EXPECT_FALSE(log.Contains("resolved_dns start"));
  EXPECT_TRUE(log.Contains("websocket connect directly host:127.0.0.1"));
}

}  // namespace
}  // namespace convtrans
