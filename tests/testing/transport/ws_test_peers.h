#ifndef REDEZUR_TESTS_TESTING_TRANSPORT_WS_TEST_PEERS_H
#define REDEZUR_TESTS_TESTING_TRANSPORT_WS_TEST_PEERS_H

#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "testing/base/child_process.h"
#include "transport/net/handle_base.h"
#include "transport/websocket/websocket_frame.h"
#include "transport/websocket/websocket_tcp.h"

namespace redezur {
namespace testing {

// A Python peer from tests/testing/transport/peers started on loopback; port() is
// what it announced. Stopped with the object.
class WsPeer {
 public:
  // script: file name under tests/testing/transport/peers; args follow it.
  bool Start(const std::string& script, const std::vector<std::string>& args);
  int port() const { return port_; }
  // Next stdout line starting with prefix (the prefix is stripped).
  bool WaitForLine(const std::string& prefix, std::string* rest, int timeout_ms = 5000);
  ChildProcess& process() { return process_; }

 private:
  ChildProcess process_;
  int port_ = 0;
};

// Collects every message handed to it, for waiting in tests.
class FrameRecorder : public HandleBaseOneParamWithReturnVoid<util::WebsocketFrame> {
 public:
  void Handle(util::WebsocketFrame* frame) override;
  // True once at least n messages arrived within timeout_ms.
  bool WaitFor(size_t n, int timeout_ms = 5000);
  std::vector<util::WebsocketFrame> Frames();
  // Forgets what arrived (between connections of one test).
  void Clear();

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<util::WebsocketFrame> frames_;
};

// Connects through the real factory to 127.0.0.1 (or "localhost" for TLS,
// so the name check applies) on port with a 1 s receive time-out.
std::unique_ptr<convtrans::WebSocketTcp> ConnectLoopback(
    const std::string& scheme, const std::string& host, int port, const std::string& path,
    const convtrans::WebSocketTcpOptions& options = convtrans::WebSocketTcpOptions(),
    int recv_timeout_ms = 1000);

std::string FrameText(const util::WebsocketFrame& frame);

}  // namespace testing
}  // namespace redezur

#endif  // REDEZUR_TESTS_TESTING_TRANSPORT_WS_TEST_PEERS_H
