#ifndef REDEZUR_COMMON_ENGINE_CORE_AM_XNN_NET_LAYERS_CFSMN_LAYER_H
#define REDEZUR_COMMON_ENGINE_CORE_AM_XNN_NET_LAYERS_CFSMN_LAYER_H

#include <cstdint>
#include <istream>

#include "common/engine_core/am/xnn_net/layer_base.h"
#include "common/engine_core/am/xnn_net/layers/batch_sized_layer.h"
#include "common/engine_core/am/xnn_net/layers/weight_kind.h"

namespace deradudo {

// Compact feed-forward sequential memory: every frame plus an element-wise
// weighted sum of earlier frames (l_order_ taps l_stride_ apart, tap 0 the
// frame itself) and later ones (r_order_ taps r_stride_ apart). Streams in
// blocks of window_shift_ new frames followed by the look-ahead the later
// layers need; past input frames stay in a history ring (buffer 0).
template <class W>
class xnnCFSMNLayer : public xnnLayerBase<W>, public xnnBatchSizedLayer {
 public:
  using Kind = xnnWeightKind<W>;

  xnnCFSMNLayer() : xnnLayerBase<W>(false) {}
  // Filters quantised from a float layer (int16 shift 3, uint8 shift 0).
  xnnCFSMNLayer(const xnnCFSMNLayer<xnnFloatRuntimeMatrix>& source);  // NOLINT

  void WriteLayer(FILE* fp) override;
  void ReadLayer(FILE* fp) override;
  xnnFloatRuntimeMatrix* CreateBuffers(xnnBufferList& buffers) override;
  void ResetState(const xnnBufferList& buffers) override;
  int32_t HistoryFrames() const override { return static_cast<int32_t>(r_order_ * r_stride_); }
  void forwardProp(W& input, xnnFloatRuntimeMatrix& output, xnnBufferList& buffers) override;
  uint64_t InputDim() const override { return static_cast<uint64_t>(dim_); }
  uint64_t OutputDim() const override { return static_cast<uint64_t>(dim_); }
  int32_t LayerType() const override;
  int32_t MatrixType() const override { return Kind::kMatrixType; }
  void Serialize(ByteBuffer& writer) const override;
  // Refuses a body whose filters do not fit its orders and dimension.
  bool Deserialize(ByteBuffer& reader) override;
  void SetBatchSizes(int64_t input_batch_size, int64_t output_batch_size) override {
    window_size_ = input_batch_size;
    window_shift_ = output_batch_size;
  }

  // Sets the taps; false (nothing changed) when the filters do not fit.
  bool SetTaps(const W& left, const W& right, int64_t l_order, int64_t r_order, int64_t l_stride,
               int64_t r_stride, int64_t dim);
  bool ShapesFit() const;
  // Kaldi nnet1 component body (float layer; the other kinds log and read
  // nothing); the loader then sets the dimension. Throws on a malformed
  // number.
  void ReadKaldiLayerNnet1(std::istream& is);
  void SetDim(int64_t dim) { dim_ = dim; }
  const W& LeftFilter() const { return left_; }
  const W& RightFilter() const { return right_; }
  int64_t LOrder() const { return l_order_; }
  int64_t ROrder() const { return r_order_; }
  int64_t LStride() const { return l_stride_; }
  int64_t RStride() const { return r_stride_; }
  int64_t WindowShift() const { return window_shift_; }
  int64_t WindowSize() const { return window_size_; }

 private:
  uint64_t HistoryLength() const { return static_cast<uint64_t>(l_order_ * l_stride_); }

  W left_;
  W right_;
  int64_t l_order_ = 0;
  int64_t r_order_ = 0;
  int64_t l_stride_ = 0;
  int64_t r_stride_ = 0;
  int64_t dim_ = 0;
  int64_t window_size_ = 20;
  int64_t window_shift_ = 20;
  // Per-call work columns, kept so that repeating blocks do not allocate.
  xnnFloatRuntimeMatrix past_;
  xnnFloatRuntimeMatrix dequantised_;
  xnnFloatRuntimeMatrix sum_;
  W one_;
};

extern template class xnnCFSMNLayer<xnnFloatRuntimeMatrix>;
extern template class xnnCFSMNLayer<xnnFloat16RuntimeMatrix>;
extern template class xnnCFSMNLayer<xnnFloat8RuntimeMatrix>;

}  // namespace deradudo

#endif  // REDEZUR_COMMON_ENGINE_CORE_AM_XNN_NET_LAYERS_CFSMN_LAYER_H
