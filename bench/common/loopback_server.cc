#include "common/loopback_server.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <thread>
#include <utility>

#include "common/beast_ws_accepted.h"

namespace redezur::bench {

namespace net = boost::asio;
using tcp = net::ip::tcp;

struct LoopbackServer::Impl {
  explicit Impl(Serve s)
      : serve(std::move(s)), acceptor(ioc, tcp::endpoint(net::ip::make_address("127.0.0.1"), 0)) {}

  void AcceptLoop() {
    while (true) {
      tcp::socket socket(ioc);
      boost::system::error_code ec;
      acceptor.accept(socket, ec);
      if (ec) return;
      socket.set_option(tcp::no_delay(true), ec);
      std::thread([this, s = std::move(socket)]() mutable {
        ServeAccepted(std::move(s), serve);
      }).detach();
    }
  }

  Serve serve;
  net::io_context ioc;
  tcp::acceptor acceptor;
  std::thread thread;
};

LoopbackServer::LoopbackServer(Serve serve)
    : impl_(std::make_unique<Impl>(std::move(serve))),
      port_(impl_->acceptor.local_endpoint().port()) {
  impl_->thread = std::thread([impl = impl_.get()] { impl->AcceptLoop(); });
}

LoopbackServer::~LoopbackServer() = default;

}  // namespace redezur::bench
