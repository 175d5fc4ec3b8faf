/*
 * Scores a detected keyword: its features are laid out in input_, the network turns them into a
 * log-probability, and the result receives that as a percentage. The model type picks the layout.
 * The network's input size is compared with the feature count before scoring, so a mismatch leaves
 * cc_confidence untouched.
 */
#include "common/engine_core/kwsr/decoder/confidence_classifier.h"

#include <cmath>

#include "common/engine_core/base/engine_log.h"
#include "common/engine_core/kwsr/decoder/confidence_features.h"

namespace deradudo {

ConfidenceClassifier::ConfidenceClassifier(ConfidenceNetwork* network, int32_t type)
    : input_(network != nullptr ? network->InputDim() : 0, 0.0f), type_(type), network_(network) {}

ConfidenceClassifier::~ConfidenceClassifier() = default;

bool ConfidenceClassifier::Classify(KeywordResult* result) {
  if (network_ == nullptr) return false;
  if (type_ == kConfidenceWordDependent) {
    input_.assign(network_->InputDim(), 0.0f);
    if (!FillWordDependentFeatures(*result, input_.data(), input_.size())) {
      DERADUDO_LOG_FROM("Warning", "Classify")
          << "keyword " << result->keyword << " has " << result->segments.size() << " segments, "
          << WordDependentFeatureCount(*result) << " features, but its confidence network takes "
          << input_.size() << "; not classified";
      return false;
    }
  } else {
    // Any type other than word-dependent comes here. The call resizes input_ to ten, so the size
    // can only be compared afterwards.
    FillWordIndependentFeatures(*result, &input_);
    if (network_->InputDim() != input_.size()) {
      DERADUDO_LOG_FROM("Warning", "Classify")
          << "the word-independent confidence network takes " << network_->InputDim()
          << " features, not " << input_.size() << "; not classified";
      return false;
    }
  }
  const float v = network_->ClassOneLogProb(input_.data());
  // Natural log to percent: -0.693 gives about 50, and 0 gives 100.
  result->cc_confidence = std::exp(v) * 100.0f;
  return true;
}

}  // namespace deradudo
