#ifndef REDEZUR_BENCH_COMMON_LOOPBACK_SERVER_H
#define REDEZUR_BENCH_COMMON_LOOPBACK_SERVER_H

// A TCP listener on 127.0.0.1, at a port the system picks, that hands each
// connection to `serve` on a thread of its own with Nagle's algorithm off
// (an echo or an answer must not wait for the peer's delayed ACK). A bench
// keeps one for the whole run: it is never stopped.

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <functional>
#include <thread>
#include <utility>

namespace redezur::bench {

class LoopbackServer {
 public:
  using Serve = std::function<void(boost::asio::ip::tcp::socket)>;

  explicit LoopbackServer(Serve serve)
      : serve_(std::move(serve)),
        acceptor_(ioc_,
                  boost::asio::ip::tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 0)),
        port_(acceptor_.local_endpoint().port()),
        thread_([this] { AcceptLoop(); }) {}
  LoopbackServer(const LoopbackServer&) = delete;
  LoopbackServer& operator=(const LoopbackServer&) = delete;

  int port() const { return port_; }

 private:
  void AcceptLoop() {
    while (true) {
      boost::asio::ip::tcp::socket socket(ioc_);
      boost::system::error_code ec;
      acceptor_.accept(socket, ec);
      if (ec) return;
      socket.set_option(boost::asio::ip::tcp::no_delay(true), ec);
      std::thread([this, s = std::move(socket)]() mutable { serve_(std::move(s)); }).detach();
    }
  }

  Serve serve_;
  boost::asio::io_context ioc_;
  boost::asio::ip::tcp::acceptor acceptor_;
  int port_;
  std::thread thread_;
};

}  // namespace redezur::bench

#endif  // REDEZUR_BENCH_COMMON_LOOPBACK_SERVER_H
