#ifndef REDEZUR_COMMON_ENGINE_CORE_AM_XNN_NET_LAYERS_BLSTM_LAYER_H
#define REDEZUR_COMMON_ENGINE_CORE_AM_XNN_NET_LAYERS_BLSTM_LAYER_H

#include <cstdint>
#include <istream>

#include "common/engine_core/am/xnn_net/layers/recurrent_layer_base.h"

namespace deradudo {

// LSTM with peepholes, forward over the block and (bidirectional) backward
// over it; the two outputs are stacked in each column. The forward output
// and cell carry to the next block from frame output_batch_size_ - 1; the
// backward direction starts afresh at the last frame of every block.
template <class W>
class xnnBLSTMLayer : public xnnRecurrentLayerBase<W> {
 public:
  using Kind = xnnWeightKind<W>;

  xnnBLSTMLayer() = default;
  // Weights quantised from a float layer with shift 0.
  xnnBLSTMLayer(const xnnBLSTMLayer<xnnFloatRuntimeMatrix>& source);  // NOLINT

  void WriteLayer(FILE* fp) override;
  void ReadLayer(FILE* fp) override;
  void forwardProp(W& input, xnnFloatRuntimeMatrix& output, xnnBufferList& buffers) override;
  uint64_t InputDim() const override { return fw_input_weights_.Rows(); }
  uint64_t OutputDim() const override {
    return (fw_input_weights_.Cols() + bw_input_weights_.Cols()) / 4;
  }
  int32_t LayerType() const override;
  void Serialize(ByteBuffer& writer) const override;
  // Refuses a body whose matrices do not fit its cell count.
  bool Deserialize(ByteBuffer& reader) override;

  struct Direction {
    const W* input_weights;
    const W* recurrent_weights;
    const xnnFloatRuntimeMatrix* bias;
    const xnnFloatRuntimeMatrix* peephole;  // D x 3: pi, pf, po
  };
  // Forward, and backward when given; false (nothing changed) on a misfit.
  bool Set(const Direction& fw, const Direction* bw);
  // Kaldi nnet1 component body (float layer; the other kinds log and read
  // nothing). Set the direction count first: a forward-only body has no
  // backward part. Throws on a malformed number.
  void readKaldiLayerNnet1(std::istream& is);
  void SetBidirectional(bool v) { this->bidirectional_ = v; }
  bool ShapesFit() const override;
  void SetForwardBatchOnly(bool v) { forward_batch_only_ = v; }
  bool ForwardBatchOnly() const { return forward_batch_only_; }
  Direction Forward() const {
    return {&fw_input_weights_, &fw_recurrent_weights_, &fw_bias_, &fw_peephole_};
  }
  Direction Backward() const {
    return {&bw_input_weights_, &bw_recurrent_weights_, &bw_bias_, &bw_peephole_};
  }

 protected:
  size_t BufferCount() const override { return this->bidirectional_ ? 9 : 6; }
  size_t CarriedOutput() const override { return 3; }

 private:
  W fw_input_weights_;
  W bw_input_weights_;
  W fw_recurrent_weights_;
  W bw_recurrent_weights_;
  xnnFloatRuntimeMatrix fw_bias_;
  xnnFloatRuntimeMatrix bw_bias_;
  xnnFloatRuntimeMatrix fw_peephole_;
  xnnFloatRuntimeMatrix bw_peephole_;
  bool forward_batch_only_ = false;
};

extern template class xnnBLSTMLayer<xnnFloatRuntimeMatrix>;
extern template class xnnBLSTMLayer<xnnFloat16RuntimeMatrix>;
extern template class xnnBLSTMLayer<xnnFloat8RuntimeMatrix>;

}  // namespace deradudo

#endif  // REDEZUR_COMMON_ENGINE_CORE_AM_XNN_NET_LAYERS_BLSTM_LAYER_H
