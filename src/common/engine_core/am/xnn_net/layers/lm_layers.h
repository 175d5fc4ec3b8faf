#ifndef REDEZUR_COMMON_ENGINE_CORE_AM_XNN_NET_LAYERS_LM_LAYERS_H
#define REDEZUR_COMMON_ENGINE_CORE_AM_XNN_NET_LAYERS_LM_LAYERS_H

#include <cstdint>
#include <istream>

#include "common/engine_core/am/xnn_net/layer_base.h"

namespace deradudo {

// The input and output layers of a recurrent language model. They are
// loaded, held and reset; frame-by-frame evaluation refuses them.
class XnnLmRecurrentInputLayer : public xnnFloatLayer {
 public:
  XnnLmRecurrentInputLayer() : xnnFloatLayer(true) {}
  void WriteLayer(FILE* fp) override;
  void ReadLayer(FILE* fp) override;
  xnnFloatRuntimeMatrix* CreateBuffers(xnnBufferList& buffers) override;
  void ReleaseBuffers(xnnBufferList& buffers) override;
  // The state (buffer 0) becomes a copy of the initial state.
  void ResetState(const xnnBufferList& buffers) override;
  void forwardProp(xnnFloatRuntimeMatrix& input, xnnFloatRuntimeMatrix& output,
                   xnnBufferList& buffers) override;
  uint64_t InputDim() const override { return input_matrix_.Rows(); }
  uint64_t OutputDim() const override { return recurrent_matrix_.Cols(); }
  int32_t LayerType() const override;
  void Serialize(ByteBuffer& writer) const override;
  bool Deserialize(ByteBuffer& reader) override;
  // Kaldi nnet1 "LmRecurrentInput" body; throws on a malformed number.
  void ReadKaldiLayerNnet1(std::istream& is);
  xnnFloatRuntimeMatrix& InputMatrix() { return input_matrix_; }
  xnnFloatRuntimeMatrix& RecurrentMatrix() { return recurrent_matrix_; }
  xnnFloatRuntimeMatrix& InitialState() { return initial_state_; }

 private:
  xnnFloatRuntimeMatrix input_matrix_;
  xnnFloatRuntimeMatrix recurrent_matrix_;
  xnnFloatRuntimeMatrix initial_state_;
};

class XnnLmAffineExpOutputLayer : public xnnFloatLayer {
 public:
  XnnLmAffineExpOutputLayer() : xnnFloatLayer(true) {}
  void WriteLayer(FILE* fp) override;
  void ReadLayer(FILE* fp) override;
  void forwardProp(xnnFloatRuntimeMatrix& input, xnnFloatRuntimeMatrix& output,
                   xnnBufferList& buffers) override;
  uint64_t InputDim() const override { return weight_.Rows(); }
  uint64_t OutputDim() const override { return 1; }
  int32_t LayerType() const override;
  void Serialize(ByteBuffer& writer) const override;
  bool Deserialize(ByteBuffer& reader) override;
  // Kaldi nnet1 "LmAffineExpOutput" body; throws on a malformed number.
  void ReadKaldiLayerNnet1(std::istream& is);
  xnnFloatRuntimeMatrix& Weight() { return weight_; }
  xnnFloatRuntimeMatrix& Bias() { return bias_; }

 private:
  xnnFloatRuntimeMatrix weight_;
  xnnFloatRuntimeMatrix bias_;
};

}  // namespace deradudo

#endif  // REDEZUR_COMMON_ENGINE_CORE_AM_XNN_NET_LAYERS_LM_LAYERS_H
