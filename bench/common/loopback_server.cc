/*
 * Opens a loopback listener and runs an accept loop on one thread, which gives each accepted
 * descriptor to a detached thread that calls BeastWs::ServeAccepted. All those threads share the
 * one `serve`, so it must bear concurrent calls.
 */
#include "common/loopback_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>
#include <utility>

namespace redezur::bench {

namespace {

// A listening socket on 127.0.0.1 at a port the system picks, or -1.
int Listen(int* port) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  const int one = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof(address);
  // The zeroed sin_port asks for a free port, and getsockname reads back the one chosen.
  if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 ||
      listen(fd, SOMAXCONN) != 0 ||
      getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    close(fd);
    return -1;
  }
  *port = ntohs(address.sin_port);
  return fd;
}

}  // namespace

struct LoopbackServer::Impl {
  explicit Impl(Serve s) : serve(std::move(s)), listener(Listen(&port)) {}

  void AcceptLoop() {
    while (listener >= 0) {
      const int fd = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) return;
      const int one = 1;
      setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
      std::thread([this, fd] { BeastWs::ServeAccepted(fd, serve); }).detach();
    }
  }

  Serve serve;
  // Must stay declared before `listener`: Listen writes the port while `listener` is initialized,
  // and a later `= 0` would erase it.
  int port = 0;
  const int listener;
  // Never joined, so destroying the Impl would end the program through std::terminate.
  std::thread thread;
};

LoopbackServer::LoopbackServer(Serve serve) : impl_(std::make_unique<Impl>(std::move(serve))) {
  impl_->thread = std::thread([impl = impl_.get()] { impl->AcceptLoop(); });
}

LoopbackServer::~LoopbackServer() = default;

int LoopbackServer::port() const { return impl_->port; }

}  // namespace redezur::bench
