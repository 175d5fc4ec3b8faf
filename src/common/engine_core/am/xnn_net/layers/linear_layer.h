#ifndef REDEZUR_COMMON_ENGINE_CORE_AM_XNN_NET_LAYERS_LINEAR_LAYER_H
#define REDEZUR_COMMON_ENGINE_CORE_AM_XNN_NET_LAYERS_LINEAR_LAYER_H

#include <cstdint>
#include <functional>
#include <istream>

#include "common/engine_core/am/xnn_net/layer_base.h"
#include "common/engine_core/am/xnn_net/layers/layer_file_io.h"
#include "common/engine_core/am/xnn_net/layers/weight_kind.h"

namespace deradudo {

// The affine layer: y = W'x + b for every input column. W has InputDim rows
// and OutputDim columns (column o holds unit o's weights) and is float,
// int16 or uint8; the input is of W's kind (quantised by the evaluator), the
// bias and the output are float. Columns the evaluator kept in the output
// ring from the previous block are reused instead of recomputed.
template <class W>
class XnnLinearLayer : public xnnLayerBase<W> {
 public:
  using Kind = xnnWeightKind<W>;

  XnnLinearLayer() : xnnLayerBase<W>(true) {}
  // Copy of a layer of the same kind (fusing an activation into it).
  XnnLinearLayer(const XnnLinearLayer& other);
  // Weights quantised from a float layer by the activation quantiser with
  // the given shift; the bias is copied.
  XnnLinearLayer(const XnnLinearLayer<xnnFloatRuntimeMatrix>& source, int shift);

  void WriteLayer(FILE* fp) override;
  void ReadLayer(FILE* fp) override;
  void forwardProp(W& input, xnnFloatRuntimeMatrix& output, xnnBufferList& buffers) override;
  uint64_t InputDim() const override { return weight_.Rows(); }
  uint64_t OutputDim() const override { return weight_.Cols(); }
  int32_t LayerType() const override;
  int32_t MatrixType() const override { return Kind::kMatrixType; }
  void Serialize(ByteBuffer& writer) const override;
  // Refuses a body whose bias does not have one value per output unit.
  bool Deserialize(ByteBuffer& reader) override;

  // Kaldi nnet1 affine and linear component bodies (float layer; the other
  // kinds log and read nothing). Throws on a malformed number.
  void ReadKaldiLayerNnet1(std::istream& is);
  void ReadKaldiNoBiasLayerNnet1(std::istream& is);

  W& Weight() { return weight_; }
  const W& Weight() const { return weight_; }
  xnnFloatRuntimeMatrix& Bias() { return bias_; }
  const xnnFloatRuntimeMatrix& Bias() const { return bias_; }
  // The bias has OutputDim rows and one column (or the layer is empty).
  bool ShapesFit() const override;

 protected:
  // Resizes output to OutputDim x the input's columns; false (logged) when
  // the input does not have InputDim rows.
  bool PrepareOutput(const W& input, xnnFloatRuntimeMatrix& output, const char* source);
  // The int16 file form: "Layer", the kind, per_block_, the weight's
  // max-abs and scale, the codes and the bias; ReadFileForm starts after the
  // kind. A derived form's fields follow: tail reads them (given the
  // record's OutputDim) and is false when they are short or do not fit.
  // Nothing changes unless the whole record was read and fits; null files,
  // short and misfit records are logged and false.
  using FileTail = std::function<bool(xnnLayerFileReader& in, uint64_t output_dim)>;
  void WriteFileForm(FILE* fp, int32_t kind, const char* source);
  bool ReadFileForm(FILE* fp, const char* source, const FileTail& tail = nullptr);
  // Bias then W'x into every column of output (already sized).
  void Affine(W& input, xnnRuntimeColumnMatrix<float>& output);

  W weight_;
  xnnFloatRuntimeMatrix bias_;
};

extern template class XnnLinearLayer<xnnFloatRuntimeMatrix>;
extern template class XnnLinearLayer<xnnFloat16RuntimeMatrix>;
extern template class XnnLinearLayer<xnnFloat8RuntimeMatrix>;

}  // namespace deradudo

#endif  // REDEZUR_COMMON_ENGINE_CORE_AM_XNN_NET_LAYERS_LINEAR_LAYER_H
