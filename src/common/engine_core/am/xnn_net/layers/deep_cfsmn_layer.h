#ifndef REDEZUR_COMMON_ENGINE_CORE_AM_XNN_NET_LAYERS_DEEP_CFSMN_LAYER_H
#define REDEZUR_COMMON_ENGINE_CORE_AM_XNN_NET_LAYERS_DEEP_CFSMN_LAYER_H

#include <cstdint>
#include <istream>

#include "common/engine_core/am/xnn_net/layer_base.h"
#include "common/engine_core/am/xnn_net/layers/batch_sized_layer.h"
#include "common/engine_core/am/xnn_net/layers/weight_kind.h"

namespace deradudo {

// Deep memory block: hidden = ReLU(Wproj'x + b), p = Wlin' hidden, and the
// output is p plus the CFSMN taps over past and future projections plus the
// input itself. The history ring (buffer 0) holds past projections.
template <class W>
class xnnDeepCFSMNLayer : public xnnLayerBase<W>, public xnnBatchSizedLayer {
 public:
  using Kind = xnnWeightKind<W>;

  xnnDeepCFSMNLayer() : xnnLayerBase<W>(false) {}
  // Weights quantised from a float layer (int16 shift 3, uint8 shift 0).
  xnnDeepCFSMNLayer(const xnnDeepCFSMNLayer<xnnFloatRuntimeMatrix>& source);  // NOLINT

  void WriteLayer(FILE* fp) override;
  void ReadLayer(FILE* fp) override;
  xnnFloatRuntimeMatrix* CreateBuffers(xnnBufferList& buffers) override;
  void ResetState(const xnnBufferList& buffers) override;
  int32_t HistoryFrames() const override { return static_cast<int32_t>(r_order_ * r_stride_); }
  void forwardProp(W& input, xnnFloatRuntimeMatrix& output, xnnBufferList& buffers) override;
  uint64_t InputDim() const override { return static_cast<uint64_t>(proj_size_); }
  uint64_t OutputDim() const override { return static_cast<uint64_t>(proj_size_); }
  int32_t LayerType() const override;
  int32_t MatrixType() const override { return Kind::kMatrixType; }
  void Serialize(ByteBuffer& writer) const override;
  bool Deserialize(ByteBuffer& reader) override;
  void SetBatchSizes(int64_t input_batch_size, int64_t output_batch_size) override {
    window_size_ = input_batch_size;
    window_shift_ = output_batch_size;
  }

  struct Parameters {
    const W* left;
    const W* right;
    const W* linearity;
    const xnnFloatRuntimeMatrix* bias;
    const W* project;
    int64_t l_order, r_order, l_stride, r_stride, hid_size, proj_size;
  };
  // False (nothing changed) when the shapes do not fit each other.
  bool Set(const Parameters& p);
  bool ShapesFit() const;
  // Kaldi nnet1 component body (float layer; the other kinds log and read
  // nothing); the loader then sets the dimension. Throws on a malformed
  // number.
  void ReadKaldiLayerNnet1(std::istream& is);
  void SetDim(int64_t dim) { proj_size_ = dim; }
  const W& LeftFilter() const { return left_; }
  const W& RightFilter() const { return right_; }
  const W& Linearity() const { return linearity_; }
  const xnnFloatRuntimeMatrix& Bias() const { return bias_; }
  const W& Project() const { return project_; }
  int64_t LOrder() const { return l_order_; }
  int64_t ROrder() const { return r_order_; }
  int64_t LStride() const { return l_stride_; }
  int64_t RStride() const { return r_stride_; }
  int64_t HidSize() const { return hid_size_; }
  int64_t WindowShift() const { return window_shift_; }
  int64_t WindowSize() const { return window_size_; }

 private:
  uint64_t HistoryLength() const { return static_cast<uint64_t>(l_order_ * l_stride_); }
  void LogBody(const char* function) const;

  W left_;
  W right_;
  W linearity_;
  xnnFloatRuntimeMatrix bias_;
  W project_;
  int64_t l_order_ = 0;
  int64_t r_order_ = 0;
  int64_t l_stride_ = 0;
  int64_t r_stride_ = 0;
  int64_t hid_size_ = 0;
  int64_t proj_size_ = 0;
  int64_t window_size_ = 20;
  int64_t window_shift_ = 20;
  // Per-call work matrices, kept so that repeating blocks do not allocate.
  xnnFloatRuntimeMatrix hidden_;
  xnnFloatRuntimeMatrix proj_;
  xnnFloatRuntimeMatrix past_;
  xnnFloatRuntimeMatrix skip_;
  xnnFloatRuntimeMatrix sums_;
  W hidden_q_;
  W proj_q_;
  W past_q_;
};

extern template class xnnDeepCFSMNLayer<xnnFloatRuntimeMatrix>;
extern template class xnnDeepCFSMNLayer<xnnFloat16RuntimeMatrix>;
extern template class xnnDeepCFSMNLayer<xnnFloat8RuntimeMatrix>;

}  // namespace deradudo

#endif  // REDEZUR_COMMON_ENGINE_CORE_AM_XNN_NET_LAYERS_DEEP_CFSMN_LAYER_H
