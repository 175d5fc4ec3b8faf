/*
 * Copies a matrix and clamps its negative values to zero, and stores or restores the two
 * dimensions, the layer's whole state.
 */
#include "common/engine_core/am/xnn_net/layers/pure_relu_layer.h"

#include <cstring>

#include "common/engine_core/am/xnn_net/layer_body_io.h"
#include "common/engine_core/am/xnn_net/layer_type.h"
#include "common/engine_core/am/xnn_net/matrix_kernels.h"
#include "common/engine_core/base/byte_buffer.h"
#include "common/engine_core/base/engine_log.h"

namespace deradudo {

namespace {
constexpr const char* kSource = "common/engine_core/am/xnn_net/pure_relu";
}  // namespace

void xnnPureReLULayer::WriteLayer(FILE* fp) {
  if (fp == nullptr) {
    redezur::LogMessage("Error", "WriteLayer", kSource, __LINE__).stream() << "NULL Pointer\n";
    return;
  }
  const int32_t fields[3] = {3, static_cast<int32_t>(input_dim_),
                             static_cast<int32_t>(output_dim_)};
  // Writes 5 + 3 * 4 = 17 bytes in native byte order, with the dimensions narrowed to 32 bits.
  std::fwrite("Layer", 1, 5, fp);
  std::fwrite(fields, sizeof(int32_t), 3, fp);
}

// Starts at the two dimensions, so the caller must already have consumed the mark and the first
// integer that WriteLayer puts before them. A short read leaves the old dimensions in place.
void xnnPureReLULayer::ReadLayer(FILE* fp) {
  if (fp == nullptr) return;
  int32_t dims[2] = {0, 0};
  if (std::fread(dims, sizeof(int32_t), 2, fp) != 2) return;
  input_dim_ = dims[0];
  output_dim_ = dims[1];
}

int32_t xnnPureReLULayer::LayerType() const { return kXnnPureReLULayer; }

void xnnPureReLULayer::forwardProp(xnnFloatRuntimeMatrix& input, xnnFloatRuntimeMatrix& output,
                                   xnnBufferList& /*buffers*/) {
  // Input and output may be the same matrix, in which case the copy is skipped.
  if (&output != &input) output.CopyFrom(input);
  for (uint64_t k = 0; k < output.Cols(); ++k) ReluInPlace(output.Col(k), output.Rows());
}

void xnnPureReLULayer::Serialize(ByteBuffer& writer) const {
  xnnFloatLayer::Serialize(writer);
  WriteInt64(writer, input_dim_);
  WriteInt64(writer, output_dim_);
}

// Unequal or negative dimensions are refused, but the members may already hold the values read.
bool xnnPureReLULayer::Deserialize(ByteBuffer& reader) {
  return xnnFloatLayer::Deserialize(reader) && ReadInt64(reader, &input_dim_) &&
         ReadInt64(reader, &output_dim_) && input_dim_ >= 0 && input_dim_ == output_dim_;
}

}  // namespace deradudo
