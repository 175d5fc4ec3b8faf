/*
 * Computes the affine scores of an output layer and turns them, as its two flags ask, into
 * log-probabilities and prior-scaled scores. forwardProp does the whole output through the base
 * class's PrepareOutput and Affine and then works column by column, while forwardPropRange runs
 * the product on views of just the wanted units. Both subtract the prior last, and only when it is
 * present and fits the output.
 */
#include "common/engine_core/am/xnn_net/layers/log_softmax_layer.h"

#include "common/engine_core/am/xnn_net/layer_body_io.h"
#include "common/engine_core/am/xnn_net/layer_type.h"
#include "common/engine_core/am/xnn_net/layers/nonlinearities.h"
#include "common/engine_core/base/byte_buffer.h"
#include "common/engine_core/base/engine_log.h"

namespace deradudo {

namespace {
constexpr const char* kSource = "common/engine_core/am/xnn_net/log_softmax_layer";
}  // namespace

template <class W>
xnnLogSoftmaxLayer<W>::xnnLogSoftmaxLayer(const xnnLogSoftmaxLayer<xnnFloatRuntimeMatrix>& source,
                                          int shift)
    : XnnLinearLayer<W>(source, shift),
      use_real_prob_(source.UseRealProb()),
      subtract_prior_(source.SubtractPrior()) {
  // Only the weights change kind: the prior stays float, like the scores it is subtracted from.
  log_prior_.CopyFrom(source.LogPrior());
}

template <class W>
void xnnLogSoftmaxLayer<W>::WriteLayer(FILE* /*fp*/) {
  redezur::LogMessage("Error", "WriteLayer", kSource, __LINE__).stream()
      << "unsupported layer type";
}

template <class W>
void xnnLogSoftmaxLayer<W>::ReadLayer(FILE* /*fp*/) {
  redezur::LogMessage("Error", "ReadLayer", kSource, __LINE__).stream() << "unsupported layer type";
}

template <class W>
int32_t xnnLogSoftmaxLayer<W>::LayerType() const {
  return kXnnLogSoftmaxLayer;
}

template <class W>
bool xnnLogSoftmaxLayer<W>::PriorFits() const {
  // An empty prior fits, so a layer fused from a linear layer is valid before its priors are set.
  return !HasPrior() || (log_prior_.Rows() == this->OutputDim() && log_prior_.Cols() == 1);
}

template <class W>
void xnnLogSoftmaxLayer<W>::forwardProp(W& input, xnnFloatRuntimeMatrix& output,
                                        xnnBufferList& /*buffers*/) {
  if (!this->PrepareOutput(input, output, kSource)) return;
  this->Affine(input, output);
  const bool prior = subtract_prior_ && HasPrior() && PriorFits();
  const float* p = prior ? log_prior_.Col(0) : nullptr;
  for (uint64_t k = 0; k < output.Cols(); ++k) {
    float* col = output.Col(k);
    // Normalising comes before the prior, whose values would otherwise enter the sum. Two scores
    // of 0 give m = ln 2, about 0.693, and both become -0.693, a probability of 0.5 each.
    if (use_real_prob_) {
      const float m = xnnLogSum(col, output.Rows());
      for (uint64_t r = 0; r < output.Rows(); ++r) col[r] -= m;
    }
    if (p) {
      for (uint64_t r = 0; r < output.Rows(); ++r) col[r] -= p[r];
    }
  }
}

template <class W>
void xnnLogSoftmaxLayer<W>::forwardPropRange(W& input, xnnFloatRuntimeMatrix& output,
                                             uint64_t first_row, uint64_t row_count) {
  // Written as a subtraction because first_row + row_count could wrap; the first test keeps the
  // subtraction itself from wrapping. With 10 outputs and first_row 8, row_count 3 is refused as 3
  // > 2, while 2 passes.
  if (first_row > this->OutputDim() || row_count > this->OutputDim() - first_row) {
    redezur::LogMessage("Error", "forwardPropRange", kSource, __LINE__).stream()
        << "requested row out of range";
    return;
  }
  xnnEnsureShape(output, row_count, input.Cols());
  if (!xnnInputRowsFit(kSource, input.Rows(), this->InputDim()) || !this->ShapesFit()) return;
  // A unit is a column of the weight but a row of the bias: first_row 4 with row_count 2 takes
  // weight columns 4 and 5 and bias rows 4 and 5. The bias must fill the output first, since
  // GemmAdd adds to what is there.
  typename XnnLinearLayer<W>::Kind::View weight(this->weight_);
  weight.ColView(first_row, row_count);
  xnnFloatRuntimeMatrixView bias(this->bias_);
  bias.RowView(first_row, row_count);
  xnnFillColumns(output, bias);
  XnnLinearLayer<W>::Kind::GemmAdd(output, weight, input);
  if (use_real_prob_) {
    redezur::LogMessage("Error", "forwardPropRange", kSource, __LINE__).stream()
        << "use_real_prob_ can only be used in full forwardProp";
  }
  if (subtract_prior_ && HasPrior() && PriorFits()) {
    const float* p = log_prior_.Col(0) + first_row;
    for (uint64_t k = 0; k < output.Cols(); ++k) {
      float* col = output.Col(k);
      for (uint64_t r = 0; r < row_count; ++r) col[r] -= p[r];
    }
  }
}

template <class W>
void xnnLogSoftmaxLayer<W>::Serialize(ByteBuffer& writer) const {
  XnnLinearLayer<W>::Serialize(writer);
  log_prior_.Serialize(writer);
  WriteInt8(writer, use_real_prob_ ? 1 : 0);
  WriteInt8(writer, subtract_prior_ ? 1 : 0);
}

template <class W>
bool xnnLogSoftmaxLayer<W>::Deserialize(ByteBuffer& reader) {
  uint8_t real = 0, subtract = 0;
  if (!XnnLinearLayer<W>::Deserialize(reader) || !log_prior_.Deserialize(reader) ||
      !ReadInt8(reader, &real) || !ReadInt8(reader, &subtract)) {
    return false;
  }
  use_real_prob_ = real != 0;
  subtract_prior_ = subtract != 0;
  // Checked last, because OutputDim comes from the weight the base class has just read.
  return PriorFits();
}

template class xnnLogSoftmaxLayer<xnnFloatRuntimeMatrix>;
template class xnnLogSoftmaxLayer<xnnFloat16RuntimeMatrix>;
template class xnnLogSoftmaxLayer<xnnFloat8RuntimeMatrix>;

}  // namespace deradudo
