// Kaldi binary network streams (QuantNnet containers and Kaldi networks).
// A network that loads is serialised again and run on one block.
#include <cstddef>
#include <cstdint>
#include <iostream>
#include <sstream>
#include <string>

#include "common/engine_core/am/xnn_net/network_loading.h"
#include "common/engine_core/am/xnn_net/network_serializer.h"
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
  std::istringstream is(std::string(reinterpret_cast<const char*>(data), size));
  deradudo::xnnNetwork net;
  int32_t precision = 0;
  if (!deradudo::loadKaldiStream(net, is, &precision) || net.Empty()) return 0;
  deradudo::ByteBuffer again;
  deradudo::SerializeNetwork(net, again);
  const uint64_t dim = net.Layer(0)->InputDim();
  // The loader bounds every width by the bytes it read: no cap here, so
  // that a width it lets through shows as an allocation past the limit.
  if (dim == 0) return 0;
  deradudo::xnnFloatRuntimeMatrix features(dim, 4);
  deradudo::xnnNetworkEvaluator eval(&net, 2, 2, 2, 1.0f);
  eval.SetFeatures(0, features);
  for (int32_t frame = 0; frame < 4; ++frame) eval.logLikelihood(frame, nullptr);
  return 0;
}
