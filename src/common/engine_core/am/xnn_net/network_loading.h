#ifndef REDEZUR_COMMON_ENGINE_CORE_AM_XNN_NET_NETWORK_LOADING_H
#define REDEZUR_COMMON_ENGINE_CORE_AM_XNN_NET_NETWORK_LOADING_H

#include <cstdint>
#include <istream>
#include <memory>
#include <string>

#include "common/engine_core/am/xnn_net/xnn_network.h"

namespace deradudo {

// A Kaldi binary stream holding a QuantNnet (or a Kaldi network) into net;
// false (logged) at the first malformed record.
bool loadKaldiStream(xnnNetwork& net, std::istream& is, int32_t* precision);
bool loadKaldiFile(xnnNetwork& net, const std::string& path, int32_t* precision);

// One-call loaders. A file that cannot be opened or is malformed gives an
// empty network; "16bit" or "8bit" converts a float network's weights.
std::unique_ptr<xnnNetwork> loadKaldiWithPrecision(const std::string& path,
                                                   const std::string& precision);
// base + ".mvn", ".net" and ".pri".
std::unique_ptr<xnnNetwork> loadNnet1Files(const std::string& base, const std::string& precision,
                                           bool with_prior);

// Adds the look-ahead of layers 1 .. n - 1 to batch_sizes[0] and clears
// per_block_ below the last recurrent or memory layer.
void ReviseNetConfigs(xnnNetwork& net, int32_t batch_sizes[2]);

}  // namespace deradudo

#endif  // REDEZUR_COMMON_ENGINE_CORE_AM_XNN_NET_NETWORK_LOADING_H
