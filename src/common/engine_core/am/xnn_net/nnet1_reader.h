#ifndef REDEZUR_COMMON_ENGINE_CORE_AM_XNN_NET_NNET1_READER_H
#define REDEZUR_COMMON_ENGINE_CORE_AM_XNN_NET_NNET1_READER_H

#include <cstdint>
#include <istream>

#include "common/engine_core/am/xnn_net/xnn_network.h"

namespace deradudo {

// Readers of a Kaldi nnet1 triple into a network: the feature transform
// (".mvn", text), the network (".net", Kaldi binary nnet1 or a QuantNnet)
// and the class priors (".pri", text vector). Each stops at the first
// malformed record, logs it and returns false; a truncated number does the
// same instead of throwing.
bool loadMvnStream(xnnNetwork& net, std::istream& is);
bool loadNetStream(xnnNetwork& net, std::istream& is, int32_t* precision, bool with_prior);
bool loadPriorStream(xnnNetwork& net, std::istream& is);
// The three in order; the priors only when with_prior is set and the
// network is float (no precision asked for, or precision 32).
bool loadNnet1Streams(xnnNetwork& net, std::istream& net_is, std::istream& prior_is,
                      std::istream& mvn_is, int32_t* precision, bool with_prior);

}  // namespace deradudo

#endif  // REDEZUR_COMMON_ENGINE_CORE_AM_XNN_NET_NNET1_READER_H
