#ifndef REDEZUR_COMMON_ENGINE_CORE_AM_XNN_NET_LAYERS_LOG_SOFTMAX_LAYER_H
#define REDEZUR_COMMON_ENGINE_CORE_AM_XNN_NET_LAYERS_LOG_SOFTMAX_LAYER_H

#include <cstdint>

#include "common/engine_core/am/xnn_net/layers/linear_layer.h"

namespace deradudo {

// The acoustic model's output layer: the affine output, optionally
// normalised to log-probabilities, minus the log priors. As the loaders
// leave it (no normalisation, priors subtracted) it gives scaled
// log-likelihoods, and single rows can be computed on their own.
template <class W>
class xnnLogSoftmaxLayer : public XnnLinearLayer<W> {
 public:
  xnnLogSoftmaxLayer() = default;
  // Fusing copy: no normalisation, priors subtracted, no priors yet.
  explicit xnnLogSoftmaxLayer(const XnnLinearLayer<W>& linear) : XnnLinearLayer<W>(linear) {}
  // Quantising copy of the float layer (int16 shift 2, uint8 0), priors and
  // flags included.
  xnnLogSoftmaxLayer(const xnnLogSoftmaxLayer<xnnFloatRuntimeMatrix>& source, int shift);

  void WriteLayer(FILE* fp) override;
  void ReadLayer(FILE* fp) override;
  void forwardProp(W& input, xnnFloatRuntimeMatrix& output, xnnBufferList& buffers) override;
  // Rows first_row .. first_row + row_count - 1 into an output of row_count
  // rows; never normalised (a row range cannot be).
  void forwardPropRange(W& input, xnnFloatRuntimeMatrix& output, uint64_t first_row,
                        uint64_t row_count) override;
  int32_t LayerType() const override;
  void Serialize(ByteBuffer& writer) const override;
  // Also refuses a prior that is neither empty nor one value per output.
  bool Deserialize(ByteBuffer& reader) override;

  xnnFloatRuntimeMatrix& LogPrior() { return log_prior_; }
  const xnnFloatRuntimeMatrix& LogPrior() const { return log_prior_; }
  bool UseRealProb() const { return use_real_prob_; }
  bool SubtractPrior() const { return subtract_prior_; }
  void SetUseRealProb(bool v) { use_real_prob_ = v; }
  void SetSubtractPrior(bool v) { subtract_prior_ = v; }
  bool PriorFits() const;

 private:
  bool HasPrior() const { return log_prior_.Rows() * log_prior_.Cols() != 0; }

  xnnFloatRuntimeMatrix log_prior_;
  bool use_real_prob_ = false;
  bool subtract_prior_ = true;
};

extern template class xnnLogSoftmaxLayer<xnnFloatRuntimeMatrix>;
extern template class xnnLogSoftmaxLayer<xnnFloat16RuntimeMatrix>;
extern template class xnnLogSoftmaxLayer<xnnFloat8RuntimeMatrix>;

}  // namespace deradudo

#endif  // REDEZUR_COMMON_ENGINE_CORE_AM_XNN_NET_LAYERS_LOG_SOFTMAX_LAYER_H
