#ifndef REDEZUR_COMMON_ENGINE_CORE_AM_XNN_NET_LAYERS_CONVOLUTION_LAYERS_H
#define REDEZUR_COMMON_ENGINE_CORE_AM_XNN_NET_LAYERS_CONVOLUTION_LAYERS_H

#include <cstdint>
#include <istream>
#include <vector>

#include "common/engine_core/am/xnn_net/layer_base.h"
#include "common/engine_core/am/xnn_net/layers/weight_kind.h"

namespace deradudo {

// Frame-wise convolution along the feature axis: each input column is a
// stack of patch_stride_-long blocks; the same window is cut out of every
// block, the pieces form one patch per position, and every filter is applied
// to every position. Takes float input whatever its weight kind (the patches
// are quantised inside).
template <class W>
class xnnConvolutionalLayer : public xnnFloatLayer {
 public:
  using Kind = xnnWeightKind<W>;

  xnnConvolutionalLayer() : xnnFloatLayer(true) {}
  // Weights quantised from a float layer with shift 0.
  xnnConvolutionalLayer(const xnnConvolutionalLayer<xnnFloatRuntimeMatrix>& source);  // NOLINT

  void WriteLayer(FILE* fp) override;
  void ReadLayer(FILE* fp) override;
  void forwardProp(xnnFloatRuntimeMatrix& input, xnnFloatRuntimeMatrix& output,
                   xnnBufferList& buffers) override;
  uint64_t InputDim() const override { return static_cast<uint64_t>(input_dim_); }
  uint64_t OutputDim() const override { return static_cast<uint64_t>(output_dim_); }
  int32_t LayerType() const override;
  void Serialize(ByteBuffer& writer) const override;
  bool Deserialize(ByteBuffer& reader) override;

  struct Geometry {
    int64_t input_dim, output_dim, patch_dim, patch_step, patch_stride;
  };
  // False (nothing changed) when the geometry and the weights disagree.
  bool Set(const W& weights, const xnnFloatRuntimeMatrix& bias, const Geometry& g);
  // Every check of the layer's contract; a layer failing one is refused.
  bool ShapesFit() const override;
  // Kaldi nnet1 component body (float layer; the other kinds log and read
  // nothing); the loader then sets the two dimensions. Throws on a
  // malformed number.
  void readKaldiLayerNnet1(std::istream& is);
  void SetDims(int64_t input_dim, int64_t output_dim) {
    input_dim_ = input_dim;
    output_dim_ = output_dim;
  }
  const W& Weights() const { return weights_; }
  const xnnFloatRuntimeMatrix& Bias() const { return bias_; }
  Geometry GetGeometry() const {
    return {input_dim_, output_dim_, patch_dim_, patch_step_, patch_stride_};
  }

 private:
  W weights_;
  xnnFloatRuntimeMatrix bias_;
  int64_t input_dim_ = 0;
  int64_t output_dim_ = 0;
  int64_t patch_dim_ = 0;
  int64_t patch_step_ = 0;
  int64_t patch_stride_ = 0;
  // Per-call work of the evaluating thread: evaluation changes nothing in
  // the layer, so one network may be evaluated from several threads, and a
  // thread's repeated blocks do not allocate.
  static xnnFloatRuntimeMatrix& PatchesWork() {
    thread_local xnnFloatRuntimeMatrix work;
    return work;
  }
  static xnnFloatRuntimeMatrix& ResponsesWork() {
    thread_local xnnFloatRuntimeMatrix work;
    return work;
  }
  static W& PatchesQuantWork() {
    thread_local W work;
    return work;
  }
};

// Sequence encoder: each kernel is convolved over the whole (zero-padded)
// input sequence, its maximum over time plus its bias goes through tanh;
// one output value per kernel in a single column.
class xnnMultiConvolutional1DLayer : public xnnFloatLayer {
 public:
  xnnMultiConvolutional1DLayer() : xnnFloatLayer(true) {}
  void WriteLayer(FILE* fp) override;
  void ReadLayer(FILE* fp) override;
  void forwardProp(xnnFloatRuntimeMatrix& input, xnnFloatRuntimeMatrix& output,
                   xnnBufferList& buffers) override;
  uint64_t InputDim() const override;
  uint64_t OutputDim() const override;
  int32_t LayerType() const override;
  // per_block_ and the group count only: the kernels are not stored.
  void Serialize(ByteBuffer& writer) const override;
  bool Deserialize(ByteBuffer& reader) override;

  // A group of kernels of one width (const_size rows x width columns, taps
  // in reverse order) and one bias per kernel. False on a misfit: kernels
  // of different shapes, another row count than the other groups', or a
  // bias of another length.
  bool AddGroup(std::vector<xnnFloatRuntimeMatrix*> kernels, const xnnFloatRuntimeMatrix& bias);
  // Kaldi nnet1 "MultiConvolution1d" body; throws on a malformed number. A
  // group the layer cannot hold is logged and left out.
  void readKaldiLayerNnet1(std::istream& is);

 private:
  int32_t batch_count_ = 0;
  std::vector<std::vector<std::unique_ptr<xnnFloatRuntimeMatrix>>> groups_;
  std::vector<std::unique_ptr<xnnFloatRuntimeMatrix>> biases_;
  // Per-call work of the evaluating thread: evaluation changes nothing in
  // the layer, so one network may be evaluated from several threads, and a
  // thread's repeated blocks do not allocate.
  static xnnFloatRuntimeMatrix& PaddedWork() {
    thread_local xnnFloatRuntimeMatrix work;
    return work;
  }
  static xnnFloatRuntimeMatrix& ConvWork() {
    thread_local xnnFloatRuntimeMatrix work;
    return work;
  }
};

// Max pooling over blocks of the feature axis.
class xnnMaxpoolingLayer : public xnnFloatLayer {
 public:
  xnnMaxpoolingLayer() : xnnFloatLayer(true) {}
  xnnMaxpoolingLayer(int64_t input_dim, int64_t output_dim, int64_t pool_size, int64_t pool_step,
                     int64_t pool_stride);
  void WriteLayer(FILE* fp) override;
  void ReadLayer(FILE* fp) override;
  void forwardProp(xnnFloatRuntimeMatrix& input, xnnFloatRuntimeMatrix& output,
                   xnnBufferList& buffers) override;
  uint64_t InputDim() const override { return static_cast<uint64_t>(input_dim_); }
  uint64_t OutputDim() const override { return static_cast<uint64_t>(output_dim_); }
  int32_t LayerType() const override;
  void Serialize(ByteBuffer& writer) const override;
  // Refuses pools outside the input or the output.
  bool Deserialize(ByteBuffer& reader) override;
  bool ShapesFit() const override;
  // Kaldi nnet1 component body: an absent option leaves its field 0.
  void readKaldiLayerNnet1(std::istream& is);
  void SetDims(int64_t input_dim, int64_t output_dim) {
    input_dim_ = input_dim;
    output_dim_ = output_dim;
  }

 private:
  int64_t input_dim_ = 0;
  int64_t output_dim_ = 0;
  int64_t pool_size_ = 0;
  int64_t pool_step_ = 0;
  int64_t pool_stride_ = 0;
};

// D = left zero columns, S, right zero columns; D must be sized for it.
void Padding(xnnRuntimeColumnMatrix<float>& d, const xnnRuntimeColumnMatrix<float>& s, int64_t left,
             int64_t right);
// V[i] = sum over j of K[:, j] . S[:, i + j]; V has S.cols - K.cols + 1 rows.
void Convolution1d(xnnRuntimeColumnMatrix<float>& v, const xnnRuntimeColumnMatrix<float>& s,
                   const xnnRuntimeColumnMatrix<float>& k);

extern template class xnnConvolutionalLayer<xnnFloatRuntimeMatrix>;
extern template class xnnConvolutionalLayer<xnnFloat16RuntimeMatrix>;
extern template class xnnConvolutionalLayer<xnnFloat8RuntimeMatrix>;

}  // namespace deradudo

#endif  // REDEZUR_COMMON_ENGINE_CORE_AM_XNN_NET_LAYERS_CONVOLUTION_LAYERS_H
