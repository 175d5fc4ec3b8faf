#ifndef REDEZUR_COMMON_ENGINE_CORE_KWSR_DECODER_CONFIDENCE_CLASSIFIER_H
#define REDEZUR_COMMON_ENGINE_CORE_KWSR_DECODER_CONFIDENCE_CLASSIFIER_H

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "common/engine_core/kwsr/decoder/keyword_result.h"

namespace deradudo {

enum ConfidenceModelType : int32_t {
  kConfidenceUnknown = 0,
  kConfidenceWordDependent = 1,    // "WD-CC"
  kConfidenceWordIndependent = 2,  // "WI-CC"
};

// The classifier's network: one column of features in, natural-log class
// probabilities out.
class ConfidenceNetwork {
 public:
  virtual ~ConfidenceNetwork() = default;
  virtual size_t InputDim() const = 0;
  // Log-probability of class 1 (a true keyword) for one feature column of
  // InputDim values.
  virtual float ClassOneLogProb(const float* column) = 0;
};

// Gives a detected keyword a second opinion: the network's probability, in
// percent, that the detection is a true keyword.
class ConfidenceClassifier {
 public:
  // The network stays with its owner, who must keep it alive.
  ConfidenceClassifier(ConfidenceNetwork* network, int32_t type);
  virtual ~ConfidenceClassifier();

  // Sets result->cc_confidence. A word-dependent model whose input does not
  // fit the result's segments leaves it unchanged (logged) and gives false.
  bool Classify(KeywordResult* result);

  int32_t type() const { return type_; }
  const std::vector<float>& input() const { return input_; }

 private:
  std::vector<float> input_;
  int32_t type_;
  ConfidenceNetwork* network_;
};

}  // namespace deradudo

#endif  // REDEZUR_COMMON_ENGINE_CORE_KWSR_DECODER_CONFIDENCE_CLASSIFIER_H
