#ifndef REDEZUR_COMMON_ENGINE_CORE_AM_XNN_NET_LAYERS_BLSTM_LAYER_H
#define REDEZUR_COMMON_ENGINE_CORE_AM_XNN_NET_LAYERS_BLSTM_LAYER_H

#include <cstdint>
#include <istream>

#include "common/engine_core/am/xnn_net/layer_base.h"
#include "common/engine_core/am/xnn_net/layers/batch_sized_layer.h"
#include "common/engine_core/am/xnn_net/layers/weight_kind.h"

namespace deradudo {

// LSTM with peepholes, forward over the block and (bidirectional) backward
// over it; the two outputs are stacked in each column. The forward output
// and cell carry to the next block from frame output_batch_size_ - 1; the
// backward direction starts afresh at the last frame of every block.
// Gate rows: cell input g, input i, forget f, output o, D each.
template <class W>
class xnnBLSTMLayer : public xnnLayerBase<W>, public xnnBatchSizedLayer {
 public:
  using Kind = xnnWeightKind<W>;

  xnnBLSTMLayer() : xnnLayerBase<W>(false) {}
  // Weights quantised from a float layer with shift 0.
  xnnBLSTMLayer(const xnnBLSTMLayer<xnnFloatRuntimeMatrix>& source);  // NOLINT

  void WriteLayer(FILE* fp) override;
  void ReadLayer(FILE* fp) override;
  xnnFloatRuntimeMatrix* CreateBuffers(xnnBufferList& buffers) override;
  void ReleaseBuffers(xnnBufferList& buffers) override;
  void ResetState(const xnnBufferList& buffers) override;
  void CopyState(const xnnBufferList& from, xnnBufferList& to) override;
  void forwardProp(W& input, xnnFloatRuntimeMatrix& output, xnnBufferList& buffers) override;
  uint64_t InputDim() const override { return fw_input_weights_.Rows(); }
  uint64_t OutputDim() const override {
    return (fw_input_weights_.Cols() + bw_input_weights_.Cols()) / 4;
  }
  int32_t LayerType() const override;
  int32_t MatrixType() const override { return Kind::kMatrixType; }
  void Serialize(ByteBuffer& writer) const override;
  // Refuses a body whose matrices do not fit its cell count.
  bool Deserialize(ByteBuffer& reader) override;
  void SetBatchSizes(int64_t input_batch_size, int64_t output_batch_size) override {
    input_batch_size_ = input_batch_size;
    output_batch_size_ = output_batch_size;
  }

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
  void SetBidirectional(bool v) { bidirectional_ = v; }
  bool ShapesFit() const;
  void SetForwardBatchOnly(bool v) { forward_batch_only_ = v; }
  bool ForwardBatchOnly() const { return forward_batch_only_; }
  int64_t InputBatchSize() const { return input_batch_size_; }
  int64_t OutputBatchSize() const { return output_batch_size_; }
  bool Bidirectional() const { return bidirectional_; }
  int64_t CellDim() const { return cell_dim_; }
  Direction Forward() const {
    return {&fw_input_weights_, &fw_recurrent_weights_, &fw_bias_, &fw_peephole_};
  }
  Direction Backward() const {
    return {&bw_input_weights_, &bw_recurrent_weights_, &bw_bias_, &bw_peephole_};
  }

 private:
  size_t BufferCount() const { return bidirectional_ ? 9 : 6; }

  W fw_input_weights_;
  W bw_input_weights_;
  W fw_recurrent_weights_;
  W bw_recurrent_weights_;
  xnnFloatRuntimeMatrix fw_bias_;
  xnnFloatRuntimeMatrix bw_bias_;
  xnnFloatRuntimeMatrix fw_peephole_;
  xnnFloatRuntimeMatrix bw_peephole_;
  bool bidirectional_ = true;
  int64_t cell_dim_ = 0;
  int64_t input_batch_size_ = 0;
  int64_t output_batch_size_ = 0;
  bool forward_batch_only_ = false;
  // The recurrent vector quantised before each product (int16, uint8).
  W scratch_;
};

// One step of an LSTM direction on its gate column g (4D rows, the input
// part already in): recurrent term from r (null: none), peepholes on the
// previous cell (null: none), cell update into cell, its tanh into work,
// and the output o * tanh(cell) into h (D values).
template <class W>
void xnnLstmStep(xnnRuntimeColumnMatrix<float>& gates, uint64_t t, const W& recurrent,
                 xnnRuntimeColumnMatrix<float>* r, W& scratch, int shift,
                 const xnnFloatRuntimeMatrix& peephole, const float* c_prev, float* cell,
                 float* work, float* h);

extern template class xnnBLSTMLayer<xnnFloatRuntimeMatrix>;
extern template class xnnBLSTMLayer<xnnFloat16RuntimeMatrix>;
extern template class xnnBLSTMLayer<xnnFloat8RuntimeMatrix>;

}  // namespace deradudo

#endif  // REDEZUR_COMMON_ENGINE_CORE_AM_XNN_NET_LAYERS_BLSTM_LAYER_H
