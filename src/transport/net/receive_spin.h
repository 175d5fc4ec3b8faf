#ifndef REDEZUR_TRANSPORT_NET_RECEIVE_SPIN_H
#define REDEZUR_TRANSPORT_NET_RECEIVE_SPIN_H

#include <cstdint>

namespace convtrans {

// The spin a reader may use before it blocks, in microseconds: `configured`,
// or 0 when the calling thread may run on one CPU only (polling there would
// only hold up the peer or the consumer of the data).
int EffectiveReceiveSpinUs(int configured);

// Monotonic time in nanoseconds, for spin deadlines.
int64_t SpinClockNs();

}  // namespace convtrans

#endif  // REDEZUR_TRANSPORT_NET_RECEIVE_SPIN_H
