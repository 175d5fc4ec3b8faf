/*
 * Writes a network as a flat byte sequence and rebuilds it from one. The writer puts a type code
 * and a matrix code before each layer's body; the reader uses the two codes to create an empty
 * layer of the matching class, which then parses its own body. Bodies carry no length, so both
 * sides have to agree on every field, and the first bad record ends the read. The QuantNnet
 * functions wrap this payload in tokens and a precision value so that it can sit inside a Kaldi
 * stream.
 */
#include "common/engine_core/am/xnn_net/network_serializer.h"

#include <memory>

#include "common/engine_core/am/xnn_net/layer_type.h"
#include "common/engine_core/am/xnn_net/layers/blstm_layer.h"
#include "common/engine_core/am/xnn_net/layers/cfsmn_layer.h"
#include "common/engine_core/am/xnn_net/layers/convolution_layers.h"
#include "common/engine_core/am/xnn_net/layers/deep_cfsmn_layer.h"
#include "common/engine_core/am/xnn_net/layers/fused_activation_layers.h"
#include "common/engine_core/am/xnn_net/layers/linear_layer.h"
#include "common/engine_core/am/xnn_net/layers/log_softmax_layer.h"
#include "common/engine_core/am/xnn_net/layers/lstm_layer.h"
#include "common/engine_core/am/xnn_net/layers/projected_blstm_layer.h"
#include "common/engine_core/am/xnn_net/layers/pure_relu_layer.h"
#include "common/engine_core/am/xnn_net/layers/vector_layers.h"
#include "common/engine_core/am/xnn_net/normalization_layer.h"
#include "common/engine_core/base/engine_log.h"
#include "common/engine_core/base/kaldi_io.h"
#include "common/engine_core/base/xnn_token_io.h"

namespace deradudo {
namespace {

constexpr const char* kSource = "common/engine_core/am/xnn_net";

// The layer families stored with every weight kind.
template <class W>
std::unique_ptr<xnnLayerItf> MakeWeighted(int32_t type) {
  // MakeLayer instantiates this table for float, int16 and uint8. A type added here becomes
  // loadable in float and int16 at once, while its uint8 form is still turned away by
  // DeserializeNetwork.
  switch (type) {
    case kXnnLinearLayer: return std::make_unique<XnnLinearLayer<W>>();
    case kXnnSigmoidLayer: return std::make_unique<xnnSigmoidLayer<W>>();
    case kXnnReLULayer: return std::make_unique<xnnReLULayer<W>>();
    case kXnnLogSoftmaxLayer: return std::make_unique<xnnLogSoftmaxLayer<W>>();
    case kXnnBLSTMLayer: return std::make_unique<xnnBLSTMLayer<W>>();
    case kXnnProjectedBLSTMLayer: return std::make_unique<xnnProjectedBLSTMLayer<W>>();
    case kXnnConvolutionalLayer: return std::make_unique<xnnConvolutionalLayer<W>>();
    case kXnnCFSMNLayer: return std::make_unique<xnnCFSMNLayer<W>>();
    case kXnnDeepCFSMNLayer: return std::make_unique<xnnDeepCFSMNLayer<W>>();
    default: return nullptr;
  }
}

// The families stored in float only.
std::unique_ptr<xnnLayerItf> MakeFloatOnly(int32_t type) {
  switch (type) {
    case kXnnNormalizationLayer: return std::make_unique<xnnNormalizationLayer>();
    case kXnnEmbeddingLayer: return std::make_unique<xnnEmbeddingLayer>();
    case kXnnLSTMLayer: return std::make_unique<xnnLSTMLayer>();
    // Softmax is created with float weights only, so an int16 softmax record is refused on
    // loading, unlike an int16 log softmax one.
    case kXnnSoftmaxLayer: return std::make_unique<XnnSoftmaxLayer<xnnFloatRuntimeMatrix>>();
    case kXnnMaxpoolingLayer: return std::make_unique<xnnMaxpoolingLayer>();
    case kXnnRescaleLayer: return std::make_unique<xnnRescaleLayer>();
    case kXnnAddShiftLayer: return std::make_unique<xnnAddShiftLayer>();
    case kXnnPureReLULayer: return std::make_unique<xnnPureReLULayer>();
    case kXnnMultiConvolutional1DLayer: return std::make_unique<xnnMultiConvolutional1DLayer>();
    default: return nullptr;
  }
}

// Null means that no class exists for this pair of codes. For float the weighted table is tried
// first; the two tables share no type, so their order does not affect the result.
std::unique_ptr<xnnLayerItf> MakeLayer(int32_t type, int32_t matrix_type) {
  if (matrix_type == kXnnMatrixFloat) {
    auto layer = MakeWeighted<xnnFloatRuntimeMatrix>(type);
    return layer ? std::move(layer) : MakeFloatOnly(type);
  }
  if (matrix_type == kXnnMatrixInt16) return MakeWeighted<xnnFloat16RuntimeMatrix>(type);
  if (matrix_type == kXnnMatrixUint8) return MakeWeighted<xnnFloat8RuntimeMatrix>(type);
  return nullptr;
}

// Float covers both tables, so a type that cannot be made in float is not known at all. The test
// builds a layer and drops it, which is acceptable because only the error path uses it.
bool KnownType(int32_t type) { return MakeLayer(type, kXnnMatrixFloat) != nullptr; }

}  // namespace

void SerializeNetwork(const xnnNetwork& net, ByteBuffer& writer) {
  writer.Append(static_cast<int32_t>(net.Size()));
  for (size_t i = 0; i < net.Size(); ++i) {
    const xnnLayerItf* layer = net.Layer(i);
    // Both codes must precede the body, because the reader needs them to choose the class that
    // parses it.
    writer.Append(layer->LayerType());
    writer.Append(layer->MatrixType());
    layer->Serialize(writer);
  }
}

bool DeserializeNetwork(xnnNetwork& net, ByteBuffer& reader) {
  net.Destroy();
  int32_t count = 0;
  // A count of zero is accepted and gives an empty network; a negative one is refused.
  if (!reader.Read(&count) || count < 0) {
    DERADUDO_LOG_AT("Error", "Deserialize", kSource) << "invalid layer count";
    return false;
  }
  for (int32_t i = 0; i < count; ++i) {
    int32_t type = 0;
    int32_t matrix_type = 0;
    if (!reader.Read(&type) || !reader.Read(&matrix_type)) {
      DERADUDO_LOG_AT("Error", "Deserialize", kSource) << "layer record " << i << " is cut short";
      return false;
    }
    // The trial construction limits this message to types that have a uint8 class. Other types
    // fall through to the general refusal below.
    if (matrix_type == kXnnMatrixUint8 && MakeLayer(type, matrix_type)) {
      // A stored uint8 matrix holds its codes only: without its minimum and
      // scale the layer would compute on wrong weights.
      DERADUDO_LOG_AT("Error", "Deserialize", kSource)
          << "layer type " << type << " with uint8 weights stores no min and scale, refused";
      return false;
    }
    std::unique_ptr<xnnLayerItf> layer = MakeLayer(type, matrix_type);
    if (!layer) {
      // The record's length is not stored, so nothing after it can be found.
      if (KnownType(type) && matrix_type >= kXnnMatrixFloat && matrix_type <= kXnnMatrixUint8) {
        // A real layer type in a weight kind it is not made for, such as an embedding layer marked
        // int16.
        DERADUDO_LOG_AT("Error", "Deserialize", kSource)
            << "layer type" << type << "matrix type" << matrix_type << "unsupported yet";
      } else {
        DERADUDO_LOG_AT("Error", "Deserialize", kSource)
            << "unknown layer type " << type << " or matrix type " << matrix_type;
      }
      return false;
    }
    if (!layer->Deserialize(reader)) {
      DERADUDO_LOG_AT("Error", "Deserialize", kSource)
          << "layer " << i << " of type " << type << " has a malformed body";
      return false;
    }
    // Appending comes after the body has been parsed, so a half-read layer never enters the
    // network.
    net.Append(std::move(layer));
  }
  return true;
}

bool loadQuantNnet(xnnNetwork& net, std::istream& is, int32_t* precision) {
  int32_t stored = 0;
  ReadBasicType(is, true, &stored);
  // The precision is handed out before the payload is checked, so the caller can see it set even
  // when the load fails.
  if (precision) *precision = stored;
  ByteBuffer payload(1024);
  // Taking the payload out by its stored length first keeps the layer parsers from running on into
  // the closing token.
  if (!payload.ReadFromStream(is)) {
    DERADUDO_LOG_AT("Error", "loadQuantNnet", kSource) << "QuantNnet payload is cut short";
    return false;
  }
  if (!DeserializeNetwork(net, payload)) return false;
  // Since the records have no lengths of their own, leftover bytes are the sign that the layer
  // count or a body disagrees with the payload's size.
  if (payload.Remaining() != 0) {
    DERADUDO_LOG_AT("Error", "loadQuantNnet", kSource) << "QuantNnet payload has trailing bytes";
    return false;
  }
  return xnnExpectToken(is, true, "</QuantNnet>");
}

void WriteQuantNnet(const xnnNetwork& net, std::ostream& os, int32_t precision) {
  // A zero byte and a B mark a Kaldi binary stream. loadQuantNnet starts behind this marker and
  // the opening token, so its caller has to consume both.
  os.put('\0');
  os.put('B');
  WriteToken(os, true, "<QuantNnet>");
  WriteBasicType(os, true, precision);
  // The layers go to memory first because the payload's length is stored in front of it.
  ByteBuffer payload;
  SerializeNetwork(net, payload);
  payload.WriteToStream(os);
  WriteToken(os, true, "</QuantNnet>");
}

}  // namespace deradudo
