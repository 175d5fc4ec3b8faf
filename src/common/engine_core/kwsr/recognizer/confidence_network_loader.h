#ifndef REDEZUR_COMMON_ENGINE_CORE_KWSR_RECOGNIZER_CONFIDENCE_NETWORK_LOADER_H
#define REDEZUR_COMMON_ENGINE_CORE_KWSR_RECOGNIZER_CONFIDENCE_NETWORK_LOADER_H

#include <memory>
#include <string>

#include "common/engine_core/base/file_packer.h"
#include "common/engine_core/kwsr/decoder/confidence_classifier.h"
#include "common/engine_core/kwsr/decoder/confidence_model_set.h"

namespace deradudo {

// The nnet1 triple base + ".net", ".pri", ".mvn" as a confidence network,
// from files or from the pack's entries; "16bit" or "8bit" quantise a float
// network. Null when it does not load whole.
std::unique_ptr<ConfidenceNetwork> LoadXnnConfidenceNetwork(const std::string& base_path,
                                                            const std::string& quantization,
                                                            FilePacker* pack);

// The loader the recognizer hands to ConfidenceClassifierModelSet.
ConfidenceNetworkLoader XnnConfidenceNetworkLoader();

}  // namespace deradudo

#endif  // REDEZUR_COMMON_ENGINE_CORE_KWSR_RECOGNIZER_CONFIDENCE_NETWORK_LOADER_H
