/*
 * Scores one feature column at a time through an owned network, with the evaluator and a
 * one-column input matrix set up once in the constructor and reused by each call.
 */
#include "common/engine_core/kwsr/decoder/xnn_confidence_network.h"

#include <algorithm>

#include "common/engine_core/am/xnn_net/layers/log_softmax_layer.h"

namespace deradudo {

XnnConfidenceNetwork::XnnConfidenceNetwork(std::unique_ptr<xnnNetwork> network)
    : network_(std::move(network)) {
  // Leaves the evaluator null and the input dimension 0, which ClassOneLogProb answers with
  // kNoScore.
  if (!network_ || network_->Empty()) return;
  input_dim_ = static_cast<size_t>(network_->Layer(0)->InputDim());
  xnnLayerItf* last = network_->Layer(network_->Size() - 1);
  // The layer is a template over its matrix type, so each precision needs its own cast; a last
  // layer of another kind is left as it is.
  if (auto* f = dynamic_cast<xnnLogSoftmaxLayer<xnnFloatRuntimeMatrix>*>(last)) {
    f->SetUseRealProb(true);
    f->SetSubtractPrior(false);
  } else if (auto* h = dynamic_cast<xnnLogSoftmaxLayer<xnnFloat16RuntimeMatrix>*>(last)) {
    h->SetUseRealProb(true);
    h->SetSubtractPrior(false);
  } else if (auto* b = dynamic_cast<xnnLogSoftmaxLayer<xnnFloat8RuntimeMatrix>*>(last)) {
    b->SetUseRealProb(true);
    b->SetSubtractPrior(false);
  }
  evaluator_.reset(new xnnNetworkEvaluator(network_.get(), 1, 0, 0, 1.0f));
  input_.Resize(input_dim_, 1);
}

XnnConfidenceNetwork::~XnnConfidenceNetwork() = default;

float XnnConfidenceNetwork::ClassOneLogProb(const float* column) {
  if (!evaluator_) return xnnNetworkEvaluator::kNoScore;
  // The column must hold at least input_dim_ floats.
  std::copy(column, column + input_dim_, input_.Col(0));
  // Every detection is a new frame 0 of its own.
  evaluator_->Reset();
  evaluator_->SetFeatures(0, input_);
  evaluator_->pdfLogLikelihood(0, 0, nullptr);
  return evaluator_->pdfLogLikelihood(0, 1, nullptr);
}

}  // namespace deradudo
