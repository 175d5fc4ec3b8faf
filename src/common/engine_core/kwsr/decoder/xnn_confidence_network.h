#ifndef REDEZUR_COMMON_ENGINE_CORE_KWSR_DECODER_XNN_CONFIDENCE_NETWORK_H
#define REDEZUR_COMMON_ENGINE_CORE_KWSR_DECODER_XNN_CONFIDENCE_NETWORK_H

#include <memory>

#include "common/engine_core/am/xnn_net/float_runtime_matrix.h"
#include "common/engine_core/am/xnn_net/xnn_network.h"
#include "common/engine_core/am/xnn_net/xnn_network_evaluator.h"
#include "common/engine_core/kwsr/decoder/confidence_classifier.h"

namespace deradudo {

// A confidence network evaluated one frame at a time. The last layer, when
// it is a log-softmax, is switched to normalised log-probabilities without
// prior subtraction, so output 1 is the log-probability of a true keyword.
class XnnConfidenceNetwork : public ConfidenceNetwork {
 public:
  explicit XnnConfidenceNetwork(std::unique_ptr<xnnNetwork> network);
  ~XnnConfidenceNetwork() override;

  // The first layer's input dimension; 0 without layers.
  size_t InputDim() const override { return input_dim_; }
  float ClassOneLogProb(const float* column) override;

 private:
  std::unique_ptr<xnnNetwork> network_;
  std::unique_ptr<xnnNetworkEvaluator> evaluator_;
  xnnFloatRuntimeMatrix input_;
  size_t input_dim_ = 0;
};

}  // namespace deradudo

#endif  // REDEZUR_COMMON_ENGINE_CORE_KWSR_DECODER_XNN_CONFIDENCE_NETWORK_H
