#ifndef REDEZUR_BENCH_COMMON_LOOPBACK_SERVER_H
#define REDEZUR_BENCH_COMMON_LOOPBACK_SERVER_H

// A TCP listener on 127.0.0.1, at a port the system picks, that hands each
// connection to `serve` on a thread of its own with Nagle's algorithm off
// (an echo or an answer must not wait for the peer's delayed ACK), as a
// BeastWs still to be upgraded. A bench keeps one for the whole run: it is
// never stopped.

#include <functional>
#include <memory>

#include "common/beast_ws.h"

namespace redezur::bench {

class LoopbackServer {
 public:
  using Serve = std::function<void(BeastWs& connection)>;

  explicit LoopbackServer(Serve serve);
  ~LoopbackServer();
  LoopbackServer(const LoopbackServer&) = delete;
  LoopbackServer& operator=(const LoopbackServer&) = delete;

  int port() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace redezur::bench

#endif  // REDEZUR_BENCH_COMMON_LOOPBACK_SERVER_H
