#ifndef REDEZUR_TRANSPORT_WEBSOCKET_LATENCY_STATS_H
#define REDEZUR_TRANSPORT_WEBSOCKET_LATENCY_STATS_H

#include <atomic>
#include <cstdint>
#include <list>
#include <mutex>

namespace convtrans {

// Ping/pong times and the keep-alive time stamps of one connection. All
// times are wall-clock milliseconds.
class LatencyStats {
 public:
  LatencyStats() { Reset(); }

  void Reset();
  void AddPingSent(uint64_t now_ms);
  // Completes the only outstanding ping; anything else empties the list.
  void SetPongReceived(uint64_t now_ms);
  // Average pong - ping over completed records (then emptied); 0 when none.
  uint64_t TakeAverageLatency();
  void MarkHeartBeat(bool also_sent);
  uint64_t MsSinceHeartBeat() const;
  uint64_t HeartBeatLatencyMs() const;
  void MarkDataSent();
  uint64_t MsSinceLastSend() const;

  static uint64_t NowMs();

 private:
  struct PingRecord {
    uint64_t ping_ms;
    uint64_t pong_ms;
  };
  std::mutex mutex_;
  std::list<PingRecord> records_;
  std::atomic<uint64_t> heart_beat_base_ms_{0};
  std::atomic<uint64_t> heart_beat_sent_ms_{0};
  std::atomic<uint64_t> last_send_ms_{0};
};

}  // namespace convtrans

#endif  // REDEZUR_TRANSPORT_WEBSOCKET_LATENCY_STATS_H
