#ifndef REDEZUR_COMMON_ENGINE_CORE_AM_XNN_NET_LAYERS_FUSED_ACTIVATION_LAYERS_H
#define REDEZUR_COMMON_ENGINE_CORE_AM_XNN_NET_LAYERS_FUSED_ACTIVATION_LAYERS_H

#include <cstdint>
#include <memory>

#include "common/engine_core/am/xnn_net/layer_type.h"
#include "common/engine_core/am/xnn_net/layers/linear_layer.h"

namespace deradudo {

// Affine layers with an activation fused in. The rectifier keeps the linear
// layer's reuse of stored output columns; sigmoid and softmax recompute
// every column.
template <class W>
class xnnReLULayer : public XnnLinearLayer<W> {
 public:
  xnnReLULayer() = default;
  explicit xnnReLULayer(const XnnLinearLayer<W>& linear) : XnnLinearLayer<W>(linear) {}
  void WriteLayer(FILE* fp) override;
  void ReadLayer(FILE* fp) override;
  int32_t LayerType() const override;
};

template <class W>
class xnnSigmoidLayer : public XnnLinearLayer<W> {
 public:
  xnnSigmoidLayer() = default;
  explicit xnnSigmoidLayer(const XnnLinearLayer<W>& linear) : XnnLinearLayer<W>(linear) {}
  void WriteLayer(FILE* fp) override;
  void ReadLayer(FILE* fp) override;
  void forwardProp(W& input, xnnFloatRuntimeMatrix& output, xnnBufferList& buffers) override;
  int32_t LayerType() const override;
};

template <class W>
class XnnSoftmaxLayer : public XnnLinearLayer<W> {
 public:
  XnnSoftmaxLayer() = default;
  explicit XnnSoftmaxLayer(const XnnLinearLayer<W>& linear) : XnnLinearLayer<W>(linear) {}
  void WriteLayer(FILE* fp) override;
  void ReadLayer(FILE* fp) override;
  void forwardProp(W& input, xnnFloatRuntimeMatrix& output, xnnBufferList& buffers) override;
  int32_t LayerType() const override;
};

// The weight shifts of the quantising copies by class.
constexpr int kLinearInt16Shift = 4;
constexpr int kSoftmaxInt16Shift = 2;
template <class W>
constexpr int xnnShiftFor(int int16_shift) {
  return xnnWeightKind<W>::kMatrixType == kXnnMatrixInt16 ? int16_shift : 0;
}

// The int16 and uint8 forms of a fused layer as the quantisers make them: a
// quantised linear copy (rectifier and sigmoid: the linear shift; softmax:
// its own), then the fusing copy.
template <class W, template <class> class Activation>
std::unique_ptr<Activation<W>> xnnQuantizeActivationLayer(
    const Activation<xnnFloatRuntimeMatrix>& source) {
  const int shift = source.LayerType() == kXnnSoftmaxLayer ? kSoftmaxInt16Shift : kLinearInt16Shift;
  XnnLinearLayer<W> linear(source, xnnShiftFor<W>(shift));
  return std::make_unique<Activation<W>>(linear);
}

extern template class xnnReLULayer<xnnFloatRuntimeMatrix>;
extern template class xnnReLULayer<xnnFloat16RuntimeMatrix>;
extern template class xnnReLULayer<xnnFloat8RuntimeMatrix>;
extern template class xnnSigmoidLayer<xnnFloatRuntimeMatrix>;
extern template class xnnSigmoidLayer<xnnFloat16RuntimeMatrix>;
extern template class xnnSigmoidLayer<xnnFloat8RuntimeMatrix>;
extern template class XnnSoftmaxLayer<xnnFloatRuntimeMatrix>;
extern template class XnnSoftmaxLayer<xnnFloat16RuntimeMatrix>;
extern template class XnnSoftmaxLayer<xnnFloat8RuntimeMatrix>;

}  // namespace deradudo

#endif  // REDEZUR_COMMON_ENGINE_CORE_AM_XNN_NET_LAYERS_FUSED_ACTIVATION_LAYERS_H
