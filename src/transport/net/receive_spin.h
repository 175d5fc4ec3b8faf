#ifndef REDEZUR_TRANSPORT_NET_RECEIVE_SPIN_H
#define REDEZUR_TRANSPORT_NET_RECEIVE_SPIN_H

#include <atomic>
#include <cstdint>

namespace convtrans {

// The spin a reader may use before it blocks, in microseconds: `configured`,
// or 0 when the calling thread may run on one CPU only (polling there would
// only hold up the peer or the consumer of the data).
int EffectiveReceiveSpinUs(int configured);

// Monotonic time in nanoseconds, for spin deadlines.
int64_t SpinClockNs();

// One reader's receive spin: it polls for data before the reader blocks,
// but only while data has been arriving faster than the spin lasts. Used
// by the reading thread only.
class ReceiveSpin {
 public:
  // `configured_us` as the owner's setting (see EffectiveReceiveSpinUs);
  // `stop` (may be null) ends a spin at once when set.
  ReceiveSpin(int configured_us, const std::atomic<bool>* stop);

  bool enabled() const { return spin_ns_ > 0; }
  // Records when data came in, for the spin's decision.
  void NoteArrival();
  // Polls the descriptor until the spin has passed; true when data came.
  bool SpinForData(int fd);

 private:
  const int64_t spin_ns_;
  const std::atomic<bool>* const stop_;
  int64_t last_arrival_ns_ = 0;
  int64_t arrival_gap_ns_ = INT64_MAX;
};

}  // namespace convtrans

#endif  // REDEZUR_TRANSPORT_NET_RECEIVE_SPIN_H
