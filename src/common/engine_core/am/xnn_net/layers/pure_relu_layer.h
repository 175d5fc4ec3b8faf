#ifndef REDEZUR_COMMON_ENGINE_CORE_AM_XNN_NET_LAYERS_PURE_RELU_LAYER_H
#define REDEZUR_COMMON_ENGINE_CORE_AM_XNN_NET_LAYERS_PURE_RELU_LAYER_H

#include <cstdint>

#include "common/engine_core/am/xnn_net/layer_base.h"

namespace deradudo {

// The rectifier without weights: a copy of the input with negative values
// set to 0. Stays float in quantised networks.
class xnnPureReLULayer : public xnnFloatLayer {
 public:
  xnnPureReLULayer() : xnnFloatLayer(true) {}
  xnnPureReLULayer(int64_t input_dim, int64_t output_dim)
      : xnnFloatLayer(false), input_dim_(input_dim), output_dim_(output_dim) {}

  void WriteLayer(FILE* fp) override;
  void ReadLayer(FILE* fp) override;
  void forwardProp(xnnFloatRuntimeMatrix& input, xnnFloatRuntimeMatrix& output,
                   xnnBufferList& buffers) override;
  uint64_t InputDim() const override { return static_cast<uint64_t>(input_dim_); }
  uint64_t OutputDim() const override { return static_cast<uint64_t>(output_dim_); }
  int32_t LayerType() const override;
  // Applied in place, so it cannot change the width.
  bool ShapesFit() const override { return input_dim_ >= 0 && input_dim_ == output_dim_; }
  void Serialize(ByteBuffer& writer) const override;
  bool Deserialize(ByteBuffer& reader) override;

 private:
  int64_t input_dim_ = 0;
  int64_t output_dim_ = 0;
};

}  // namespace deradudo

#endif  // REDEZUR_COMMON_ENGINE_CORE_AM_XNN_NET_LAYERS_PURE_RELU_LAYER_H
