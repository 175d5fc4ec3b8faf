#ifndef REDEZUR_COMMON_ENGINE_CORE_AM_XNN_NET_LAYERS_DEEP_CFSMN_LAYER_H
#define REDEZUR_COMMON_ENGINE_CORE_AM_XNN_NET_LAYERS_DEEP_CFSMN_LAYER_H

#include <cstdint>
#include <istream>

#include "common/engine_core/am/xnn_net/layers/memory_layer_base.h"

namespace deradudo {

// Deep memory block: hidden = ReLU(Wproj'x + b), p = Wlin' hidden, and the
// output is p plus the memory taps over past and future projections plus
// the input itself. The history ring holds past projections.
template <class W>
class xnnDeepCFSMNLayer : public xnnMemoryLayerBase<W> {
 public:
  using Kind = xnnWeightKind<W>;

  xnnDeepCFSMNLayer() = default;
  // Weights quantised from a float layer (int16 shift 3, uint8 shift 0).
  xnnDeepCFSMNLayer(const xnnDeepCFSMNLayer<xnnFloatRuntimeMatrix>& source);  // NOLINT

  void WriteLayer(FILE* fp) override;
  void ReadLayer(FILE* fp) override;
  void forwardProp(W& input, xnnFloatRuntimeMatrix& output, xnnBufferList& buffers) override;
  uint64_t InputDim() const override { return static_cast<uint64_t>(proj_size_); }
  uint64_t OutputDim() const override { return static_cast<uint64_t>(proj_size_); }
  int32_t LayerType() const override;
  void Serialize(ByteBuffer& writer) const override;
  bool Deserialize(ByteBuffer& reader) override;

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
  bool ShapesFit() const override;
  // Kaldi nnet1 component body (float layer; the other kinds log and read
  // nothing); the loader then sets the dimension. Throws on a malformed
  // number.
  void ReadKaldiLayerNnet1(std::istream& is);
  void SetDim(int64_t dim) { proj_size_ = dim; }
  const W& Linearity() const { return linearity_; }
  const xnnFloatRuntimeMatrix& Bias() const { return bias_; }
  const W& Project() const { return project_; }
  int64_t HidSize() const { return hid_size_; }

 private:
  void LogBody(const char* function) const;

  W linearity_;
  xnnFloatRuntimeMatrix bias_;
  W project_;
  int64_t hid_size_ = 0;
  int64_t proj_size_ = 0;
  // Per-call work of the evaluating thread: evaluation changes nothing in
  // the layer, so one network may be evaluated from several threads, and a
  // thread's repeated blocks do not allocate.
  static xnnFloatRuntimeMatrix& HiddenWork() {
    thread_local xnnFloatRuntimeMatrix work;
    return work;
  }
  static xnnFloatRuntimeMatrix& ProjWork() {
    thread_local xnnFloatRuntimeMatrix work;
    return work;
  }
  static xnnFloatRuntimeMatrix& PastWork() {
    thread_local xnnFloatRuntimeMatrix work;
    return work;
  }
  static xnnFloatRuntimeMatrix& SkipWork() {
    thread_local xnnFloatRuntimeMatrix work;
    return work;
  }
  static xnnFloatRuntimeMatrix& SumsWork() {
    thread_local xnnFloatRuntimeMatrix work;
    return work;
  }
  static W& HiddenQuantWork() {
    thread_local W work;
    return work;
  }
  static W& ProjQuantWork() {
    thread_local W work;
    return work;
  }
  static W& PastQuantWork() {
    thread_local W work;
    return work;
  }
};

extern template class xnnDeepCFSMNLayer<xnnFloatRuntimeMatrix>;
extern template class xnnDeepCFSMNLayer<xnnFloat16RuntimeMatrix>;
extern template class xnnDeepCFSMNLayer<xnnFloat8RuntimeMatrix>;

}  // namespace deradudo

#endif  // REDEZUR_COMMON_ENGINE_CORE_AM_XNN_NET_LAYERS_DEEP_CFSMN_LAYER_H
