/*
 * Builds a network from three Kaldi nnet1 streams: a text transform, a binary network and a text
 * prior list. loadNnet1Streams reads them in that order: the transform becomes a normalization
 * layer, the components are appended after it or fused into the layer before them, and the priors
 * go into the final log softmax layer. All steps share one xnnNetwork, whose last layer is the
 * working point for fusion, for the choice of softmax and for the priors. Bad input gives false,
 * and the public stream readers also turn standard exceptions into false.
 */
#include "common/engine_core/am/xnn_net/nnet1_reader.h"

#include <cmath>
#include <cstdint>
#include <exception>
#include <memory>
#include <string>
#include <vector>

#include "common/engine_core/am/xnn_net/layer_type.h"
#include "common/engine_core/am/xnn_net/layers/block_softmax_layer.h"
#include "common/engine_core/am/xnn_net/layers/blstm_layer.h"
#include "common/engine_core/am/xnn_net/layers/cfsmn_layer.h"
#include "common/engine_core/am/xnn_net/layers/convolution_layers.h"
#include "common/engine_core/am/xnn_net/layers/deep_cfsmn_layer.h"
#include "common/engine_core/am/xnn_net/layers/fused_activation_layers.h"
#include "common/engine_core/am/xnn_net/layers/linear_layer.h"
#include "common/engine_core/am/xnn_net/layers/lm_layers.h"
#include "common/engine_core/am/xnn_net/layers/log_softmax_layer.h"
#include "common/engine_core/am/xnn_net/layers/projected_blstm_layer.h"
#include "common/engine_core/am/xnn_net/layers/pure_relu_layer.h"
#include "common/engine_core/am/xnn_net/layers/vector_layers.h"
#include "common/engine_core/am/xnn_net/network_serializer.h"
#include "common/engine_core/am/xnn_net/network_shape_check.h"
#include "common/engine_core/am/xnn_net/normalization_layer.h"
#include "common/engine_core/base/engine_log.h"
#include "common/engine_core/base/kaldi_io.h"
#include "common/engine_core/base/xnn_token_io.h"

namespace deradudo {
namespace {

constexpr const char* kSource = "common/engine_core/am/xnn_net";
constexpr const char* kTransformSource = "common/engine_core/am/xnn_net/normalization_layer";

using F = xnnFloatRuntimeMatrix;

// At the end of the stream peek gives EOF, which is not a space, so the loop ends there too.
void SkipSpace(std::istream& is) {
  while (std::isspace(is.peek())) is.get();
}

// "[ v v ... ]" after the '[' was taken; false when the list does not end
// with ']'.
bool ReadBracketedNumbers(std::istream& is, std::vector<double>* out) {
  for (;;) {
    SkipSpace(is);
    const int next = is.peek();
    if (next == ']') {
      is.get();
      return true;
    }
    // Extraction fails on anything that is not a number and at the end of the stream, so a missing
    // bracket gives false instead of an endless loop. "[ 1 2.5 ]" yields 1 and 2.5, and "[ ]"
    // yields an empty list with success.
    double v = 0.0;
    if (!(is >> v)) return false;
    out->push_back(v);
  }
}

// One "<Tag> int int [<LearnRateCoef> int] [ numbers ]" section.
bool ReadSection(std::istream& is, const char* tag, bool learn_rate, std::vector<double>* values) {
  // The integers after the tag are read only to move past them; the length of a section follows
  // from its bracketed list alone.
  int32_t ignored = 0;
  if (!xnnExpectToken(is, false, tag)) return false;
  ReadBasicType(is, false, &ignored);
  ReadBasicType(is, false, &ignored);
  if (learn_rate) {
    if (!xnnExpectToken(is, false, "<LearnRateCoef>")) return false;
    ReadBasicType(is, false, &ignored);
  }
  SkipSpace(is);
  if (is.get() != '[') return false;
  return ReadBracketedNumbers(is, values);
}

// The sections must come in the order Splice, AddShift, Rescale. Nothing is stored in the layer
// until all of them, the closing token and the list lengths have been checked, so a rejected
// transform leaves the layer untouched.
bool ReadTransform(std::istream& is, xnnNormalizationLayer& layer) {
  std::vector<double> splice;
  std::vector<double> shift;
  std::vector<double> scale;
  if (!ReadSection(is, "<Splice>", false, &splice) ||
      !ReadSection(is, "<AddShift>", true, &shift) || !ReadSection(is, "<Rescale>", true, &scale)) {
    DERADUDO_LOG_AT("Error", "readKaldiLayerNnet1", kTransformSource)
        << "malformed transform section";
    return false;
  }
  std::string token;
  if (!xnnReadToken(is, false, &token) || token != "</Nnet>") {
    DERADUDO_LOG_AT("Error", "readKaldiLayerNnet1", kTransformSource) << ": Expected token "
                                                                      << "/Nnet"
                                                                      << ", got " << token;
    return false;
  }
  // One scale per shift: a shorter scale list would be read past its end.
  if (scale.size() != shift.size()) {
    DERADUDO_LOG_AT("Error", "readKaldiLayerNnet1", kTransformSource)
        << "transform has " << shift.size() << " shifts but " << scale.size() << " scales";
    return false;
  }
  for (double s : splice) layer.Splice().push_back(static_cast<int32_t>(s));
  layer.Shift().Resize(shift.size(), 1);
  layer.Scale().Resize(shift.size(), 1);
  for (size_t i = 0; i < shift.size(); ++i) {
    // Kaldi's file holds a term to add and a factor to multiply by, while the layer receives the
    // negated term and the inverted factor. A shift of -3.5 is stored as 3.5, and a scale of 0.25
    // as 4.
    layer.Shift().At(i, 0) = static_cast<float>(-shift[i]);
    layer.Scale().At(i, 0) = static_cast<float>(1.0 / scale[i]);
  }
  return true;
}

// The last layer when it is a float affine layer, the only kind an
// activation can be fused into.
XnnLinearLayer<F>* LastLinear(xnnNetwork& net) {
  if (net.Empty()) return nullptr;
  xnnLayerItf* last = net.Layer(net.Size() - 1);
  // The cast below rests on both codes: the type code alone would also let through a linear layer
  // with int16 or uint8 weights.
  if (last->LayerType() != kXnnLinearLayer || last->MatrixType() != kXnnMatrixFloat) return nullptr;
  return static_cast<XnnLinearLayer<F>*>(last);
}

// The result is false in every case, so a branch can log and fail in one return statement.
bool NoFusion(const std::string& name) {
  DERADUDO_LOG_AT("Error", "loadNetLayers", kSource)
      << name << " has no float affine layer to fuse into";
  return false;
}

// The new layer is fully built before the call, so it can still copy from the layer it replaces. A
// pointer obtained from LastLinear must be treated as gone afterwards.
void ReplaceLast(xnnNetwork& net, std::unique_ptr<xnnLayerItf> layer) {
  net.ReplaceLast(std::move(layer));
}

// The network takes ownership before the body is parsed, and the returned pointer is only
// borrowed. If reading the body then fails, the unfinished layer stays last in the network, so a
// network whose load returned false must not be evaluated.
template <class L>
L* AppendNew(xnnNetwork& net, bool per_block) {
  auto layer = std::make_unique<L>();
  L* raw = layer.get();
  net.Append(std::move(layer));
  raw->SetPerBlock(per_block);
  return raw;
}

// Serves only the error message: a listed name that failed has already logged its reason, so just
// the unlisted ones are reported as unknown tokens. The list has to be kept in step with the
// branches of ReadComponent.
bool KnownComponent(const std::string& name) {
  static const char* const kNames[] = {"AffineTransform",
                                       "LinearTransform",
                                       "Sigmoid",
                                       "RectifiedLinear",
                                       "Softmax",
                                       "BlockSoftmax",
                                       "BLstmStreams",
                                       "CscBLstmStreams",
                                       "LcCscBLstmStreams",
                                       "LcCscBLstmStreamsFA",
                                       "LstmStreams",
                                       "LcCscBLstmProjectedStreams",
                                       "CscBLstmProjectedStreams",
                                       "ProjectedBLstmStreams",
                                       "ConvolutionalComponent",
                                       "MultiConvolution1d",
                                       "MaxPoolingComponent",
                                       "Rescale",
                                       "AddShift",
                                       "Fsmn",
                                       "UniFsmn",
                                       "DeepFsmn",
                                       "UniDeepFsmn",
                                       "LmRecurrentInput",
                                       "LmAffineExpOutput"};
  for (const char* known : kNames) {
    if (name == known) return true;
  }
  return false;
}

// One component after its header; false when the name is not known or the
// fusion has nothing to fuse into.
bool ReadComponent(xnnNetwork& net, std::istream& is, const std::string& name,
                   const std::string& previous, int32_t out_dim, int32_t in_dim) {
  if (name == "AffineTransform" || name == "LinearTransform") {
    // Both tags give the same layer class and type code; they differ in whether the record has a
    // bias to read.
    auto* layer = AppendNew<XnnLinearLayer<F>>(net, true);
    if (name == "AffineTransform") {
      layer->ReadKaldiLayerNnet1(is);
    } else {
      layer->ReadKaldiNoBiasLayerNnet1(is);
    }
    // The weights must be what the header announced.
    if (layer->InputDim() != static_cast<uint64_t>(in_dim) ||
        layer->OutputDim() != static_cast<uint64_t>(out_dim) || !layer->ShapesFit()) {
      DERADUDO_LOG_AT("Error", "loadNetLayers", kSource)
          << name << " weights " << layer->InputDim() << " x " << layer->OutputDim()
          << " do not fit its header " << in_dim << " x " << out_dim;
      return false;
    }
  } else if (name == "Sigmoid") {
    // The affine layer is replaced by one that computes the affine step and the sigmoid together,
    // so the number of layers stays the same.
    XnnLinearLayer<F>* last = LastLinear(net);
    if (!last) return NoFusion(name);
    ReplaceLast(net, std::make_unique<xnnSigmoidLayer<F>>(*last));
  } else if (name == "RectifiedLinear") {
    XnnLinearLayer<F>* last = LastLinear(net);
    // LastLinear alone cannot tell an AffineTransform from a LinearTransform, hence the check on
    // the previous name. After a LinearTransform, or any component other than an AffineTransform,
    // the rectifier becomes a layer of its own.
    if (previous == "AffineTransform" && last) {
      auto fused = std::make_unique<xnnReLULayer<F>>(*last);
      // The affine layer was appended with the per-block flag on; the fused layer has it switched
      // off explicitly.
      fused->SetPerBlock(false);
      ReplaceLast(net, std::move(fused));
    } else {
      net.Append(std::make_unique<xnnPureReLULayer>(in_dim, out_dim));
    }
  } else if (name == "Softmax") {
    // Decided at the end of the network.
  } else if (name == "BlockSoftmax") {
    XnnLinearLayer<F>* last = LastLinear(net);
    if (!last) return NoFusion(name);
    // The block data follow the header in the stream, so the fused layer is built from the weights
    // first and then reads them itself.
    auto fused = std::make_unique<xnnBlockSoftmaxLayer<F>>(*last);
    fused->ReadData(is, true);
    ReplaceLast(net, std::move(fused));
  } else if (name == "BLstmStreams" || name == "CscBLstmStreams" || name == "LcCscBLstmStreams" ||
             name == "LcCscBLstmStreamsFA" || name == "LstmStreams") {
    // One class serves all five names. Only LstmStreams runs in one direction, and only the FA
    // name sets the forward-batch flag.
    auto* layer = AppendNew<xnnBLSTMLayer<F>>(net, false);
    layer->SetBidirectional(name != "LstmStreams");
    layer->readKaldiLayerNnet1(is);
    if (name == "LcCscBLstmStreamsFA") layer->SetForwardBatchOnly(true);
  } else if (name == "LcCscBLstmProjectedStreams" || name == "CscBLstmProjectedStreams" ||
             name == "ProjectedBLstmStreams") {
    AppendNew<xnnProjectedBLSTMLayer<F>>(net, false)->readKaldiLayerNnet1(is);
  } else if (name == "ConvolutionalComponent") {
    auto* layer = AppendNew<xnnConvolutionalLayer<F>>(net, false);
    layer->readKaldiLayerNnet1(is);
    // The body reader is given nothing but the stream, so the header's widths are handed over
    // separately. Max pooling below does the same.
    layer->SetDims(in_dim, out_dim);
  } else if (name == "MultiConvolution1d") {
    AppendNew<xnnMultiConvolutional1DLayer>(net, false)->readKaldiLayerNnet1(is);
  } else if (name == "MaxPoolingComponent") {
    auto* layer = AppendNew<xnnMaxpoolingLayer>(net, false);
    layer->readKaldiLayerNnet1(is);
    layer->SetDims(in_dim, out_dim);
  } else if (name == "Rescale") {
    AppendNew<xnnRescaleLayer>(net, false)->readKaldiLayerNnet1(is);
  } else if (name == "AddShift") {
    AppendNew<xnnAddShiftLayer>(net, false)->readKaldiLayerNnet1(is);
  } else if (name == "Fsmn" || name == "UniFsmn") {
    auto* layer = AppendNew<xnnCFSMNLayer<F>>(net, false);
    // These batch sizes are fixed here and do not come from the stream. The deep variant below
    // sets none.
    layer->SetBatchSizes(20, 20);
    layer->ReadKaldiLayerNnet1(is);
    layer->SetDim(out_dim);
  } else if (name == "DeepFsmn" || name == "UniDeepFsmn") {
    auto* layer = AppendNew<xnnDeepCFSMNLayer<F>>(net, false);
    layer->ReadKaldiLayerNnet1(is);
    layer->SetDim(out_dim);
  } else if (name == "LmRecurrentInput") {
    AppendNew<XnnLmRecurrentInputLayer>(net, true)->ReadKaldiLayerNnet1(is);
  } else if (name == "LmAffineExpOutput") {
    AppendNew<XnnLmAffineExpOutputLayer>(net, true)->ReadKaldiLayerNnet1(is);
  } else {
    // Nothing is logged here; loadNetLayers reports the unknown name.
    return false;
  }
  return true;
}

// The header's dimensions are what the component turned out to be: a new
// layer takes in_dim and gives out_dim; an activation fused into the layer
// before it, or the softmax decided at the end, keeps that layer's width.
bool BodyFitsHeader(const xnnNetwork& net, size_t size_before, const std::string& name,
                    int32_t out_dim, int32_t in_dim) {
  // This test comes before the casts to uint64_t below, which would turn a width of -1 into a huge
  // one.
  if (out_dim <= 0 || in_dim <= 0) {
    DERADUDO_LOG_AT("Error", "loadNetLayers", kSource)
        << name << " header " << in_dim << " x " << out_dim << " is not a shape";
    return false;
  }
  // Only a Softmax that comes before any layer leads here, as it adds none. If no layer follows
  // either, FinishNetwork rejects the network.
  if (net.Empty()) return true;
  const xnnLayerItf* last = net.Layer(net.Size() - 1);
  // A grown layer count means a new layer, whose input and output are both compared. A Sigmoid
  // with header 1024 x 1024 fused into a 440 x 1024 affine layer leaves the count unchanged, so
  // the output width 1024 is compared with both header values; using the input width 440 would
  // refuse a valid file.
  const bool appended = net.Size() > size_before;
  const uint64_t in = appended ? last->InputDim() : last->OutputDim();
  if (in != static_cast<uint64_t>(in_dim) || last->OutputDim() != static_cast<uint64_t>(out_dim)) {
    DERADUDO_LOG_AT("Error", "loadNetLayers", kSource)
        << name << " body " << in << " x " << last->OutputDim() << " does not fit its header "
        << in_dim << " x " << out_dim;
    return false;
  }
  return true;
}

bool FinishNetwork(xnnNetwork& net, const std::string& last_name, bool with_prior) {
  if (net.Empty()) {
    DERADUDO_LOG_AT("Error", "loadNetLayers", kSource) << "no layers read";
    return false;
  }
  // The softmax is built only now because its form depends on with_prior. It needs the affine
  // layer directly before it: had a rectifier been fused into that layer, LastLinear would give
  // null.
  if (last_name == "Softmax") {
    XnnLinearLayer<F>* last = LastLinear(net);
    if (!last) {
      DERADUDO_LOG_AT("Error", "loadNetLayers", kSource)
          << "penultimate layer is not linear:" << last_name;
      return false;
    }
    // With priors the output becomes a log softmax that subtracts them, the one layer type
    // loadPriorStream fills. Without priors a plain softmax takes its place.
    if (with_prior) {
      auto out = std::make_unique<xnnLogSoftmaxLayer<F>>(*last);
      out->SetUseRealProb(false);
      out->SetSubtractPrior(true);
      ReplaceLast(net, std::move(out));
    } else {
      ReplaceLast(net, std::make_unique<XnnSoftmaxLayer<F>>(*last));
    }
    return true;
  }
  // Networks may also end in these components, which need no further change. Ending in any other,
  // such as Sigmoid, is an error.
  if (last_name == "BlockSoftmax" || last_name == "AffineTransform" ||
      last_name == "LmAffineExpOutput") {
    return true;
  }
  DERADUDO_LOG_AT("Error", "loadNetLayers", kSource) << "last layer not illegal: " << last_name;
  return false;
}

// Reads components until the closing token. Each one is a tag, the output width, the input width
// and a body whose layout depends on the tag.
bool loadNetLayers(xnnNetwork& net, std::istream& is, bool with_prior) {
  std::string previous;
  for (;;) {
    std::string token;
    if (!xnnReadToken(is, true, &token)) return false;
    if (token == "</Nnet>") return FinishNetwork(net, previous, with_prior);
    // At least three characters are needed for a name between the brackets: "<A>" gives "A", while
    // "<>" is refused.
    if (token.size() < 3 || token.front() != '<' || token.back() != '>') {
      DERADUDO_LOG_AT("Error", "loadNetLayers", kSource) << "Unknown token " << token;
      return false;
    }
    const std::string name = token.substr(1, token.size() - 2);
    int32_t out_dim = 0;
    int32_t in_dim = 0;
    // The output width comes first in the stream; swapping these two reads would swap the
    // dimensions of every component.
    ReadBasicType(is, true, &out_dim);
    ReadBasicType(is, true, &in_dim);
    // Taken before the component is read, so that BodyFitsHeader can tell an appended layer from a
    // fused one.
    const size_t size_before = net.Size();
    if (!ReadComponent(net, is, name, previous, out_dim, in_dim)) {
      if (!KnownComponent(name)) {
        DERADUDO_LOG_AT("Error", "loadNetLayers", kSource) << "Unknown token " << name;
      }
      return false;
    }
    // ReadComponent takes no status from the layers' readers, so a body that ran out of data shows
    // up in the stream's state.
    if (!is) {
      DERADUDO_LOG_AT("Error", "loadNetLayers", kSource) << "component " << name << " is cut short";
      return false;
    }
    if (!BodyFitsHeader(net, size_before, name, out_dim, in_dim)) return false;
    previous = name;
  }
}

bool loadQuantNetLayers(xnnNetwork& net, std::istream& is, int32_t* precision, bool with_prior) {
  int32_t stored = 0;
  ReadBasicType(is, true, &stored);
  if (precision) *precision = stored;
  ByteBuffer payload(1024);
  if (!payload.ReadFromStream(is)) {
    DERADUDO_LOG_AT("Error", "loadQuantNetLayers", kSource) << "QuantNnet payload is cut short";
    return false;
  }
  // Exactly one layer, the transform read by loadMvnStream, has to be present. A transform stream
  // that added no layer is therefore enough to refuse a QuantNnet network.
  if (net.Size() != 1 || net.Layer(0)->LayerType() != kXnnNormalizationLayer) {
    DERADUDO_LOG_AT("Error", "loadQuantNetLayers", kSource)
        << "Net already have layers, Load Quant NetNnet1 may cause errors! "
        << "Seems like something wrong!\n";
    return false;
  }
  // The payload brings the complete list of layers, so the transform from the separate stream is
  // dropped rather than kept in front of it.
  net.Destroy();
  if (!DeserializeNetwork(net, payload) || !xnnExpectToken(is, true, "</QuantNnet>")) return false;
  if (net.Empty() || with_prior) return true;
  xnnLayerItf* last = net.Layer(net.Size() - 1);
  // Only a final log softmax depends on with_prior; a network ending in another layer type is kept
  // as loaded.
  if (last->LayerType() != kXnnLogSoftmaxLayer) return true;
  // Without priors the network gives probabilities.
  switch (last->MatrixType()) {
    case kXnnMatrixFloat:
      // The new softmax is built from the linear part of the log softmax layer, so its weights are
      // not converted again. The cast holds only while xnnLogSoftmaxLayer derives from
      // XnnLinearLayer with the same weight type, which is why each matrix type has its own case.
      ReplaceLast(net,
                  std::make_unique<XnnSoftmaxLayer<F>>(*static_cast<XnnLinearLayer<F>*>(last)));
      break;
    case kXnnMatrixInt16: {
      using W = xnnFloat16RuntimeMatrix;
      ReplaceLast(net,
                  std::make_unique<XnnSoftmaxLayer<W>>(*static_cast<XnnLinearLayer<W>*>(last)));
      break;
    }
    case kXnnMatrixUint8: {
      using W = xnnFloat8RuntimeMatrix;
      ReplaceLast(net,
                  std::make_unique<XnnSoftmaxLayer<W>>(*static_cast<XnnLinearLayer<W>*>(last)));
      break;
    }
    default: break;
  }
  return true;
}

// A malformed number ends the reading like any other malformed record.
template <class Fn>
bool Guarded(const char* function, Fn&& read) {
  // Layers appended before the exception stay in the network; only the return value tells the
  // caller that it is incomplete.
  try {
    return read();
  } catch (const std::exception& e) {
    DERADUDO_LOG_AT("Error", function, kSource) << "malformed record: " << e.what();
    return false;
  }
}

}  // namespace

bool loadMvnStream(xnnNetwork& net, std::istream& is) {
  return Guarded("loadMvnStream", [&] {
    std::string token;
    if (!xnnReadToken(is, false, &token) || token != "<Nnet>") {
      DERADUDO_LOG_AT("Error", "loadMvnStream", kSource)
          << "only support kaldi nnet1 transform format";
      return false;
    }
    SkipSpace(is);
    // A stream with nothing after the opening token is a success that adds no layer.
    if (is.peek() == std::char_traits<char>::eof()) return true;
    auto layer = std::make_unique<xnnNormalizationLayer>();
    if (!ReadTransform(is, *layer)) return false;
    layer->SetPerBlock(false);
    // The layer joins the network only once its transform has been parsed completely.
    net.Append(std::move(layer));
    return true;
  });
}

bool loadNetStream(xnnNetwork& net, std::istream& is, int32_t* precision, bool with_prior) {
  return Guarded("loadNetStream", [&] {
    // A Kaldi binary stream starts with a zero byte and a B; text files are refused here.
    if (is.get() != 0 || is.get() != 'B') {
      DERADUDO_LOG_AT("Error", "loadNetStream", kSource) << "only support kaldi binary format";
      return false;
    }
    // Tokens before the opening tag are skipped one at a time. The loop ends at either of the two
    // tags or when no further token can be read.
    for (;;) {
      std::string token;
      if (!xnnReadToken(is, true, &token)) {
        DERADUDO_LOG_AT("Error", "loadNetStream", kSource) << "invalid dnn model";
        return false;
      }
      if (token == "<Nnet>") {
        // The value 32 stands for float weights, and loadNnet1Streams tests for it when deciding
        // whether to read the priors.
        if (precision) *precision = 32;
        return loadNetLayers(net, is, with_prior);
      }
      if (token == "<QuantNnet>") return loadQuantNetLayers(net, is, precision, with_prior);
    }
  });
}

bool loadPriorStream(xnnNetwork& net, std::istream& is) {
  return Guarded("loadPriorStream", [&] {
    SkipSpace(is);
    if (is.get() != '[') {
      DERADUDO_LOG_AT("Error", "loadPriorStream", kSource)
          << "only support kaldi nnet1 prior format";
      return false;
    }
    // The bracket is checked first, so a stream in the wrong format fails for any network. After
    // that, a network that does not end in a log softmax layer succeeds without its priors being
    // read.
    if (net.Empty() || net.Layer(net.Size() - 1)->LayerType() != kXnnLogSoftmaxLayer) return true;
    std::vector<double> values;
    if (!ReadBracketedNumbers(is, &values)) {
      DERADUDO_LOG_AT("Error", "ReadPriorText", kSource) << "prior list does not end with ]";
      return false;
    }
    xnnLayerItf* last = net.Layer(net.Size() - 1);
    // There must be one prior per output, since they are stored by output index.
    if (last->OutputDim() != values.size()) {
      DERADUDO_LOG_AT("Error", "ReadPriorText", kSource)
          << values.size() << " priors for " << last->OutputDim() << " outputs";
      return false;
    }
    double sum = 0.0;
    for (double v : values) sum += v;
    // The three instantiations are separate types, so the cast has to follow the matrix type.
    // Their log priors are float whatever the weights are, which lets one reference serve all of
    // them.
    xnnFloatRuntimeMatrix& prior = [&]() -> xnnFloatRuntimeMatrix& {
      switch (last->MatrixType()) {
        case kXnnMatrixInt16:
          return static_cast<xnnLogSoftmaxLayer<xnnFloat16RuntimeMatrix>*>(last)->LogPrior();
        case kXnnMatrixUint8:
          return static_cast<xnnLogSoftmaxLayer<xnnFloat8RuntimeMatrix>*>(last)->LogPrior();
        default: return static_cast<xnnLogSoftmaxLayer<F>*>(last)->LogPrior();
      }
    }();
    prior.Resize(values.size(), 1);
    for (size_t i = 0; i < values.size(); ++i) {
      // The values are divided by their sum before the logarithm, so plain counts work: 30, 50 and
      // 20 become log 0.3, log 0.5 and log 0.2. With a sum below 1 every log prior is set to 0,
      // and subtracting it changes nothing.
      prior.At(i, 0) = sum >= 1.0 ? std::log(static_cast<float>(values[i] * (1.0 / sum))) : 0.0f;
    }
    return true;
  });
}

// The transform must be read before the network, as its layer has to come first. On false the
// network can still hold the layers read so far.
bool loadNnet1Streams(xnnNetwork& net, std::istream& net_is, std::istream& prior_is,
                      std::istream& mvn_is, int32_t* precision, bool with_prior) {
  // The sizes are measured before any reading, because reading moves the positions they are
  // counted from.
  const uint64_t mvn_bytes = xnnStreamBytesLeft(mvn_is);
  const uint64_t net_bytes = xnnStreamBytesLeft(net_is);
  // The sum saturates. An unknown size is UINT64_MAX, and adding 100 to it would wrap round to 99
  // and make the shape check refuse nearly every network.
  const uint64_t budget = net_bytes > UINT64_MAX - mvn_bytes ? UINT64_MAX : net_bytes + mvn_bytes;
  if (!loadMvnStream(net, mvn_is)) return false;
  int32_t local = 0;
  // The precision is needed below even when the caller does not ask for it, so a local variable
  // stands in.
  int32_t* code = precision ? precision : &local;
  // The shapes are checked before the priors are read, so priors are only put into a network whose
  // layers fit together.
  if (!loadNetStream(net, net_is, code, with_prior) ||
      !xnnCheckNetworkShapes(net, budget, "loadNetStream")) {
    return false;
  }
  // A caller without a precision pointer gets the priors whatever the
  // network's precision.
  if (with_prior && (precision == nullptr || *code == 32)) return loadPriorStream(net, prior_is);
  // A caller that passed a precision pointer gets here with a converted network too; the prior
  // stream is then left unread and the stored layers stay as they are.
  return true;
}

}  // namespace deradudo
