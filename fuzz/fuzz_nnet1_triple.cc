// Kaldi nnet1 triples: the first four bytes give the lengths of the
// transform and the prior texts (two bytes each, big-endian); the network
// follows them. A network that loads is run on one block of features.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <iostream>
#include <sstream>
#include <string>

#include "common/engine_core/am/xnn_net/nnet1_reader.h"
#include "common/engine_core/am/xnn_net/xnn_network_evaluator.h"
#include "platform/android_log.h"
#include "redezur/log.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool quiet = [] {
    redezur::platform::SetAndroidLogToStderr(false);
    redezur::logsdk::Log::SetLevel(redezur::logsdk::Log::kError);
    std::cerr.rdbuf(nullptr);
    return true;
  }();
  (void)quiet;
  if (size < 4) return 0;
  const std::string bytes(reinterpret_cast<const char*>(data), size);
  size_t at = 4;
  const size_t mvn_len = std::min<size_t>(size - at, (static_cast<size_t>(data[0]) << 8) | data[1]);
  std::istringstream mvn(bytes.substr(at, mvn_len));
  at += mvn_len;
  const size_t pri_len = std::min<size_t>(size - at, (static_cast<size_t>(data[2]) << 8) | data[3]);
  std::istringstream pri(bytes.substr(at, pri_len));
  at += pri_len;
  std::istringstream net_is(bytes.substr(at));
  deradudo::xnnNetwork net;
  int32_t precision = 0;
  const bool with_prior = (size & 1) != 0;
  if (!deradudo::loadNnet1Streams(net, net_is, pri, mvn, &precision, with_prior)) return 0;
  // The loader bounds every width by the bytes it read: no cap here, so
  // that a width it lets through shows as an allocation past the limit.
  if (net.Empty() || net.Layer(0)->InputDim() == 0) return 0;
  deradudo::xnnFloatRuntimeMatrix features(net.Layer(0)->InputDim(), 4);
  deradudo::xnnNetworkEvaluator eval(&net, 2, 2, 2, 1.0f);
  eval.SetFeatures(0, features);
  for (int32_t frame = 0; frame < 4; ++frame) eval.logLikelihood(frame, nullptr);
  return 0;
}
