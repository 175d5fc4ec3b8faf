/*
 * Puts a rectifier, sigmoid or softmax on top of the inherited affine layer. Sigmoid and softmax
 * run their own pass: check shapes, write the affine result into the output, then apply the
 * activation in place, ignoring the buffer list. The rectifier has no pass here, because the
 * inherited one asks for the layer type and rectifies on a match. Only the int16 rectifier has a
 * file record; the other combinations log an error and leave file and layer untouched.
 */
#include "common/engine_core/am/xnn_net/layers/fused_activation_layers.h"

#include <type_traits>

#include "common/engine_core/am/xnn_net/layer_type.h"
#include "common/engine_core/am/xnn_net/layers/nonlinearities.h"
#include "common/engine_core/base/engine_log.h"

namespace deradudo {

namespace {
constexpr const char* kReluSource = "common/engine_core/am/xnn_net/relu_layer";
constexpr const char* kSigmoidSource = "common/engine_core/am/xnn_net/sigmoid_layer";
constexpr const char* kSoftmaxSource = "common/engine_core/am/xnn_net/softmax_layer";

void FusedUnsupported(const char* function, const char* source) {
  redezur::LogMessage("Error", function, source, __LINE__).stream() << "unsupported layer type";
}
}  // namespace

template <class W>
void xnnReLULayer<W>::WriteLayer(FILE* fp) {
  if constexpr (std::is_same<W, xnnFloat16RuntimeMatrix>::value) {
    // The body is the linear layer's int16 record, so the kind, 2 here against 1 for linear, is
    // what tells the two apart.
    this->WriteFileForm(fp, 2, kReluSource);
  } else {
    (void)fp;
    FusedUnsupported("WriteLayer", kReluSource);
  }
}
template <class W>
void xnnReLULayer<W>::ReadLayer(FILE* fp) {
  if constexpr (std::is_same<W, xnnFloat16RuntimeMatrix>::value) {
    this->ReadFileForm(fp, kReluSource);
  } else {
    (void)fp;
    FusedUnsupported("ReadLayer", kReluSource);
  }
}
template <class W>
int32_t xnnReLULayer<W>::LayerType() const {
  // Also steers evaluation: the inherited forwardProp rectifies its newly computed columns only
  // when it sees this value.
  return kXnnReLULayer;
}

template <class W>
void xnnSigmoidLayer<W>::WriteLayer(FILE* /*fp*/) {
  FusedUnsupported("WriteLayer", kSigmoidSource);
}
template <class W>
void xnnSigmoidLayer<W>::ReadLayer(FILE* /*fp*/) {
  FusedUnsupported("ReadLayer", kSigmoidSource);
}
template <class W>
int32_t xnnSigmoidLayer<W>::LayerType() const {
  return kXnnSigmoidLayer;
}
template <class W>
void xnnSigmoidLayer<W>::forwardProp(W& input, xnnFloatRuntimeMatrix& output,
                                     xnnBufferList& /*buffers*/) {
  // On a refusal the output already has its new shape, but no values are computed.
  if (!this->PrepareOutput(input, output, kSigmoidSource)) return;
  this->Affine(input, output);
  for (uint64_t k = 0; k < output.Cols(); ++k) {
    float* col = output.Col(k);
    for (uint64_t r = 0; r < output.Rows(); ++r) col[r] = xnnSigmoid(col[r]);
  }
}

template <class W>
void XnnSoftmaxLayer<W>::WriteLayer(FILE* /*fp*/) {
  FusedUnsupported("WriteLayer", kSoftmaxSource);
}
template <class W>
void XnnSoftmaxLayer<W>::ReadLayer(FILE* /*fp*/) {
  FusedUnsupported("ReadLayer", kSoftmaxSource);
}
template <class W>
int32_t XnnSoftmaxLayer<W>::LayerType() const {
  return kXnnSoftmaxLayer;
}
template <class W>
void XnnSoftmaxLayer<W>::forwardProp(W& input, xnnFloatRuntimeMatrix& output,
                                     xnnBufferList& /*buffers*/) {
  if (!this->PrepareOutput(input, output, kSoftmaxSource)) return;
  this->Affine(input, output);
  // Softmax runs over the rows of one column, so each column becomes its own distribution.
  for (uint64_t k = 0; k < output.Cols(); ++k) xnnSoftmaxInPlace(output.Col(k), output.Rows());
}

// The member templates are defined in this file, so a further weight type needs its own line here
// and in the header.
template class xnnReLULayer<xnnFloatRuntimeMatrix>;
template class xnnReLULayer<xnnFloat16RuntimeMatrix>;
template class xnnReLULayer<xnnFloat8RuntimeMatrix>;
template class xnnSigmoidLayer<xnnFloatRuntimeMatrix>;
template class xnnSigmoidLayer<xnnFloat16RuntimeMatrix>;
template class xnnSigmoidLayer<xnnFloat8RuntimeMatrix>;
template class XnnSoftmaxLayer<xnnFloatRuntimeMatrix>;
template class XnnSoftmaxLayer<xnnFloat16RuntimeMatrix>;
template class XnnSoftmaxLayer<xnnFloat8RuntimeMatrix>;

}  // namespace deradudo
