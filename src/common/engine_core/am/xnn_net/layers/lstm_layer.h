#ifndef REDEZUR_COMMON_ENGINE_CORE_AM_XNN_NET_LAYERS_LSTM_LAYER_H
#define REDEZUR_COMMON_ENGINE_CORE_AM_XNN_NET_LAYERS_LSTM_LAYER_H

#include <cstdint>

#include "common/engine_core/am/xnn_net/layer_base.h"

namespace deradudo {

// Unidirectional LSTM with hard-sigmoid gates and no peepholes. Gate rows:
// candidate, input, forget, output, N each. Every call is one sequence that
// starts from a zero state.
class xnnLSTMLayer : public xnnFloatLayer {
 public:
  xnnLSTMLayer() : xnnFloatLayer(false) {}
  void WriteLayer(FILE* fp) override;
  void ReadLayer(FILE* fp) override;
  void forwardProp(xnnFloatRuntimeMatrix& input, xnnFloatRuntimeMatrix& output,
                   xnnBufferList& buffers) override;
  uint64_t InputDim() const override { return input_weight_.Rows(); }
  uint64_t OutputDim() const override { return input_weight_.Cols() / 4; }
  int32_t LayerType() const override;
  void Serialize(ByteBuffer& writer) const override;
  // Refuses a body whose weights, bias and cell count disagree.
  bool Deserialize(ByteBuffer& reader) override;

  // False (nothing changed) when the shapes disagree.
  bool Set(const xnnFloatRuntimeMatrix& input_weight, const xnnFloatRuntimeMatrix& recurrent_weight,
           const xnnFloatRuntimeMatrix& gate_bias);
  bool ShapesFit() const override;

 private:
  xnnFloatRuntimeMatrix input_weight_;
  xnnFloatRuntimeMatrix recurrent_weight_;
  xnnFloatRuntimeMatrix gate_bias_;
  int64_t cell_dim_ = 0;
  int64_t extra_dim_ = 0;
  // Per-call work of the evaluating thread: evaluation changes nothing in
  // the layer, so one network may be evaluated from several threads, and a
  // thread's repeated blocks do not allocate.
  static xnnFloatRuntimeMatrix& Gates() {
    thread_local xnnFloatRuntimeMatrix work;
    return work;
  }
  static xnnFloatRuntimeMatrix& CellWork() {
    thread_local xnnFloatRuntimeMatrix work;
    return work;
  }
};

// One vector per symbol: each frame's single value, rounded, picks a column
// of the table.
class xnnEmbeddingLayer : public xnnFloatLayer {
 public:
  xnnEmbeddingLayer() : xnnFloatLayer(true) {}
  void WriteLayer(FILE* fp) override;
  void ReadLayer(FILE* fp) override;
  void forwardProp(xnnFloatRuntimeMatrix& input, xnnFloatRuntimeMatrix& output,
                   xnnBufferList& buffers) override;
  uint64_t InputDim() const override { return 1; }
  uint64_t OutputDim() const override { return table_.Rows(); }
  int32_t LayerType() const override;
  void Serialize(ByteBuffer& writer) const override;
  bool Deserialize(ByteBuffer& reader) override;
  xnnFloatRuntimeMatrix& Table() { return table_; }

 private:
  xnnFloatRuntimeMatrix table_;
};

}  // namespace deradudo

#endif  // REDEZUR_COMMON_ENGINE_CORE_AM_XNN_NET_LAYERS_LSTM_LAYER_H
