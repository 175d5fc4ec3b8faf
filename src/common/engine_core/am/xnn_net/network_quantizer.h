#ifndef REDEZUR_COMMON_ENGINE_CORE_AM_XNN_NET_NETWORK_QUANTIZER_H
#define REDEZUR_COMMON_ENGINE_CORE_AM_XNN_NET_NETWORK_QUANTIZER_H

#include "common/engine_core/am/xnn_net/xnn_network.h"

namespace deradudo {

// out becomes the float network in with int16 (uint8) weights, layer by
// layer; vector layers stay float copies. A layer type that has no
// quantised form is logged and ends the conversion: out keeps the layers
// converted before it, and false is returned.
bool quantizeFloat16(xnnNetwork& out, xnnNetwork& in);
bool quantizeFloat8(xnnNetwork& out, xnnNetwork& in);

}  // namespace deradudo

#endif  // REDEZUR_COMMON_ENGINE_CORE_AM_XNN_NET_NETWORK_QUANTIZER_H
