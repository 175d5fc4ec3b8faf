#ifndef REDEZUR_COMMON_ENGINE_CORE_AM_XNN_NET_LAYERS_RECURRENT_LAYER_BASE_H
#define REDEZUR_COMMON_ENGINE_CORE_AM_XNN_NET_LAYERS_RECURRENT_LAYER_BASE_H

#include <cstddef>
#include <cstdint>
#include <istream>

#include "common/engine_core/am/xnn_net/layer_base.h"
#include "common/engine_core/am/xnn_net/layers/batch_sized_layer.h"
#include "common/engine_core/am/xnn_net/layers/kaldi_component_io.h"
#include "common/engine_core/am/xnn_net/layers/weight_kind.h"

namespace deradudo {

// m is rows x cols, or empty when either is 0.
template <class M>
bool xnnHasShape(const M& m, uint64_t rows, uint64_t cols) {
  // Sizes come from the file: their product could overflow.
  if (rows == 0 || cols == 0) return m.Rows() == 0 || m.Cols() == 0;
  return m.Rows() == rows && m.Cols() == cols;
}

// What the BLSTM and projected BLSTM layers share: the direction count, the
// cell count, the evaluator's batch sizes, the working buffers (the output
// ring last) with the forward state carried between blocks, the gates' input
// part and the recurrent step, and the nnet1 reading of a direction.
// Gate rows: cell input g, input i, forget f, output o, D each.
template <class W>
class xnnRecurrentLayerBase : public xnnLayerBase<W>, public xnnBatchSizedLayer {
 public:
  using Kind = xnnWeightKind<W>;

  xnnFloatRuntimeMatrix* CreateBuffers(xnnBufferList& buffers) override;
  void ReleaseBuffers(xnnBufferList& buffers) override;
  // Zeroes the carried forward state.
  void ResetState(const xnnBufferList& buffers) override;
  // Every working buffer but the output ring.
  void CopyState(const xnnBufferList& from, xnnBufferList& to) override;
  int32_t MatrixType() const override { return Kind::kMatrixType; }
  void SetBatchSizes(int64_t input_batch_size, int64_t output_batch_size) override {
    input_batch_size_ = input_batch_size;
    output_batch_size_ = output_batch_size;
  }

  bool Bidirectional() const { return bidirectional_; }
  int64_t CellDim() const { return cell_dim_; }
  int64_t InputBatchSize() const { return input_batch_size_; }
  int64_t OutputBatchSize() const { return output_batch_size_; }

 protected:
  xnnRecurrentLayerBase() : xnnLayerBase<W>(false) {}
  // per_block_, the direction count, the cells and the batch sizes of a
  // float layer.
  explicit xnnRecurrentLayerBase(const xnnRecurrentLayerBase<xnnFloatRuntimeMatrix>& source);

  // Buffer count with the output ring, and where the carried forward output
  // and cell state stand.
  virtual size_t BufferCount() const = 0;
  virtual size_t CarriedOutput() const = 0;

  // The input part of the gates: W'x and the bias over the first `frames`
  // columns, the other columns 0.
  static void InputPart(xnnFloatRuntimeMatrix& gates, const W& weights, W& x,
                        const xnnFloatRuntimeMatrix& bias, uint64_t frames);
  // One step of a direction on its gate column t (4D rows, the input part
  // already in): the recurrent term from r (null: none; quantised first in
  // the int16 and uint8 kinds), peepholes on the previous cell (null: none),
  // the clipped cell into cell, its tanh into work, o * tanh(cell) into h.
  void Step(xnnRuntimeColumnMatrix<float>& gates, uint64_t t, const W& recurrent,
            xnnRuntimeColumnMatrix<float>* r, const xnnFloatRuntimeMatrix& peephole,
            const float* c_prev, float* cell, float* work, float* h);
  static constexpr int QuantShift() { return Kind::kMatrixType == kXnnMatrixInt16 ? 3 : 0; }
  // One direction's nnet1 parameters: input and recurrent weights, bias and
  // the peepholes pi, pf and po; the input weights give cell_dim_ when
  // sets_cells.
  void ReadKaldiDirection(std::istream& is, const xnnReaderSite& site, const char* name,
                          xnnFloatRuntimeMatrix& in, xnnFloatRuntimeMatrix& rec,
                          xnnFloatRuntimeMatrix& bias, xnnFloatRuntimeMatrix& peep,
                          bool sets_cells);

  bool bidirectional_ = true;
  int64_t cell_dim_ = 0;
  int64_t input_batch_size_ = 0;
  int64_t output_batch_size_ = 0;
  // Per-call work of the evaluating thread: evaluation changes nothing in
  // the layer, so one network may be evaluated from several threads, and a
  // thread's repeated blocks do not allocate.
  static W& Scratch() {
    thread_local W work;
    return work;
  }
};

extern template class xnnRecurrentLayerBase<xnnFloatRuntimeMatrix>;
extern template class xnnRecurrentLayerBase<xnnFloat16RuntimeMatrix>;
extern template class xnnRecurrentLayerBase<xnnFloat8RuntimeMatrix>;

}  // namespace deradudo

#endif  // REDEZUR_COMMON_ENGINE_CORE_AM_XNN_NET_LAYERS_RECURRENT_LAYER_BASE_H
