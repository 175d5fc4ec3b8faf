/*
 * Parses the component list of a Kaldi nnet2 model and turns it into float layers appended to a
 * network. loadNet reads the component count and hands each opening token to ReadComponent, which
 * picks a reader by name; that reader must consume its component through the closing token,
 * because the next read expects a new opening token. Splice and softmax components add no layer,
 * and an activation replaces the affine layer before it, so the network can end up with fewer
 * layers than the file has components. Only after the list is closed does loadNet turn the final
 * affine layer into a log-softmax and look for priors.
 */
#include "common/engine_core/am/xnn_net/nnet2_reader.h"

#include <cmath>
#include <memory>
#include <string>
#include <vector>

#include "common/engine_core/am/xnn_net/layer_type.h"
#include "common/engine_core/am/xnn_net/layers/fused_activation_layers.h"
#include "common/engine_core/am/xnn_net/layers/kaldi_component_io.h"
#include "common/engine_core/am/xnn_net/layers/linear_layer.h"
#include "common/engine_core/am/xnn_net/layers/log_softmax_layer.h"
#include "common/engine_core/am/xnn_net/layers/vector_layers.h"
#include "common/engine_core/base/engine_log.h"
#include "common/engine_core/base/kaldi_io.h"
#include "common/engine_core/base/xnn_token_io.h"

namespace deradudo {
namespace {

// Source labels for log messages about affine parameters and p-norm settings; the other messages
// in this reader use kSource.
constexpr const char* kLinearSource = "common/engine_core/am/xnn_net/linear_layer";
constexpr const char* kPnormSource = "common/engine_core/am/xnn_net/pnorm_layer";

using F = xnnFloatRuntimeMatrix;
constexpr const char* kSource = "common/engine_core/am/xnn_net";

// Gives the network's last layer as a float affine layer, or nullptr when the network is empty or
// ends in something else. Both the layer type and the matrix type must match before the
// static_cast, since the cast itself checks nothing. The network still owns the layer, so the
// pointer must not be used once ReplaceLast has put another in its place.
XnnLinearLayer<F>* LastLinear(xnnNetwork& net) {
  if (net.Empty()) return nullptr;
  xnnLayerItf* last = net.Layer(net.Size() - 1);
  if (last->LayerType() != kXnnLinearLayer || last->MatrixType() != kXnnMatrixFloat) return nullptr;
  return static_cast<XnnLinearLayer<F>*>(last);
}

// Reads tokens until one holds the closing token (binary data read as a
// token may carry it glued to its end).
bool PassOver(std::istream& is, const std::string& close) {
  std::string token;
  while (xnnReadToken(is, true, &token)) {
    // The token that holds the closing name is consumed as well, which leaves the stream ready for
    // the next component's opening token.
    if (token.find(close) != std::string::npos) return true;
  }
  // Reached when no further token can be read, for example in a file cut off inside the component.
  return false;
}

// Linear parameters then "<BiasParams>" and the bias; false when the
// weights and the bias do not fit each other or the stream failed.
bool ReadAffineParams(std::istream& is, XnnLinearLayer<F>& layer) {
  const xnnReaderSite site{"ReadKaldiLayerNnet2", kSource};
  xnnReadKaldiMatrix(is, layer.Weight(), site, "read matrix error");
  if (!xnnExpectToken(is, true, "<BiasParams>")) return false;
  xnnReadKaldiVector(is, layer.Bias(), 0, site, "read bias error");
  // The results of the two reads are not looked at above, so the stream state is tested here
  // together with the shapes. A layer with no outputs is refused too.
  return static_cast<bool>(is) && layer.ShapesFit() && layer.OutputDim() != 0;
}

// Builds the layer on its own and appends it only once the closing token has been found, so a
// malformed affine component leaves the network as it was.
bool ReadAffine(std::istream& is, const std::string& name, const std::string& open,
                xnnNetwork& net) {
  auto layer = std::make_unique<XnnLinearLayer<F>>();
  float ignored = 0.0f;
  // A fixed affine component goes straight to its weights, while the two trainable kinds put a
  // learning rate first, which is read and dropped. loadNet has already taken the opening token;
  // ExpectOneOrTwoTokens accepts the second token alone for that case.
  if (name != "FixedAffineComponent") {
    if (!ExpectOneOrTwoTokens(is, true, open, "<LearningRate>")) return false;
    ReadBasicType(is, true, &ignored);
    if (!xnnExpectToken(is, true, "<LinearParams>")) return false;
  } else if (!ExpectOneOrTwoTokens(is, true, open, "<LinearParams>")) {
    return false;
  }
  if (!ReadAffineParams(is, *layer)) {
    DERADUDO_LOG_AT("Error", "ReadKaldiLayerNnet2", kLinearSource)
        << name << " parameters are malformed";
    return false;
  }
  const std::string close = "</" + name + ">";
  std::string token;
  // The text after the bias depends on the kind: a plain affine component may carry a gradient
  // flag, the preconditioned one has a run of training values, and the fixed one must close at
  // once.
  if (name == "AffineComponent") {
    if (!xnnReadToken(is, true, &token)) return false;
    if (token == "<IsGradient>") {
      bool gradient = false;
      ReadBasicType(is, true, &gradient);
      if (!xnnExpectToken(is, true, close.c_str())) return false;
    } else if (token != close) {
      DERADUDO_LOG_AT("Error", "loadNet", kSource)
          << ": Expected token " << close << ", got " << token;
      return false;
    }
  } else if (name == "AffineComponentPreconditionedOnline") {
    // Ranks, update period and the three floats are training state.
    if (!PassOver(is, close)) return false;
  } else if (!xnnExpectToken(is, true, close.c_str())) {
    return false;
  }
  net.Append(std::move(layer));
  return true;
}

// Checks the component's layout and moves the stream past it. It takes no network because the
// context and dimensions it reads are all discarded.
bool ReadSplice(std::istream& is, const std::string& open) {
  int32_t ignored = 0;
  if (!ExpectOneOrTwoTokens(is, true, open, "<InputDim>")) return false;
  ReadBasicType(is, true, &ignored);
  std::string token;
  if (!xnnReadToken(is, true, &token)) return false;
  // The context comes in one of two forms, a list of integers or a left and right pair; both are
  // followed by the constant dimension.
  if (token == "<Context>") {
    std::vector<int32_t> context;
    ReadIntegerVector(is, true, &context);
  } else if (token == "<LeftContext>") {
    ReadBasicType(is, true, &ignored);
    if (!xnnExpectToken(is, true, "<RightContext>")) return false;
    ReadBasicType(is, true, &ignored);
  } else {
    DERADUDO_LOG_AT("Error", "ReadSpliceComponent", kSource)
        << "Unknown token" << token << ", the model might be corrupted";
    return false;
  }
  if (!xnnExpectToken(is, true, "<ConstComponentDim>")) return false;
  ReadBasicType(is, true, &ignored);
  return xnnExpectToken(is, true, "</SpliceComponent>");
}

bool ReadPnorm(std::istream& is, const std::string& open, xnnNetwork& net) {
  int32_t input_dim = 0;
  int32_t output_dim = 0;
  float p = 0.0f;
  if (!ExpectOneOrTwoTokens(is, true, open, "<InputDim>")) return false;
  ReadBasicType(is, true, &input_dim);
  if (!xnnExpectToken(is, true, "<OutputDim>")) return false;
  ReadBasicType(is, true, &output_dim);
  if (!xnnExpectToken(is, true, "<P>")) return false;
  ReadBasicType(is, true, &p);
  if (!xnnExpectToken(is, true, "</PnormComponent>")) return false;
  // Exact comparison works here because 0, 1 and 2 have exact float representations.
  if (p != 0.0f && p != 1.0f && p != 2.0f) {
    DERADUDO_LOG_AT("Error", "readKaldiLayer", kPnormSource) << "only support p = 0 / 1.0 / 2.0";
    return false;
  }
  // The sign tests come first so that the remainder is never taken with a zero divisor. The input
  // must be a whole multiple of the output: 3000 to 300 passes, while 3000 to 400 leaves 200 over
  // and is refused.
  if (output_dim <= 0 || input_dim <= 0 || input_dim % output_dim != 0) {
    DERADUDO_LOG_AT("Error", "readKaldiLayer", kPnormSource)
        << "vdim and udim mismatch " << input_dim << " vs. " << output_dim;
    return false;
  }
  net.Append(std::make_unique<xnnPnormLayer>(input_dim, output_dim, p));
  return true;
}

// Only the dimension reaches the layer. Stored statistics go into a scratch matrix, simply to get
// the stream to the closing token.
bool ReadNormalize(std::istream& is, const std::string& open, xnnNetwork& net) {
  const xnnReaderSite site{"ReadNormalizeComponent", kSource};
  int32_t dim = 0;
  if (!ExpectOneOrTwoTokens(is, true, open, "<Dim>")) return false;
  ReadBasicType(is, true, &dim);
  std::string token;
  if (!xnnReadToken(is, true, &token)) return false;
  F scratch;
  // Three endings are accepted: a counts vector, a value sum with derivative sum and count, or the
  // closing token with no statistics.
  if (token == "<Counts>") {
    xnnReadKaldiVector(is, scratch, 0, site, "read counts error");
    if (!xnnExpectToken(is, true, "</NormalizeComponent>")) return false;
  } else if (token == "<ValueSum>") {
    xnnReadKaldiVector(is, scratch, 0, site, "read value sum error");
    if (!xnnExpectToken(is, true, "<DerivSum>")) return false;
    xnnReadKaldiVector(is, scratch, 0, site, "read deriv sum error");
    if (!xnnExpectToken(is, true, "<Count>")) return false;
    double count = 0.0;
    ReadBasicType(is, true, &count);
    if (!xnnExpectToken(is, true, "</NormalizeComponent>")) return false;
  } else if (token != "</NormalizeComponent>") {
    DERADUDO_LOG_AT("Error", "ReadNormalizeComponent", kSource) << "Unknown token " << token;
    return false;
  }
  net.Append(std::make_unique<xnnNormLayer>(dim));
  return static_cast<bool>(is);
}

bool ReadComponent(std::istream& is, const std::string& name, const std::string& open,
                   xnnNetwork& net) {
  if (name == "FixedAffineComponent" || name == "AffineComponent" ||
      name == "AffineComponentPreconditionedOnline") {
    return ReadAffine(is, name, open, net);
  }
  if (name == "SigmoidComponent" || name == "RectifiedLinearComponent") {
    // A nonlinearity is not a layer of its own here, so it needs a float affine layer directly
    // before it to merge with.
    XnnLinearLayer<F>* last = LastLinear(net);
    if (!last) {
      DERADUDO_LOG_AT("Error", "loadNet", kSource) << name << " has no affine layer to fuse into";
      return false;
    }
    // The fused layer is fully constructed from *last before ReplaceLast is entered, so the old
    // layer is still alive while it is being read.
    if (name == "SigmoidComponent") {
      net.ReplaceLast(std::make_unique<xnnSigmoidLayer<F>>(*last));
    } else {
      net.ReplaceLast(std::make_unique<xnnReLULayer<F>>(*last));
    }
    return PassOver(is, "</" + name + ">");
  }
  // Nothing is added for a softmax at this point; loadNet remembers the component's name and
  // converts the last affine layer after the list.
  if (name == "SoftmaxComponent") return PassOver(is, "</SoftmaxComponent>");
  if (name == "PnormComponent") return ReadPnorm(is, open, net);
  if (name == "NormalizeComponent") return ReadNormalize(is, open, net);
  if (name == "SpliceComponent") return ReadSplice(is, open);
  DERADUDO_LOG_AT("Error", "loadNet", kSource) << "Unknown token " << name;
  return false;
}

}  // namespace

bool loadNet(xnnNetwork& net, std::istream& is) {
  int32_t count = 0;
  if (!xnnExpectToken(is, true, "<NumComponents>")) return false;
  ReadBasicType(is, true, &count);
  if (!xnnExpectToken(is, true, "<Components>")) return false;
  std::string last_name;
  for (int32_t i = 0; i < count; ++i) {
    std::string open;
    if (!xnnReadToken(is, true, &open)) return false;
    // The length test comes first because front and back need a non-empty string. At least one
    // character must stand between the brackets, so "<>" is refused.
    if (open.size() < 3 || open.front() != '<' || open.back() != '>') {
      DERADUDO_LOG_AT("Error", "loadNet", kSource) << "Unknown token " << open;
      return false;
    }
    // Strips the brackets: "<PnormComponent>" has 16 characters, and the 14 from index 1 form the
    // name.
    last_name = open.substr(1, open.size() - 2);
    if (!ReadComponent(is, last_name, open, net)) return false;
  }
  if (!xnnExpectToken(is, true, "</Components>") || !xnnExpectToken(is, true, "</Nnet>")) {
    return false;
  }
  if (net.Empty()) {
    DERADUDO_LOG_AT("Error", "loadNet", kSource) << "no layers read";
    return false;
  }
  // Since the softmax added no layer, the network's last layer is the one that fed it. Both
  // conditions are needed: the name shows that the list ended in a softmax, the pointer that there
  // is an affine layer to convert.
  XnnLinearLayer<F>* last = LastLinear(net);
  if (last_name != "SoftmaxComponent" || !last) {
    DERADUDO_LOG_AT("Error", "loadNet", kSource)
        << "last layer is not softmax, or penultimate layer is not linear";
    return false;
  }
  auto out = std::make_unique<xnnLogSoftmaxLayer<F>>(*last);
  out->SetUseRealProb(false);
  out->SetSubtractPrior(true);
  // Moving the unique_ptr hands over ownership without moving the layer, so raw still reaches it
  // for the priors below.
  xnnLogSoftmaxLayer<F>* raw = out.get();
  net.ReplaceLast(std::move(out));
  // Priors are optional: a stream that ends right after the closing token is a success and leaves
  // the prior as the layer's constructor set it.
  if (is.peek() == std::char_traits<char>::eof()) return true;
  const xnnReaderSite site{"loadNet", kSource};
  xnnReadKaldiVector(is, raw->LogPrior(), 0, site, "read prior error");
  if (!is || raw->LogPrior().Rows() != raw->OutputDim()) {
    DERADUDO_LOG_AT("Error", "loadNet", kSource) << "prior vector does not fit the outputs";
    return false;
  }
  // Logarithms let a later division by the prior become a subtraction; a prior of 0.25, for
  // example, is stored as about -1.386.
  for (uint64_t r = 0; r < raw->LogPrior().Rows(); ++r) {
    raw->LogPrior().At(r, 0) = std::log(raw->LogPrior().At(r, 0));
  }
  return true;
}

}  // namespace deradudo
