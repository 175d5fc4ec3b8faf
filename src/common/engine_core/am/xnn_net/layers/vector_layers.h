#ifndef REDEZUR_COMMON_ENGINE_CORE_AM_XNN_NET_LAYERS_VECTOR_LAYERS_H
#define REDEZUR_COMMON_ENGINE_CORE_AM_XNN_NET_LAYERS_VECTOR_LAYERS_H

#include <cstdint>
#include <istream>

#include "common/engine_core/am/xnn_net/layer_base.h"

namespace deradudo {

// Float layers that change each column element by element with one vector:
// the rescale layer multiplies, the add-shift layer adds.
class xnnRescaleLayer : public xnnFloatLayer {
 public:
  xnnRescaleLayer() : xnnFloatLayer(true) {}
  void WriteLayer(FILE* fp) override;
  void ReadLayer(FILE* fp) override;
  void forwardProp(xnnFloatRuntimeMatrix& input, xnnFloatRuntimeMatrix& output,
                   xnnBufferList& buffers) override;
  uint64_t InputDim() const override { return scale_data_.Rows(); }
  uint64_t OutputDim() const override { return scale_data_.Rows(); }
  int32_t LayerType() const override;
  void Serialize(ByteBuffer& writer) const override;
  // Refuses a body whose vector is not one column.
  bool Deserialize(ByteBuffer& reader) override;
  xnnFloatRuntimeMatrix& ScaleData() { return scale_data_; }
  // Kaldi nnet1 component body; throws on a malformed number.
  void readKaldiLayerNnet1(std::istream& is);

 private:
  xnnFloatRuntimeMatrix scale_data_;
};

class xnnAddShiftLayer : public xnnFloatLayer {
 public:
  xnnAddShiftLayer() : xnnFloatLayer(true) {}
  void WriteLayer(FILE* fp) override;
  void ReadLayer(FILE* fp) override;
  void forwardProp(xnnFloatRuntimeMatrix& input, xnnFloatRuntimeMatrix& output,
                   xnnBufferList& buffers) override;
  uint64_t InputDim() const override { return shift_.Rows(); }
  uint64_t OutputDim() const override { return shift_.Rows(); }
  int32_t LayerType() const override;
  void Serialize(ByteBuffer& writer) const override;
  bool Deserialize(ByteBuffer& reader) override;
  xnnFloatRuntimeMatrix& Shift() { return shift_; }
  void readKaldiLayerNnet1(std::istream& is);

 private:
  xnnFloatRuntimeMatrix shift_;
};

// The 2-norm of each group of group_size consecutive elements.
class xnnPnormLayer : public xnnFloatLayer {
 public:
  xnnPnormLayer() : xnnFloatLayer(true) {}
  xnnPnormLayer(int64_t input_dim, int64_t output_dim, float p);
  void WriteLayer(FILE* fp) override;
  void ReadLayer(FILE* fp) override;
  void forwardProp(xnnFloatRuntimeMatrix& input, xnnFloatRuntimeMatrix& output,
                   xnnBufferList& buffers) override;
  uint64_t InputDim() const override { return static_cast<uint64_t>(input_dim_); }
  uint64_t OutputDim() const override { return static_cast<uint64_t>(output_dim_); }
  int32_t LayerType() const override;
  // No per_block_ byte in this body.
  void Serialize(ByteBuffer& writer) const override;
  bool Deserialize(ByteBuffer& reader) override;

 private:
  int64_t input_dim_ = 0;
  int64_t output_dim_ = 0;
  int64_t group_size_ = 0;
  float p_ = 2.0f;
};

// Each column divided by its root mean square, floored at 2^-66.
class xnnNormLayer : public xnnFloatLayer {
 public:
  static constexpr float kNormFloor = 0x1p-66f;

  xnnNormLayer() : xnnFloatLayer(true) {}
  explicit xnnNormLayer(int64_t dim) : xnnFloatLayer(true), dim_(dim) {}
  void WriteLayer(FILE* fp) override;
  void ReadLayer(FILE* fp) override;
  void forwardProp(xnnFloatRuntimeMatrix& input, xnnFloatRuntimeMatrix& output,
                   xnnBufferList& buffers) override;
  uint64_t InputDim() const override { return static_cast<uint64_t>(dim_); }
  uint64_t OutputDim() const override { return static_cast<uint64_t>(dim_); }
  int32_t LayerType() const override;
  // No per_block_ byte: the dimension as int32, then the last norms.
  void Serialize(ByteBuffer& writer) const override;
  bool Deserialize(ByteBuffer& reader) override;
  const xnnFloatRuntimeMatrix& Norms() const { return norms_; }

 private:
  int64_t dim_ = 0;
  xnnFloatRuntimeMatrix norms_;
  float norm_floor_ = kNormFloor;
};

}  // namespace deradudo

#endif  // REDEZUR_COMMON_ENGINE_CORE_AM_XNN_NET_LAYERS_VECTOR_LAYERS_H
