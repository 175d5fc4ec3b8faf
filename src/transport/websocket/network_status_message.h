#ifndef REDEZUR_TRANSPORT_WEBSOCKET_NETWORK_STATUS_MESSAGE_H
#define REDEZUR_TRANSPORT_WEBSOCKET_NETWORK_STATUS_MESSAGE_H

#include <cstdint>
#include <string>

namespace convtrans {

// The synthesised "NetworkStatus" service message carrying the measured
// ping latency, compact JSON in the form of the given protocol mode.
std::string BuildNetworkStatusMessage(int protocol_mode, uint64_t latency_ms);

}  // namespace convtrans

#endif  // REDEZUR_TRANSPORT_WEBSOCKET_NETWORK_STATUS_MESSAGE_H
