#include "transport/net/receive_spin.h"

#include <poll.h>
#include <sched.h>
#include <time.h>

#include "transport/net/fd_wait.h"

namespace convtrans {

int EffectiveReceiveSpinUs(int configured) {
  if (configured <= 0) return 0;
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof(set), &set) != 0) return 0;
  return CPU_COUNT(&set) > 1 ? configured : 0;
}

int64_t SpinClockNs() {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

ReceiveSpin::ReceiveSpin(int configured_us, const std::atomic<bool>* stop)
    : spin_ns_(static_cast<int64_t>(EffectiveReceiveSpinUs(configured_us)) * 1000), stop_(stop) {}

void ReceiveSpin::NoteArrival() {
  if (spin_ns_ <= 0) return;
  const int64_t now = SpinClockNs();
  arrival_gap_ns_ = now - last_arrival_ns_;
  last_arrival_ns_ = now;
}

bool ReceiveSpin::SpinForData(int fd) {
  // Only while data comes faster than the spin lasts: a sparse stream (one
  // message per round trip, audio every 20 ms) would pay the spin's CPU and
  // get nothing for it.
  if (spin_ns_ <= 0 || arrival_gap_ns_ >= spin_ns_) return false;
  const int64_t until = SpinClockNs() + spin_ns_;
  do {
    if (WaitFd(fd, POLLIN, 0) != 0) return true;
    // Let a thread waiting for this CPU (the peer, the consumer) run.
    sched_yield();
  } while (SpinClockNs() < until && (stop_ == nullptr || !stop_->load(std::memory_order_relaxed)));
  return false;
}

}  // namespace convtrans
