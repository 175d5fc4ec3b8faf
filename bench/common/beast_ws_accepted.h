#ifndef REDEZUR_BENCH_COMMON_BEAST_WS_ACCEPTED_H
#define REDEZUR_BENCH_COMMON_BEAST_WS_ACCEPTED_H

// A listener's accepted socket handed to `serve` as a BeastWs still to be
// upgraded; apart from BeastWs so the listener needs Asio's socket only.

#include <boost/asio/ip/tcp.hpp>
#include <functional>

#include "common/beast_ws.h"

namespace redezur::bench {

void ServeAccepted(boost::asio::ip::tcp::socket socket, const std::function<void(BeastWs&)>& serve);

}  // namespace redezur::bench

#endif  // REDEZUR_BENCH_COMMON_BEAST_WS_ACCEPTED_H
