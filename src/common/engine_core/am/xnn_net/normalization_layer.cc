/*
 * Shifts and scales each column of a float matrix, dimension by dimension, and carries the
 * parameters through a byte buffer. forwardProp works in place on the output after copying the
 * input there. Serialize and Deserialize must keep the same order: base layer, shift, scale,
 * splice. The FILE-based calls only log an error and leave the file alone.
 */
#include "common/engine_core/am/xnn_net/normalization_layer.h"

#include <algorithm>

#include "common/engine_core/am/xnn_net/layer_body_io.h"
#include "common/engine_core/am/xnn_net/layer_type.h"
#include "common/engine_core/base/byte_buffer.h"
#include "runtime/log/log_message.h"

namespace deradudo {

namespace {
constexpr const char* kSource = "common/engine_core/am/xnn_net/normalization_layer";
}  // namespace

void xnnNormalizationLayer::WriteLayer(FILE* /*fp*/) {
  redezur::LogMessage("Error", "WriteLayer", kSource, __LINE__).stream()
      << "unsupported layer type";
}

void xnnNormalizationLayer::ReadLayer(FILE* /*fp*/) {
  redezur::LogMessage("Error", "ReadLayer", kSource, __LINE__).stream() << "unsupported layer type";
}

int32_t xnnNormalizationLayer::LayerType() const { return kXnnNormalizationLayer; }

void xnnNormalizationLayer::forwardProp(xnnFloatRuntimeMatrix& input, xnnFloatRuntimeMatrix& output,
                                        xnnBufferList& /*buffers*/) {
  // Passing one matrix as both input and output is allowed; the copy is then skipped and the input
  // is overwritten.
  if (&output != &input) output.CopyFrom(input);
  // Rows beyond dim stay as copied; an input with fewer rows than dim is
  // normalised as far as it goes (the scorer checks the dimension).
  const uint64_t dim = std::min<uint64_t>({shift_.Rows(), scale_.Rows(), output.Rows()});
  const float* shift = shift_.Col(0);
  const float* scale = scale_.Col(0);
  for (uint64_t k = 0; k < output.Cols(); ++k) {
    float* col = output.Col(k);
    // The scale is a divisor, not a factor: with x = 5, shift 1 and scale 2 the result is 2.
    for (uint64_t r = 0; r < dim; ++r) col[r] = (col[r] - shift[r]) / scale[r];
  }
}

void xnnNormalizationLayer::Serialize(ByteBuffer& writer) const {
  xnnFloatLayer::Serialize(writer);
  shift_.Serialize(writer);
  scale_.Serialize(writer);
  WriteInt32Vector(writer, splice_);
}

// The chain stops at the first part that fails, so the parts read before it have already been
// replaced when this returns false.
bool xnnNormalizationLayer::Deserialize(ByteBuffer& reader) {
  return xnnFloatLayer::Deserialize(reader) && shift_.Deserialize(reader) &&
         scale_.Deserialize(reader) && ReadInt32Vector(reader, &splice_);
}

}  // namespace deradudo
