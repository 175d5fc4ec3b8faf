#ifndef REDEZUR_COMMON_ENGINE_CORE_AM_XNN_NET_LAYERS_CFSMN_LAYER_H
#define REDEZUR_COMMON_ENGINE_CORE_AM_XNN_NET_LAYERS_CFSMN_LAYER_H

#include <cstdint>
#include <istream>

#include "common/engine_core/am/xnn_net/layers/memory_layer_base.h"

namespace deradudo {

// Compact feed-forward sequential memory: every frame plus an element-wise
// weighted sum of earlier and later frames (the taps of the memory base).
// Streams in blocks of window_shift_ new frames followed by the look-ahead
// the later layers need; past input frames stay in the history ring.
template <class W>
class xnnCFSMNLayer : public xnnMemoryLayerBase<W> {
 public:
  using Kind = xnnWeightKind<W>;

  xnnCFSMNLayer() = default;
  // Filters quantised from a float layer (int16 shift 3, uint8 shift 0).
  xnnCFSMNLayer(const xnnCFSMNLayer<xnnFloatRuntimeMatrix>& source);  // NOLINT

  void WriteLayer(FILE* fp) override;
  void ReadLayer(FILE* fp) override;
  void forwardProp(W& input, xnnFloatRuntimeMatrix& output, xnnBufferList& buffers) override;
  uint64_t InputDim() const override { return static_cast<uint64_t>(dim_); }
  uint64_t OutputDim() const override { return static_cast<uint64_t>(dim_); }
  int32_t LayerType() const override;
  void Serialize(ByteBuffer& writer) const override;
  // Refuses a body whose filters do not fit its orders and dimension.
  bool Deserialize(ByteBuffer& reader) override;

  // Sets the taps; false (nothing changed) when the filters do not fit.
  bool SetTaps(const W& left, const W& right, int64_t l_order, int64_t r_order, int64_t l_stride,
               int64_t r_stride, int64_t dim);
  bool ShapesFit() const override;
  // Kaldi nnet1 component body (float layer; the other kinds log and read
  // nothing); the loader then sets the dimension. Throws on a malformed
  // number.
  void ReadKaldiLayerNnet1(std::istream& is);
  void SetDim(int64_t dim) { dim_ = dim; }

 private:
  int64_t dim_ = 0;
  // Per-call work of the evaluating thread: evaluation changes nothing in
  // the layer, so one network may be evaluated from several threads, and a
  // thread's repeated blocks do not allocate.
  static xnnFloatRuntimeMatrix& PastWork() {
    thread_local xnnFloatRuntimeMatrix work;
    return work;
  }
  static xnnFloatRuntimeMatrix& DequantisedWork() {
    thread_local xnnFloatRuntimeMatrix work;
    return work;
  }
  static xnnFloatRuntimeMatrix& SumWork() {
    thread_local xnnFloatRuntimeMatrix work;
    return work;
  }
  static W& OneWork() {
    thread_local W work;
    return work;
  }
};

extern template class xnnCFSMNLayer<xnnFloatRuntimeMatrix>;
extern template class xnnCFSMNLayer<xnnFloat16RuntimeMatrix>;
extern template class xnnCFSMNLayer<xnnFloat8RuntimeMatrix>;

}  // namespace deradudo

#endif  // REDEZUR_COMMON_ENGINE_CORE_AM_XNN_NET_LAYERS_CFSMN_LAYER_H
