#ifndef REDEZUR_COMMON_ENGINE_CORE_AM_XNN_NET_NETWORK_SHAPE_CHECK_H
#define REDEZUR_COMMON_ENGINE_CORE_AM_XNN_NET_NETWORK_SHAPE_CHECK_H

#include <cstdint>
#include <istream>

#include "common/engine_core/am/xnn_net/xnn_network.h"

namespace deradudo {

// Bytes from the stream's position to its end, or UINT64_MAX when the
// stream cannot tell. Leaves the position where it was.
uint64_t xnnStreamBytesLeft(std::istream& is);

// Whether a loaded network can be evaluated as it stands: every layer's
// parts fit each other, each layer takes what the one before it gives, and
// no width exceeds the bytes the files held (byte_budget). A width that no
// weights back would otherwise make the evaluator allocate it. False is
// logged under the function's name.
bool xnnCheckNetworkShapes(const xnnNetwork& net, uint64_t byte_budget, const char* function);

}  // namespace deradudo

#endif  // REDEZUR_COMMON_ENGINE_CORE_AM_XNN_NET_NETWORK_SHAPE_CHECK_H
