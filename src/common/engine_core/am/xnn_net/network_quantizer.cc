/*
 * Converts a float network into one with int16 or uint8 weights by walking its layers in order and
 * building a counterpart for each. Both public functions run the same template with a different
 * weight matrix type. The type code a layer reports selects the concrete class it is cast to, and
 * a converting constructor or xnnQuantizeActivationLayer then builds the new layer. The source
 * network is only read, while the output grows by one layer per step.
 */
#include "common/engine_core/am/xnn_net/network_quantizer.h"

#include <memory>

#include "common/engine_core/am/xnn_net/layer_type.h"
#include "common/engine_core/am/xnn_net/layers/block_softmax_layer.h"
#include "common/engine_core/am/xnn_net/layers/blstm_layer.h"
#include "common/engine_core/am/xnn_net/layers/cfsmn_layer.h"
#include "common/engine_core/am/xnn_net/layers/convolution_layers.h"
#include "common/engine_core/am/xnn_net/layers/deep_cfsmn_layer.h"
#include "common/engine_core/am/xnn_net/layers/fused_activation_layers.h"
#include "common/engine_core/am/xnn_net/layers/linear_layer.h"
#include "common/engine_core/am/xnn_net/layers/log_softmax_layer.h"
#include "common/engine_core/am/xnn_net/layers/projected_blstm_layer.h"
#include "common/engine_core/am/xnn_net/layers/pure_relu_layer.h"
#include "common/engine_core/am/xnn_net/layers/vector_layers.h"
#include "common/engine_core/am/xnn_net/normalization_layer.h"
#include "common/engine_core/base/engine_log.h"

namespace deradudo {
namespace {

constexpr const char* kSource = "common/engine_core/am/xnn_net";

using F = xnnFloatRuntimeMatrix;

// An unchecked downcast: the type code is the only evidence for L, so each case has to name
// exactly the class that reports that code. The matrix type test at the top of Quantize is what
// justifies F as the weight type.
template <class L>
const L& As(const xnnLayerItf* layer) {
  return static_cast<const L&>(*layer);
}

template <class W>
std::unique_ptr<xnnLayerItf> Quantize(const xnnLayerItf* layer) {
  // A layer that already holds int16 or uint8 weights is refused, so converting a converted
  // network fails. Vector layers must report float as well to reach their copy cases.
  if (layer->MatrixType() != kXnnMatrixFloat) return nullptr;
  switch (layer->LayerType()) {
    case kXnnLinearLayer:
      // The shift is resolved from W, so one case serves both weight widths.
      return std::make_unique<XnnLinearLayer<W>>(As<XnnLinearLayer<F>>(layer),
                                                 xnnShiftFor<W>(kLinearInt16Shift));
    case kXnnSigmoidLayer: return xnnQuantizeActivationLayer<W>(As<xnnSigmoidLayer<F>>(layer));
    case kXnnReLULayer: return xnnQuantizeActivationLayer<W>(As<xnnReLULayer<F>>(layer));
    case kXnnSoftmaxLayer: return xnnQuantizeActivationLayer<W>(As<XnnSoftmaxLayer<F>>(layer));
    case kXnnLogSoftmaxLayer:
      return std::make_unique<xnnLogSoftmaxLayer<W>>(As<xnnLogSoftmaxLayer<F>>(layer),
                                                     xnnShiftFor<W>(kSoftmaxInt16Shift));
    case kXnnBlockSoftmaxLayer:
      return std::make_unique<xnnBlockSoftmaxLayer<W>>(As<xnnBlockSoftmaxLayer<F>>(layer),
                                                       xnnShiftFor<W>(kSoftmaxInt16Shift));
    case kXnnBLSTMLayer: return std::make_unique<xnnBLSTMLayer<W>>(As<xnnBLSTMLayer<F>>(layer));
    case kXnnProjectedBLSTMLayer:
      return std::make_unique<xnnProjectedBLSTMLayer<W>>(As<xnnProjectedBLSTMLayer<F>>(layer));
    case kXnnConvolutionalLayer:
      return std::make_unique<xnnConvolutionalLayer<W>>(As<xnnConvolutionalLayer<F>>(layer));
    case kXnnCFSMNLayer: return std::make_unique<xnnCFSMNLayer<W>>(As<xnnCFSMNLayer<F>>(layer));
    case kXnnDeepCFSMNLayer:
      return std::make_unique<xnnDeepCFSMNLayer<W>>(As<xnnDeepCFSMNLayer<F>>(layer));
    // From here down the classes have no weight type parameter: the copy constructor duplicates
    // them and W plays no part.
    case kXnnNormalizationLayer:
      return std::make_unique<xnnNormalizationLayer>(As<xnnNormalizationLayer>(layer));
    case kXnnMaxpoolingLayer:
      return std::make_unique<xnnMaxpoolingLayer>(As<xnnMaxpoolingLayer>(layer));
    case kXnnRescaleLayer: return std::make_unique<xnnRescaleLayer>(As<xnnRescaleLayer>(layer));
    case kXnnAddShiftLayer: return std::make_unique<xnnAddShiftLayer>(As<xnnAddShiftLayer>(layer));
    case kXnnPureReLULayer: return std::make_unique<xnnPureReLULayer>(As<xnnPureReLULayer>(layer));
    // LSTM, embedding and multi-convolution layers also end here, so a network containing one
    // cannot be converted.
    default: return nullptr;
  }
}

template <class W>
bool QuantizeNetwork(xnnNetwork& out, xnnNetwork& in, const char* function) {
  // The output is emptied before the input is read, so the two arguments must be different
  // networks.
  out.Destroy();
  for (size_t i = 0; i < in.Size(); ++i) {
    std::unique_ptr<xnnLayerItf> layer = Quantize<W>(in.Layer(i));
    if (!layer) {
      DERADUDO_LOG_AT("Error", function, kSource) << "unsupported layer type";
      return false;
    }
    out.Append(std::move(layer));
  }
  return true;
}

}  // namespace

bool quantizeFloat16(xnnNetwork& out, xnnNetwork& in) {
  return QuantizeNetwork<xnnFloat16RuntimeMatrix>(out, in, "quantizeFloat16");
}

bool quantizeFloat8(xnnNetwork& out, xnnNetwork& in) {
  return QuantizeNetwork<xnnFloat8RuntimeMatrix>(out, in, "quantizeFloat8");
}

}  // namespace deradudo
