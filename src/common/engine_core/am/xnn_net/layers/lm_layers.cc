/*
 * Loads and stores two float layers of a recurrent network and sets up the recurrent state they
 * start from. Bodies arrive either from a Kaldi nnet1 stream, options first and then the matrices
 * and a vector, or from a ByteBuffer, which is also the one form they are written to. The FILE
 * methods and forwardProp just log an error. The running state lives in the caller's buffer list
 * and not in the layer, so CreateBuffers has to run before ResetState can put the initial state
 * there.
 */
#include "common/engine_core/am/xnn_net/layers/lm_layers.h"

#include <string>

#include "common/engine_core/am/xnn_net/layer_type.h"
#include "common/engine_core/am/xnn_net/layers/kaldi_component_io.h"
#include "common/engine_core/base/byte_buffer.h"
#include "common/engine_core/base/engine_log.h"
#include "common/engine_core/base/kaldi_io.h"

namespace deradudo {

namespace {
constexpr const char* kInput = "common/engine_core/am/xnn_net/lm_recurrent_input_layer";
constexpr const char* kOutput = "common/engine_core/am/xnn_net/lm_affine_exp_output_layer";
void LmUnsupported(const char* function, const char* source) {
  redezur::LogMessage("Error", function, source, __LINE__).stream() << "unsupported layer type";
}
// Options: the listed tokens take a float, "<Activation>" an int32; values
// are not kept.
void SkipOptions(std::istream& is, std::initializer_list<const char*> float_tokens) {
  // The list must name every float option the body can hold: a token that is neither there nor the
  // Activation token is consumed without its value. The loop ends at the first character that does
  // not open a token, and that character is left for the matrix reader.
  while (Peek(is, true) == '<') {
    std::string token;
    ReadToken(is, true, &token);
    if (token == "<Activation>") {
      int32_t ignored = 0;
      ReadBasicType(is, true, &ignored);
      continue;
    }
    for (const char* t : float_tokens) {
      if (token == t) {
        float ignored = 0.0f;
        ReadBasicType(is, true, &ignored);
        break;
      }
    }
  }
}
}  // namespace

void XnnLmRecurrentInputLayer::ReadKaldiLayerNnet1(std::istream& is) {
  const xnnReaderSite site{"ReadKaldiLayerNnet1", kInput};
  SkipOptions(is, {"<MaxNorm>", "<ClipGradient>", "<LearnRateCoef>"});
  // The stream holds the input matrix, the recurrent matrix and the initial state in this order.
  // InputDim is the rows of the first and OutputDim the columns of the second, so the orientation
  // the reader leaves them in decides the layer's dimensions.
  xnnReadKaldiMatrixAsStored(is, input_matrix_, site, "read matrix error");
  xnnReadKaldiMatrixAsStored(is, recurrent_matrix_, site, "read matrix error");
  initial_state_.Resize(0, 0);
  xnnReadKaldiVector(is, initial_state_, 0, site, "read bias error");
}

void XnnLmAffineExpOutputLayer::ReadKaldiLayerNnet1(std::istream& is) {
  const xnnReaderSite site{"ReadKaldiLayerNnet1", kOutput};
  SkipOptions(
      is, {"<VrNorm>", "<MaxNorm>", "<ClipGradient>", "<LearnRateCoef>", "<BiasLearnRateCoef>"});
  xnnReadKaldiMatrix(is, weight_, site, "read matrix error");
  bias_.Resize(0, 0);
  xnnReadKaldiVector(is, bias_, 0, site, "read bias error");
}

void XnnLmRecurrentInputLayer::WriteLayer(FILE*) { LmUnsupported("WriteLayer", kInput); }
void XnnLmRecurrentInputLayer::ReadLayer(FILE*) { LmUnsupported("ReadLayer", kInput); }
int32_t XnnLmRecurrentInputLayer::LayerType() const { return kXnnLmRecurrentInputLayer; }

// The list owns the state matrix, so the returned pointer is good only until the list is cleared.
// The matrix starts empty and takes its shape from the initial state in ResetState.
xnnFloatRuntimeMatrix* XnnLmRecurrentInputLayer::CreateBuffers(xnnBufferList& buffers) {
  buffers.clear();
  buffers.push_back(std::make_unique<xnnFloatRuntimeMatrix>());
  return buffers.front().get();
}

void XnnLmRecurrentInputLayer::ReleaseBuffers(xnnBufferList& buffers) { buffers.clear(); }

void XnnLmRecurrentInputLayer::ResetState(const xnnBufferList& buffers) {
  if (buffers.empty()) return;
  buffers.front()->CopyFrom(initial_state_);
}

void XnnLmRecurrentInputLayer::forwardProp(xnnFloatRuntimeMatrix&, xnnFloatRuntimeMatrix&,
                                           xnnBufferList&) {
  redezur::LogMessage("Error", "forwardProp", kInput, __LINE__).stream()
      << "rnnlm input layer not support normal forward prop";
}

void XnnLmRecurrentInputLayer::Serialize(ByteBuffer& writer) const {
  xnnFloatLayer::Serialize(writer);
  input_matrix_.Serialize(writer);
  recurrent_matrix_.Serialize(writer);
  initial_state_.Serialize(writer);
}

// Fields are read in the order Serialize writes them and the chain stops at the first failure, so
// a false result can leave a mix of new and old fields.
bool XnnLmRecurrentInputLayer::Deserialize(ByteBuffer& reader) {
  return xnnFloatLayer::Deserialize(reader) && input_matrix_.Deserialize(reader) &&
         recurrent_matrix_.Deserialize(reader) && initial_state_.Deserialize(reader);
}

void XnnLmAffineExpOutputLayer::WriteLayer(FILE*) { LmUnsupported("WriteLayer", kOutput); }
void XnnLmAffineExpOutputLayer::ReadLayer(FILE*) { LmUnsupported("ReadLayer", kOutput); }
int32_t XnnLmAffineExpOutputLayer::LayerType() const { return kXnnLmAffineExpOutputLayer; }

void XnnLmAffineExpOutputLayer::forwardProp(xnnFloatRuntimeMatrix&, xnnFloatRuntimeMatrix&,
                                            xnnBufferList&) {
  redezur::LogMessage("Error", "forwardProp", kOutput, __LINE__).stream()
      << "rnnlm output layer not support normal forward prop";
}

void XnnLmAffineExpOutputLayer::Serialize(ByteBuffer& writer) const {
  xnnFloatLayer::Serialize(writer);
  weight_.Serialize(writer);
  bias_.Serialize(writer);
}

bool XnnLmAffineExpOutputLayer::Deserialize(ByteBuffer& reader) {
  return xnnFloatLayer::Deserialize(reader) && weight_.Deserialize(reader) &&
         bias_.Deserialize(reader);
}

}  // namespace deradudo
