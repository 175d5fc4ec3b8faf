// The keep-alive clocks of a connection read while another thread marks them.
#include "transport/websocket/latency_stats.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <thread>

namespace convtrans {
namespace {

// A mark taken by another thread between the reader's two looks (the clock
// and the mark) must not read as a time since far in the past: the ping
// thread would take it for a silent uplink and send keep-alive silence in
// the middle of the user's speech.
TEST(LatencyStatsTest, TimesSinceAMarkStayShortWhileAnotherThreadMarks) {
  LatencyStats stats;
  stats.MarkDataSent();
  stats.MarkHeartBeat(true);
  std::atomic<bool> stop{false};
  std::thread marker([&] {
    while (!stop.load(std::memory_order_relaxed)) {
      stats.MarkDataSent();
      stats.MarkHeartBeat(true);
    }
  });
  // A loaded machine may hold either thread for seconds, never for an hour.
  constexpr uint64_t kHourMs = 3600 * 1000;
  uint64_t worst_send = 0, worst_beat = 0, worst_latency = 0;
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(2);
  while (std::chrono::steady_clock::now() < until) {
    for (int i = 0; i < 1000; ++i) {
      worst_send = std::max(worst_send, stats.MsSinceLastSend());
      worst_beat = std::max(worst_beat, stats.MsSinceHeartBeat());
      worst_latency = std::max(worst_latency, stats.HeartBeatLatencyMs());
    }
  }
  stop = true;
  marker.join();
  EXPECT_LT(worst_send, kHourMs);
  EXPECT_LT(worst_beat, kHourMs);
  EXPECT_LT(worst_latency, kHourMs);
}

TEST(LatencyStatsTest, NothingSentYetReadsAsLongAgo) {
  // The first keep-alive of a connection that sent nothing is due at once.
  LatencyStats stats;
  EXPECT_GT(stats.MsSinceLastSend(), 3600u * 1000);
}

}  // namespace
}  // namespace convtrans
