/*
 * Gives WebSocket tests a Python peer to talk to, a client connection to it and a recorder for the
 * frames that arrive. WsPeer launches the script and learns its port, which a test passes to
 * ConnectLoopback. FrameRecorder guards its list with one mutex, so frames may be handled on one
 * thread while a test waits on another.
 */
#include "testing/transport/ws_test_peers.h"

#include <chrono>

namespace redezur {
namespace testing {

bool WsPeer::Start(const std::string& script, const std::vector<std::string>& args) {
  std::vector<std::string> argv = {
      "/usr/bin/python3",
      std::string(REDEZUR_SOURCE_DIR) + "/tests/testing/transport/peers/" + script};
  argv.insert(argv.end(), args.begin(), args.end());
  if (!process_.Start(argv)) return false;
  std::string rest;
  if (!process_.WaitForLine("PORT ", &rest, 10000)) return false;
  // Text that is not a number becomes 0 and makes Start return false.
  port_ = std::atoi(rest.c_str());
  return port_ > 0;
}

bool WsPeer::WaitForLine(const std::string& prefix, std::string* rest, int timeout_ms) {
  return process_.WaitForLine(prefix, rest, timeout_ms);
}

void FrameRecorder::Handle(util::WebsocketFrame* frame) {
  std::lock_guard<std::mutex> lock(mutex_);
  // The frame is copied, so the record does not depend on the caller's object afterwards.
  frames_.push_back(*frame);
  cv_.notify_all();
}

bool FrameRecorder::WaitFor(size_t n, int timeout_ms) {
  std::unique_lock<std::mutex> lock(mutex_);
  // n counts everything since the last Clear, including frames that came before this call: with
  // two recorded, WaitFor(3) waits for one more.
  return cv_.wait_for(lock, std::chrono::milliseconds(timeout_ms),
                      [&] { return frames_.size() >= n; });
}

void FrameRecorder::Clear() {
  std::lock_guard<std::mutex> lock(mutex_);
  frames_.clear();
}

std::vector<util::WebsocketFrame> FrameRecorder::Frames() {
  std::lock_guard<std::mutex> lock(mutex_);
  return frames_;
}

std::unique_ptr<convtrans::WebSocketTcp> ConnectLoopback(
    const std::string& scheme, const std::string& host, int port, const std::string& path,
    const convtrans::WebSocketTcpOptions& options, int recv_timeout_ms) {
  convtrans::WebSocketUrl url;
  // A URL that cannot be built gives null before any connection is tried.
  if (!convtrans::MakeWebSocketUrl(scheme, host, port, path, &url)) return nullptr;
  // Even a dotted address goes through the resolver thread: its bound is
  // generous so that a loaded machine does not fail the lookup.
  return convtrans::WebSocketTcp::Connect(url, -1, "secret-token-0123456789", 1, 10000, 2000, 2000,
                                          recv_timeout_ms, "", nullptr, options);
}

std::string FrameText(const util::WebsocketFrame& frame) {
  return std::string(frame.data.begin(), frame.data.end());
}

}  // namespace testing
}  // namespace redezur
