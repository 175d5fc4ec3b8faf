#include "transport/websocket/latency_stats.h"

#include "runtime/util/time_utils.h"

namespace convtrans {

uint64_t LatencyStats::NowMs() { return static_cast<uint64_t>(redezur::GetTimeMs()); }

namespace {

// The mark is read before the clock: read after, a mark another thread took
// in between would lie ahead of "now" and the unsigned difference wrap to a
// time since far in the past. A wall clock set back reads as 0 too.
uint64_t MsSince(const std::atomic<uint64_t>& mark) {
  const uint64_t then = mark.load();
  const uint64_t now = LatencyStats::NowMs();
  return now > then ? now - then : 0;
}

}  // namespace

void LatencyStats::Reset() {
  std::lock_guard<std::mutex> lock(mutex_);
  records_.clear();
  heart_beat_base_ms_ = 0;
  heart_beat_sent_ms_ = 0;
  last_send_ms_ = 0;
}

void LatencyStats::AddPingSent(uint64_t now_ms) {
  std::lock_guard<std::mutex> lock(mutex_);
  records_.push_back({now_ms, 0});
}

void LatencyStats::SetPongReceived(uint64_t now_ms) {
  std::lock_guard<std::mutex> lock(mutex_);
  PingRecord* open = nullptr;
  int open_count = 0;
  for (auto& record : records_) {
    if (record.ping_ms != 0 && record.pong_ms == 0) {
      open = &record;
      ++open_count;
    }
  }
  if (open_count == 1) {
    open->pong_ms = now_ms;
  } else {
    records_.clear();
  }
}

uint64_t LatencyStats::TakeAverageLatency() {
  std::lock_guard<std::mutex> lock(mutex_);
  uint64_t sum = 0;
  uint64_t count = 0;
  for (const auto& record : records_) {
    if (record.ping_ms != 0 && record.pong_ms != 0) {
      sum += record.pong_ms >= record.ping_ms ? record.pong_ms - record.ping_ms : 0;
      ++count;
    }
  }
  if (count == 0) return 0;
  records_.clear();
  return sum / count;
}

void LatencyStats::MarkHeartBeat(bool also_sent) {
  uint64_t now = NowMs();
  heart_beat_base_ms_ = now;
  if (also_sent) heart_beat_sent_ms_ = now;
}

uint64_t LatencyStats::MsSinceHeartBeat() const { return MsSince(heart_beat_base_ms_); }

uint64_t LatencyStats::HeartBeatLatencyMs() const { return MsSince(heart_beat_sent_ms_); }

void LatencyStats::MarkDataSent() { last_send_ms_ = NowMs(); }

uint64_t LatencyStats::MsSinceLastSend() const { return MsSince(last_send_ms_); }

}  // namespace convtrans
