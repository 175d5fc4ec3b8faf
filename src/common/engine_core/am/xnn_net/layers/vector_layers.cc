/*
 * Runs four float layers column by column: two combine every column with a stored vector, one
 * reduces groups of rows to their 2-norms, and one divides each column by its root mean square.
 * The rescale and add-shift layers share ApplyVector for the arithmetic and ReadScaleVector for
 * the Kaldi text, and differ only in the operation passed in. Layer state travels through
 * Serialize and Deserialize, which must handle fields in the same order, while the FILE-based pair
 * merely logs an error. A refused input is logged and forwardProp returns normally, so callers get
 * no status back.
 */
#include "common/engine_core/am/xnn_net/layers/vector_layers.h"

#include <algorithm>
#include <cmath>

#include "common/engine_core/am/xnn_net/layer_body_io.h"
#include "common/engine_core/am/xnn_net/layer_type.h"
#include "common/engine_core/am/xnn_net/layers/kaldi_component_io.h"
#include "common/engine_core/am/xnn_net/layers/weight_kind.h"
#include "common/engine_core/base/byte_buffer.h"
#include "common/engine_core/base/engine_log.h"
#include "common/engine_core/base/kaldi_io.h"

namespace deradudo {

namespace {
void VectorUnsupported(const char* function, const char* source) {
  redezur::LogMessage("Error", function, source, __LINE__).stream() << "unsupported layer type";
}
constexpr const char* kRescale = "common/engine_core/am/xnn_net/rescale_layer";
constexpr const char* kAddShift = "common/engine_core/am/xnn_net/add_shift_layer";
constexpr const char* kPnorm = "common/engine_core/am/xnn_net/pnorm_layer";
constexpr const char* kNorm = "common/engine_core/am/xnn_net/norm_layer";

// Y = copy of X, then op(vector[j], Y[j][t]) over the rows both have; an
// input taller than the vector is refused (logged) with Y left a copy.
template <class Op>
void ApplyVector(const xnnFloatRuntimeMatrix& v, xnnFloatRuntimeMatrix& x, xnnFloatRuntimeMatrix& y,
                 const char* source, Op op) {
  // The copy comes before the row check, which is why a refused input still leaves Y equal to X.
  // When both names refer to one matrix the operation runs in place.
  if (&y != &x) y.CopyFrom(x);
  if (x.Cols() == 0) return;
  // The check demands equal row counts, so a shorter input is refused as well; this equality is
  // what keeps vec[r] inside the vector in the loop below.
  if (!xnnInputRowsFit(source, x.Rows(), v.Rows())) return;
  const float* vec = v.Col(0);
  for (uint64_t k = 0; k < y.Cols(); ++k) {
    float* col = y.Col(k);
    for (uint64_t r = 0; r < y.Rows(); ++r) col[r] = op(vec[r], col[r]);
  }
}
void ReadScaleVector(std::istream& is, xnnFloatRuntimeMatrix& v, const char* source) {
  // The learning-rate coefficient is optional. It is read only to move the stream on to the
  // vector, and its value is dropped.
  if (Peek(is, true) == '<') {
    float ignored = 0.0f;
    ExpectToken(is, true, "<LearnRateCoef>");
    ReadBasicType(is, true, &ignored);
  }
  v.Resize(0, 0);
  xnnReadKaldiVector(is, v, 0, {"readKaldiLayerNnet1", source}, "read scale_data_ error");
}
}  // namespace

void xnnRescaleLayer::readKaldiLayerNnet1(std::istream& is) {
  ReadScaleVector(is, scale_data_, kRescale);
}
void xnnAddShiftLayer::readKaldiLayerNnet1(std::istream& is) {
  ReadScaleVector(is, shift_, kAddShift);
}

void xnnRescaleLayer::WriteLayer(FILE*) { VectorUnsupported("WriteLayer", kRescale); }
void xnnRescaleLayer::ReadLayer(FILE*) { VectorUnsupported("ReadLayer", kRescale); }
int32_t xnnRescaleLayer::LayerType() const { return kXnnRescaleLayer; }
void xnnRescaleLayer::forwardProp(xnnFloatRuntimeMatrix& input, xnnFloatRuntimeMatrix& output,
                                  xnnBufferList&) {
  ApplyVector(scale_data_, input, output, kRescale, [](float s, float v) { return s * v; });
}
void xnnRescaleLayer::Serialize(ByteBuffer& writer) const {
  xnnFloatLayer::Serialize(writer);
  scale_data_.Serialize(writer);
}
bool xnnRescaleLayer::Deserialize(ByteBuffer& reader) {
  // The base body must be read before the vector, as Serialize wrote it, and the chain stops at
  // the first failure. An empty vector passes the column test; two or more columns do not, since
  // ApplyVector reads column 0 alone.
  return xnnFloatLayer::Deserialize(reader) && scale_data_.Deserialize(reader) &&
         scale_data_.Cols() <= 1;
}

void xnnAddShiftLayer::WriteLayer(FILE*) { VectorUnsupported("WriteLayer", kAddShift); }
void xnnAddShiftLayer::ReadLayer(FILE*) { VectorUnsupported("ReadLayer", kAddShift); }
int32_t xnnAddShiftLayer::LayerType() const { return kXnnAddShiftLayer; }
void xnnAddShiftLayer::forwardProp(xnnFloatRuntimeMatrix& input, xnnFloatRuntimeMatrix& output,
                                   xnnBufferList&) {
  ApplyVector(shift_, input, output, kAddShift, [](float s, float v) { return s + v; });
}
void xnnAddShiftLayer::Serialize(ByteBuffer& writer) const {
  xnnFloatLayer::Serialize(writer);
  shift_.Serialize(writer);
}
bool xnnAddShiftLayer::Deserialize(ByteBuffer& reader) {
  return xnnFloatLayer::Deserialize(reader) && shift_.Deserialize(reader) && shift_.Cols() <= 1;
}

// The group size is the whole quotient, or 0 when output_dim is not positive, which avoids
// dividing by zero. With 10 inputs and 3 outputs it is 3, and row 9 belongs to no group.
xnnPnormLayer::xnnPnormLayer(int64_t input_dim, int64_t output_dim, float p)
    : xnnFloatLayer(true),
      input_dim_(input_dim),
      output_dim_(output_dim),
      group_size_(output_dim > 0 ? input_dim / output_dim : 0),
      p_(p) {}
void xnnPnormLayer::WriteLayer(FILE*) { VectorUnsupported("WriteLayer", kPnorm); }
void xnnPnormLayer::ReadLayer(FILE*) { VectorUnsupported("ReadLayer", kPnorm); }
int32_t xnnPnormLayer::LayerType() const { return kXnnPnormLayer; }
// Output is shaped before the checks, so a refused call leaves it with the right dimensions but
// without computed norms. It has to be a separate matrix from input when the row counts differ,
// because the resize happens before input is read.
void xnnPnormLayer::forwardProp(xnnFloatRuntimeMatrix& input, xnnFloatRuntimeMatrix& output,
                                xnnBufferList&) {
  xnnEnsureShape(output, OutputDim(), input.Cols());
  // Only the 2-norm is implemented; 2.0f is exact in binary, so comparing floats directly is
  // reliable here.
  if (p_ != 2.0f) {
    redezur::LogMessage("Error", "forwardProp", kPnorm, __LINE__).stream() << "not implemented yet";
    return;
  }
  // The groups must lie within the input's rows.
  if (group_size_ < 0 || input.Rows() < OutputDim() * static_cast<uint64_t>(group_size_)) {
    // Called only for its log message; the result is not needed because the method returns either
    // way.
    xnnInputRowsFit(kPnorm, input.Rows(), OutputDim() * static_cast<uint64_t>(group_size_));
    return;
  }
  for (uint64_t t = 0; t < input.Cols(); ++t) {
    const float* x = input.Col(t);
    float* y = output.Col(t);
    for (uint64_t j = 0; j < OutputDim(); ++j) {
      // A group holding 3 and 4 accumulates 9, then 25, and yields 5. A group size of 0 skips the
      // inner loop and gives 0.
      float s = 0.0f;
      for (int64_t k = 0; k < group_size_; ++k) {
        const float v = x[j * static_cast<uint64_t>(group_size_) + static_cast<uint64_t>(k)];
        s = std::fma(v, v, s);
      }
      y[j] = std::sqrt(s);
    }
  }
}
void xnnPnormLayer::Serialize(ByteBuffer& writer) const {
  WriteInt64(writer, input_dim_);
  WriteInt64(writer, output_dim_);
  WriteInt64(writer, group_size_);
  WriteFloat32(writer, p_);
}
bool xnnPnormLayer::Deserialize(ByteBuffer& reader) {
  // The group size is restored from the body, not recomputed from the two dimensions.
  return ReadInt64(reader, &input_dim_) && ReadInt64(reader, &output_dim_) &&
         ReadInt64(reader, &group_size_) && ReadFloat32(reader, &p_);
}

void xnnNormLayer::WriteLayer(FILE*) { VectorUnsupported("WriteLayer", kNorm); }
void xnnNormLayer::ReadLayer(FILE*) { VectorUnsupported("ReadLayer", kNorm); }
int32_t xnnNormLayer::LayerType() const { return kXnnNormLayer; }
// Works in two passes: all norms are taken from input first, then output is scaled, so input and
// output may be the same matrix. The norms stay in norms_ until the next call and are what Norms
// and Serialize expose.
void xnnNormLayer::forwardProp(xnnFloatRuntimeMatrix& input, xnnFloatRuntimeMatrix& output,
                               xnnBufferList&) {
  xnnEnsureShape(norms_, input.Cols(), 1);
  const uint64_t n = input.Rows();
  const float inv_n = n ? 1.0f / static_cast<float>(n) : 0.0f;
  for (uint64_t t = 0; t < input.Cols(); ++t) {
    const float* x = input.Col(t);
    float s = 0.0f;
    for (uint64_t j = 0; j < n; ++j) s = std::fma(x[j], x[j], s);
    // The floor applies to the mean square, before the root, so a norm is at least 2^-33 and the
    // later division never meets zero. A column of 3 and 4 has mean square 12.5 and norm about
    // 3.54, giving about 0.85 and 1.13.
    norms_.At(t, 0) = std::sqrt(std::fmax(s * inv_n, norm_floor_));
  }
  if (&output != &input) output.CopyFrom(input);
  for (uint64_t t = 0; t < output.Cols(); ++t) {
    const float f = 1.0f / norms_.At(t, 0);
    float* y = output.Col(t);
    for (uint64_t j = 0; j < output.Rows(); ++j) y[j] *= f;
  }
}
void xnnNormLayer::Serialize(ByteBuffer& writer) const {
  WriteInt32(writer, static_cast<int32_t>(dim_));
  norms_.Serialize(writer);
}
bool xnnNormLayer::Deserialize(ByteBuffer& reader) {
  // The dimension goes through a local so that dim_ changes only once both reads have succeeded.
  int32_t dim = 0;
  if (!ReadInt32(reader, &dim) || !norms_.Deserialize(reader)) return false;
  dim_ = dim;
  return true;
}

}  // namespace deradudo
