#ifndef REDEZUR_COMMON_ENGINE_CORE_AM_XNN_NET_NORMALIZATION_LAYER_H
#define REDEZUR_COMMON_ENGINE_CORE_AM_XNN_NET_NORMALIZATION_LAYER_H

#include <cstdint>
#include <vector>

#include "common/engine_core/am/xnn_net/float_runtime_matrix.h"
#include "common/engine_core/am/xnn_net/layer_base.h"

namespace deradudo {

// Input normalisation: each dimension r of every column becomes
// (x - shift_[r]) / scale_[r]. Filled from a feature transform or a
// sentence normalisation; the splice offsets are kept, not applied.
class xnnNormalizationLayer : public xnnFloatLayer {
 public:
  xnnNormalizationLayer() : xnnFloatLayer(true) {}

  void WriteLayer(FILE* fp) override;
  void ReadLayer(FILE* fp) override;
  void forwardProp(xnnFloatRuntimeMatrix& input, xnnFloatRuntimeMatrix& output,
                   xnnBufferList& buffers) override;
  uint64_t InputDim() const override { return shift_.Rows(); }
  uint64_t OutputDim() const override { return shift_.Rows(); }
  int32_t LayerType() const override;
  void Serialize(ByteBuffer& writer) const override;
  bool Deserialize(ByteBuffer& reader) override;

  // dim x 1 columns.
  xnnFloatRuntimeMatrix& Shift() { return shift_; }
  xnnFloatRuntimeMatrix& Scale() { return scale_; }
  const xnnFloatRuntimeMatrix& Shift() const { return shift_; }
  const xnnFloatRuntimeMatrix& Scale() const { return scale_; }
  std::vector<int32_t>& Splice() { return splice_; }
  const std::vector<int32_t>& Splice() const { return splice_; }

 private:
  xnnFloatRuntimeMatrix shift_;
  xnnFloatRuntimeMatrix scale_;
  std::vector<int32_t> splice_;
};

}  // namespace deradudo

#endif  // REDEZUR_COMMON_ENGINE_CORE_AM_XNN_NET_NORMALIZATION_LAYER_H
