#ifndef REDEZUR_COMMON_ENGINE_CORE_AM_XNN_NET_NNET2_READER_H
#define REDEZUR_COMMON_ENGINE_CORE_AM_XNN_NET_NNET2_READER_H

#include <istream>

#include "common/engine_core/am/xnn_net/xnn_network.h"

namespace deradudo {

// A Kaldi nnet2 network after its "<Nnet>" token, appended to net: affine,
// p-norm and normalize components become layers, sigmoid and rectifier
// components are fused into the affine layer before them, and a softmax at
// the end makes the last layer a log-softmax whose priors (the optional
// float vector after "</Nnet>") are stored as logarithms. False (logged) at
// the first malformed component; layers read before it stay.
bool loadNet(xnnNetwork& net, std::istream& is);

}  // namespace deradudo

#endif  // REDEZUR_COMMON_ENGINE_CORE_AM_XNN_NET_NNET2_READER_H
