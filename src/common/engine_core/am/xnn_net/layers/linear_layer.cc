/*
 * Computes an affine map, with a bias for each weight column, and loads or stores it as a file
 * record, a byte buffer or a Kaldi component. Evaluation prepares the output, copies columns
 * already held in the first buffer's ring, and computes the rest by filling in the bias and adding
 * the product. The rectifier layer shares this pass and the int16 record, told apart by its layer
 * type and record kind. The shape rule that ties bias to weight is tested before evaluation and
 * when int16 records or byte buffers are loaded.
 */
#include "common/engine_core/am/xnn_net/layers/linear_layer.h"

#include <cstdio>
#include <cstring>
#include <string>
#include <type_traits>

#include "common/engine_core/am/xnn_net/layer_type.h"
#include "common/engine_core/am/xnn_net/layers/kaldi_component_io.h"
#include "common/engine_core/base/byte_buffer.h"
#include "common/engine_core/base/engine_log.h"
#include "common/engine_core/base/kaldi_io.h"

namespace deradudo {

namespace {
constexpr const char* kSource = "common/engine_core/am/xnn_net/linear_layer";

template <class W>
void CopyWeight(W& to, const W& from) {
  to = from;
}
}  // namespace

// The fused activation layers are built through this copy, so a new field must be copied here or
// it is lost when fusing.
template <class W>
XnnLinearLayer<W>::XnnLinearLayer(const XnnLinearLayer& other) : xnnLayerBase<W>(other) {
  CopyWeight(weight_, other.weight_);
  bias_.CopyFrom(other.bias_);
}

// Only the weight is quantised, with the shift handed to the weight kind; the bias stays float
// because it is added to a float output.
template <class W>
XnnLinearLayer<W>::XnnLinearLayer(const XnnLinearLayer<xnnFloatRuntimeMatrix>& source, int shift)
    : xnnLayerBase<W>(source.PerBlock()) {
  Kind::Quantize(weight_, source.Weight(), shift);
  bias_.CopyFrom(source.Bias());
}

template <class W>
int32_t XnnLinearLayer<W>::LayerType() const {
  return kXnnLinearLayer;
}

namespace {
constexpr int32_t kLinearFileKind = 1;
}  // namespace

template <class W>
void XnnLinearLayer<W>::WriteFileForm(FILE* fp, int32_t kind, const char* source) {
  if (!xnnFileWriteHead(fp, kind, this->per_block_, source)) return;
  // The order is fixed by ReadFileForm: largest magnitude, scale, weight block, bias block.
  if constexpr (std::is_same<W, xnnFloat16RuntimeMatrix>::value) {
    xnnFileWriteFloat(fp, weight_.MaxAbs());
    xnnFileWriteFloat(fp, weight_.Scale());
    xnnFileWriteBlock(fp, weight_);
    xnnFileWriteBlock(fp, bias_);
  }
}

// Reading starts at the per-block flag, so the caller must already have consumed the "Layer" tag
// and the kind. True only when the whole record was accepted.
template <class W>
bool XnnLinearLayer<W>::ReadFileForm(FILE* fp, const char* source, const FileTail& tail) {
  if (!xnnFileReadable(fp, source)) return false;
  if constexpr (std::is_same<W, xnnFloat16RuntimeMatrix>::value) {
    xnnLayerFileReader in(fp);
    int32_t per_block = 0;
    float q[2] = {0.0f, 0.0f};
    // Fields go into a temporary layer, so a refused record leaves this one unchanged.
    XnnLinearLayer<W> read;
    if (!in.Int32(&per_block) || !in.Float(&q[0]) || !in.Float(&q[1]) || !in.Block(read.weight_) ||
        !in.Block(read.bias_)) {
      xnnLogRefusedRecord(source, false);
      return false;
    }
    // The tail reads further fields from the same reader, and only once the shapes fit, so the
    // output size it receives is consistent.
    const bool fits = read.ShapesFit() && (!tail || tail(in, read.OutputDim()));
    if (!fits) {
      // If the reads all succeeded, the shapes or the tail caused the refusal; otherwise the
      // record was short.
      xnnLogRefusedRecord(source, in.Ok());
      return false;
    }
    this->per_block_ = per_block == 1;
    weight_ = read.weight_;
    // The temporary weight never received these two values, so they are set after the assignment.
    weight_.SetMaxAbs(q[0]);
    weight_.SetScale(q[1]);
    bias_.CopyFrom(read.bias_);
    return true;
  }
  return false;
}

template <class W>
void XnnLinearLayer<W>::WriteLayer(FILE* fp) {
  if constexpr (std::is_same<W, xnnFloat16RuntimeMatrix>::value) {
    WriteFileForm(fp, kLinearFileKind, kSource);
  } else {
    (void)fp;
    redezur::LogMessage("Error", "WriteLayer", kSource, __LINE__).stream() << "unsupport type\n";
  }
}

template <class W>
void XnnLinearLayer<W>::ReadLayer(FILE* fp) {
  if constexpr (std::is_same<W, xnnFloat16RuntimeMatrix>::value) {
    ReadFileForm(fp, kSource);
  } else if constexpr (std::is_same<W, xnnFloatRuntimeMatrix>::value) {
    if (!xnnFileReadable(fp, kSource)) return;
    xnnLayerFileReader in(fp);
    char tag[10] = {};
    // The float record has no head or scales, just two blocks and a closing tag. The tag is 10
    // characters without a terminator, hence memcmp with a length.
    if (!in.Block(weight_) || !in.Block(bias_) || !in.Bytes(tag, 10) ||
        std::memcmp(tag, "TFLayerEnd", 10) != 0) {
      redezur::LogMessage("Error", "ReadLayer", kSource, __LINE__).stream() << "Unmatched Token\n";
    }
  } else {
    (void)fp;
    redezur::LogMessage("Error", "ReadLayer", kSource, __LINE__).stream() << "unsupport type\n";
  }
}

// A 3 x 2 weight needs a 2 x 1 bias. A layer without weight columns fits only if its bias has no
// rows.
template <class W>
bool XnnLinearLayer<W>::ShapesFit() const {
  if (weight_.Cols() == 0) return bias_.Rows() == 0;
  return bias_.Rows() == weight_.Cols() && bias_.Cols() == 1;
}

template <class W>
bool XnnLinearLayer<W>::PrepareOutput(const W& input, xnnFloatRuntimeMatrix& output,
                                      const char* source) {
  // The shape is set before the checks, so a refused input still leaves an output with the
  // expected number of columns.
  xnnEnsureShape(output, OutputDim(), input.Cols());
  return xnnInputRowsFit(source, input.Rows(), InputDim()) && ShapesFit();
}

template <class W>
void XnnLinearLayer<W>::Affine(W& input, xnnRuntimeColumnMatrix<float>& output) {
  // The bias must go in first: GemmAdd adds onto what the output holds, and filling afterwards
  // would wipe out the product.
  xnnFillColumns(output, bias_);
  Kind::GemmAdd(output, weight_, input);
}

template <class W>
void XnnLinearLayer<W>::forwardProp(W& input, xnnFloatRuntimeMatrix& output,
                                    xnnBufferList& buffers) {
  if (!PrepareOutput(input, output, kSource)) return;
  // The first buffer, if there is one, holds output columns from earlier calls. With 5 of them and
  // 8 input columns, 0 to 4 are copied and 5 to 7 computed; with 8 or more, nothing is computed.
  const xnnFloatRuntimeMatrix* ring = buffers.empty() ? nullptr : buffers.front().get();
  uint64_t n = ring ? ring->RingCount() : 0;
  if (n > input.Cols()) n = input.Cols();
  if (n > 0) xnnCopyNewestRingColumns(*ring, n, output);
  if (n == input.Cols()) return;
  // Both views start at column n, so each remaining input column lines up with its output column.
  typename Kind::View x(input);
  x.ColView(n, input.Cols() - n);
  xnnFloatRuntimeMatrixView y(output);
  y.ColView(n, output.Cols() - n);
  Affine(x, y);
  // Only the new columns are rectified; the copied ones are used as stored.
  if (this->LayerType() == kXnnReLULayer) {
    for (uint64_t k = 0; k < y.Cols(); ++k) ReluInPlace(y.Col(k), y.Rows());
  }
}

template <class W>
void XnnLinearLayer<W>::Serialize(ByteBuffer& writer) const {
  xnnLayerItf::Serialize(writer);
  weight_.Serialize(writer);
  bias_.Serialize(writer);
}

template <class W>
bool XnnLinearLayer<W>::Deserialize(ByteBuffer& reader) {
  // Fields are read in the order Serialize writes them, and the first failure ends the reading.
  if (!xnnLayerItf::Deserialize(reader) || !weight_.Deserialize(reader) ||
      !bias_.Deserialize(reader)) {
    return false;
  }
  // Depends on the weight values, so it must follow their reading.
  xnnRestoreColSums(weight_);
  return ShapesFit();
}

template <class W>
void XnnLinearLayer<W>::ReadKaldiLayerNnet1(std::istream& is) {
  const xnnReaderSite site{"ReadKaldiLayerNnet1", kSource};
  if constexpr (!std::is_same<W, xnnFloatRuntimeMatrix>::value) {
    redezur::LogMessage("Error", site.function, kSource, __LINE__).stream() << "unsupport type\n";
    return;
  } else {
    float ignored = 0.0f;
    // The learning rates are optional, but if a token comes first it must be this pair in this
    // order. Their values are read only to move past them.
    if (Peek(is, true) == '<') {
      ExpectToken(is, true, "<LearnRateCoef>");
      ReadBasicType(is, true, &ignored);
      ExpectToken(is, true, "<BiasLearnRateCoef>");
      ReadBasicType(is, true, &ignored);
    }
    while (Peek(is, true) == '<') {
      std::string token;
      ReadToken(is, true, &token);
      // Only these two tokens carry a value here; another one is skipped by itself.
      if (token == "<clip_gradient>" || token == "<MaxNorm>") ReadBasicType(is, true, &ignored);
    }
    // Each stored row becomes a weight column, so the bias length must equal the stored row count.
    xnnReadKaldiMatrix(is, weight_, site, "read matrix error");
    xnnReadKaldiVector(is, bias_, 0, site, "read bias error");
  }
}

template <class W>
void XnnLinearLayer<W>::ReadKaldiNoBiasLayerNnet1(std::istream& is) {
  const xnnReaderSite site{"ReadKaldiNoBiasLayerNnet1", kSource};
  if constexpr (!std::is_same<W, xnnFloatRuntimeMatrix>::value) {
    redezur::LogMessage("Error", site.function, kSource, __LINE__).stream() << "unsupport type\n";
    return;
  } else {
    float ignored = 0.0f;
    while (Peek(is, true) == '<') {
      std::string token;
      ReadToken(is, true, &token);
      // Unlike in ReadKaldiLayerNnet1, the learning rates may come in any order or be absent.
      if (token == "<LearnRateCoef>" || token == "<BiasLearnRateCoef>" || token == "<MaxNorm>" ||
          token == "<clip_gradient>") {
        ReadBasicType(is, true, &ignored);
      }
    }
    xnnReadKaldiMatrix(is, weight_, site, "read matrix error");
    // A zero bias with one row per weight column satisfies ShapesFit, so evaluation needs no
    // special case.
    bias_.Resize(weight_.Cols(), 1);
    bias_.Fill(0.0f);
  }
}

template class XnnLinearLayer<xnnFloatRuntimeMatrix>;
template class XnnLinearLayer<xnnFloat16RuntimeMatrix>;
template class XnnLinearLayer<xnnFloat8RuntimeMatrix>;

}  // namespace deradudo
