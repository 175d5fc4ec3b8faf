/*
 * Builds a confidence network from three streams of a pack or from files on disk. Both routes give
 * an xnnNetwork, which is then wrapped for the decoder. Failures, whether a null, an empty network
 * or a standard exception, reach the caller as a null pointer.
 */
#include "common/engine_core/kwsr/recognizer/confidence_network_loader.h"

#include <exception>
#include <utility>

#include "common/engine_core/am/xnn_net/network_loading.h"
#include "common/engine_core/am/xnn_net/network_quantizer.h"
#include "common/engine_core/am/xnn_net/nnet1_reader.h"
#include "common/engine_core/base/engine_log.h"
#include "common/engine_core/kwsr/decoder/xnn_confidence_network.h"

namespace deradudo {

namespace {

std::unique_ptr<xnnNetwork> LoadFromPack(const std::string& base, const std::string& quantization,
                                         FilePacker* pack) {
  std::istream* net = pack->GetFileStream(base + ".net");
  std::istream* pri = pack->GetFileStream(base + ".pri");
  std::istream* mvn = pack->GetFileStream(base + ".mvn");
  // All three entries are required; one that is absent fails the load before parsing starts.
  if (net == nullptr || pri == nullptr || mvn == nullptr) return nullptr;
  auto network = std::make_unique<xnnNetwork>();
  int32_t precision = 32;
  if (!loadNnet1Streams(*network, *net, *pri, *mvn, &precision, true)) return nullptr;
  // Only a network whose precision is 32 is converted. At another precision the requested
  // quantisation is ignored, and a string other than these two keeps the floats.
  if (precision == 32 && (quantization == "16bit" || quantization == "8bit")) {
    auto quantized = std::make_unique<xnnNetwork>();
    const bool ok = quantization == "16bit" ? quantizeFloat16(*quantized, *network)
                                            : quantizeFloat8(*quantized, *network);
    // A failed conversion fails the load; it does not fall back to the float network.
    if (!ok) return nullptr;
    // The float network is freed here, once the quantised one is complete.
    network = std::move(quantized);
  }
  return network;
}

}  // namespace

std::unique_ptr<ConfidenceNetwork> LoadXnnConfidenceNetwork(const std::string& base_path,
                                                            const std::string& quantization,
                                                            FilePacker* pack) {
  std::unique_ptr<xnnNetwork> network;
  try {
    // Without a pack, quantisation is left to loadNnet1Files.
    network = pack != nullptr ? LoadFromPack(base_path, quantization, pack)
                              : loadNnet1Files(base_path, quantization, true);
  } catch (const std::exception& e) {
    DERADUDO_LOG_FROM("Warning", "LoadXnnConfidenceNetwork")
        << "load cc network " << base_path << " failed: " << e.what();
    return nullptr;
  }
  if (!network || network->Empty()) return nullptr;
  return std::make_unique<XnnConfidenceNetwork>(std::move(network));
}

ConfidenceNetworkLoader XnnConfidenceNetworkLoader() { return &LoadXnnConfidenceNetwork; }

}  // namespace deradudo
