#ifndef REDEZUR_COMMON_ENGINE_CORE_AM_XNN_NET_NETWORK_SERIALIZER_H
#define REDEZUR_COMMON_ENGINE_CORE_AM_XNN_NET_NETWORK_SERIALIZER_H

#include <cstdint>
#include <istream>
#include <ostream>

#include "common/engine_core/am/xnn_net/xnn_network.h"
#include "common/engine_core/base/byte_buffer.h"

namespace deradudo {

// The stored form of a converted network: int32 layer count, then per layer
// its int32 type, int32 matrix type and the layer's own body.
void SerializeNetwork(const xnnNetwork& net, ByteBuffer& writer);
// Replaces the network's layers by those of the buffer. Stops at the first
// refused or short record (logged) and returns false; the layers read before
// it stay.
bool DeserializeNetwork(xnnNetwork& net, ByteBuffer& reader);

// The QuantNnet container after its opening token: int32 precision, int32
// payload length, payload, "</QuantNnet>".
bool loadQuantNnet(xnnNetwork& net, std::istream& is, int32_t* precision);
void WriteQuantNnet(const xnnNetwork& net, std::ostream& os, int32_t precision);

}  // namespace deradudo

#endif  // REDEZUR_COMMON_ENGINE_CORE_AM_XNN_NET_NETWORK_SERIALIZER_H
