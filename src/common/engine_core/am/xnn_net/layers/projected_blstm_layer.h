#ifndef REDEZUR_COMMON_ENGINE_CORE_AM_XNN_NET_LAYERS_PROJECTED_BLSTM_LAYER_H
#define REDEZUR_COMMON_ENGINE_CORE_AM_XNN_NET_LAYERS_PROJECTED_BLSTM_LAYER_H

#include <cstdint>
#include <istream>

#include "common/engine_core/am/xnn_net/layers/recurrent_layer_base.h"

namespace deradudo {

// The BLSTM with a recurrent projection per direction: o * tanh(cell) is
// projected down to P values, which are both the direction's output and its
// recurrent input. The output is cleared and fully written on every call.
template <class W>
class xnnProjectedBLSTMLayer : public xnnRecurrentLayerBase<W> {
 public:
  using Kind = xnnWeightKind<W>;

  xnnProjectedBLSTMLayer() = default;
  // Weights quantised from a float layer with shift 0.
  xnnProjectedBLSTMLayer(const xnnProjectedBLSTMLayer<xnnFloatRuntimeMatrix>& source);  // NOLINT

  void WriteLayer(FILE* fp) override;
  void ReadLayer(FILE* fp) override;
  void forwardProp(W& input, xnnFloatRuntimeMatrix& output, xnnBufferList& buffers) override;
  uint64_t InputDim() const override { return fw_input_weights_.Rows(); }
  uint64_t OutputDim() const override {
    return fw_recurrent_weights_.Rows() + bw_recurrent_weights_.Rows();
  }
  int32_t LayerType() const override;
  void Serialize(ByteBuffer& writer) const override;
  bool Deserialize(ByteBuffer& reader) override;

  struct Direction {
    const W* input_weights;      // InputDim x 4D
    const W* projection;         // D x P
    const W* recurrent_weights;  // P x 4D
    const xnnFloatRuntimeMatrix* bias;
    const xnnFloatRuntimeMatrix* peephole;
  };
  bool Set(const Direction& fw, const Direction* bw);
  // Kaldi nnet1 component body (float layer, bidirectional; the other
  // kinds log and read nothing). Throws on a malformed number.
  void readKaldiLayerNnet1(std::istream& is);
  bool ShapesFit() const override;
  int64_t ProjDim() const { return proj_dim_; }
  Direction Forward() const {
    return {&fw_input_weights_, &fw_projection_, &fw_recurrent_weights_, &fw_bias_, &fw_peephole_};
  }
  Direction Backward() const {
    return {&bw_input_weights_, &bw_projection_, &bw_recurrent_weights_, &bw_bias_, &bw_peephole_};
  }

 protected:
  size_t BufferCount() const override { return this->bidirectional_ ? 11 : 7; }
  size_t CarriedOutput() const override { return 4; }

 private:
  // Adds projection' m into rows first .. first + P - 1 of y's column t.
  void Project(const W& projection, xnnFloatRuntimeMatrix& m, xnnFloatRuntimeMatrix& y, uint64_t t,
               uint64_t first);

  W fw_input_weights_;
  W bw_input_weights_;
  W fw_projection_;
  W bw_projection_;
  W fw_recurrent_weights_;
  W bw_recurrent_weights_;
  xnnFloatRuntimeMatrix fw_bias_;
  xnnFloatRuntimeMatrix bw_bias_;
  xnnFloatRuntimeMatrix fw_peephole_;
  xnnFloatRuntimeMatrix bw_peephole_;
  int64_t proj_dim_ = 0;
};

extern template class xnnProjectedBLSTMLayer<xnnFloatRuntimeMatrix>;
extern template class xnnProjectedBLSTMLayer<xnnFloat16RuntimeMatrix>;
extern template class xnnProjectedBLSTMLayer<xnnFloat8RuntimeMatrix>;

}  // namespace deradudo

#endif  // REDEZUR_COMMON_ENGINE_CORE_AM_XNN_NET_LAYERS_PROJECTED_BLSTM_LAYER_H
