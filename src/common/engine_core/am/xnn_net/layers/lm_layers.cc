#include "common/engine_core/am/xnn_net/layers/lm_layers.h"

#include "common/engine_core/am/xnn_net/layer_type.h"
#include "common/engine_core/base/byte_buffer.h"
#include "common/engine_core/base/engine_log.h"

namespace deradudo {

namespace {
constexpr const char* kInput = "common/engine_core/am/xnn_net/lm_recurrent_input_layer";
constexpr const char* kOutput = "common/engine_core/am/xnn_net/lm_affine_exp_output_layer";
void Unsupported(const char* function, const char* source) {
  redezur::LogMessage("Error", function, source, __LINE__).stream() << "unsupported layer type";
}
}  // namespace

void XnnLmRecurrentInputLayer::WriteLayer(FILE*) { Unsupported("WriteLayer", kInput); }
void XnnLmRecurrentInputLayer::ReadLayer(FILE*) { Unsupported("ReadLayer", kInput); }
int32_t XnnLmRecurrentInputLayer::LayerType() const { return kXnnLmRecurrentInputLayer; }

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

bool XnnLmRecurrentInputLayer::Deserialize(ByteBuffer& reader) {
  return xnnFloatLayer::Deserialize(reader) && input_matrix_.Deserialize(reader) &&
         recurrent_matrix_.Deserialize(reader) && initial_state_.Deserialize(reader);
}

void XnnLmAffineExpOutputLayer::WriteLayer(FILE*) { Unsupported("WriteLayer", kOutput); }
void XnnLmAffineExpOutputLayer::ReadLayer(FILE*) { Unsupported("ReadLayer", kOutput); }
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
