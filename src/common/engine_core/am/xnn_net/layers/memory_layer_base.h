#ifndef REDEZUR_COMMON_ENGINE_CORE_AM_XNN_NET_LAYERS_MEMORY_LAYER_BASE_H
#define REDEZUR_COMMON_ENGINE_CORE_AM_XNN_NET_LAYERS_MEMORY_LAYER_BASE_H

#include <cstdint>
#include <istream>

#include "common/engine_core/am/xnn_net/layer_base.h"
#include "common/engine_core/am/xnn_net/layers/batch_sized_layer.h"
#include "common/engine_core/am/xnn_net/layers/weight_kind.h"

namespace deradudo {

// What the CFSMN and deep CFSMN layers share: the memory taps over earlier
// frames (l_order_ taps l_stride_ apart, tap 0 the frame itself) and later
// ones (r_order_ taps r_stride_ apart), the evaluator's batch sizes, and the
// streaming of blocks of window_shift_ new frames with a history ring
// (buffer 0) of the past columns the taps read.
template <class W>
class xnnMemoryLayerBase : public xnnLayerBase<W>, public xnnBatchSizedLayer {
 public:
  using Kind = xnnWeightKind<W>;

  xnnFloatRuntimeMatrix* CreateBuffers(xnnBufferList& buffers) override;
  void ResetState(const xnnBufferList& buffers) override;
  // 0 for counts that CountsValid() refuses.
  int32_t HistoryFrames() const override {
    return CountsValid() ? static_cast<int32_t>(r_order_ * r_stride_) : 0;
  }
  int32_t MatrixType() const override { return Kind::kMatrixType; }
  void SetBatchSizes(int64_t input_batch_size, int64_t output_batch_size) override {
    window_size_ = input_batch_size;
    window_shift_ = output_batch_size;
  }

  const W& LeftFilter() const { return left_; }
  const W& RightFilter() const { return right_; }
  int64_t LOrder() const { return l_order_; }
  int64_t ROrder() const { return r_order_; }
  int64_t LStride() const { return l_stride_; }
  int64_t RStride() const { return r_stride_; }
  int64_t WindowShift() const { return window_shift_; }
  int64_t WindowSize() const { return window_size_; }

 protected:
  xnnMemoryLayerBase() : xnnLayerBase<W>(false) {}
  // Counts, window, look-ahead and per_block_ of a float layer, its filters
  // quantised (int16 with int16_shift, uint8 with shift 0).
  xnnMemoryLayerBase(const xnnMemoryLayerBase<xnnFloatRuntimeMatrix>& source, int int16_shift);

  // Taps may reach at most this many frames back or ahead: the history
  // ring and the look-ahead are sized from the counts alone, which no data
  // of a model file backs.
  static constexpr int64_t kMaxTapSpan = int64_t{1} << 16;
  static bool SpanFits(int64_t order, int64_t stride) {
    return order >= 0 && stride >= 0 && (order == 0 || stride <= kMaxTapSpan / order);
  }
  bool CountsValid() const {
    return SpanFits(l_order_, l_stride_) && SpanFits(r_order_, r_stride_);
  }
  uint64_t HistoryLength() const {
    return CountsValid() ? static_cast<uint64_t>(l_order_ * l_stride_) : 0;
  }
  // Columns of a block of n input frames that the layer outputs.
  int64_t BlockEnd(int64_t n) const;
  // Copies the output ring's columns, which the block starts with, into y;
  // returns their count (at most n).
  int64_t TakeRingColumns(int64_t n, const xnnBufferList& buffers, xnnFloatRuntimeMatrix& y) const;
  // Calls tap(filter, filter column, from_history, source column) for every
  // tap of column u that has an input: a column of the block's m columns or,
  // before the block, of the h history columns; frames outside both add
  // nothing.
  template <class Tap>
  void ForEachTap(int64_t u, int64_t m, int64_t h, Tap&& tap) const {
    for (int64_t j = 0; j < l_order_; ++j) {
      const int64_t s = u - j * l_stride_;
      if (s >= 0 && s < m) {
        tap(left_, j, false, s);
      } else if (s < 0 && h + s >= 0) {
        tap(left_, j, true, h + s);
      }
    }
    for (int64_t k = 1; k <= r_order_; ++k) {
      const int64_t s = u + k * r_stride_;
      if (s < m) tap(right_, k - 1, false, s);
    }
  }
  // One history step: the oldest column leaves a full ring, then col (when
  // given) enters it.
  void StepHistory(xnnFloatRuntimeMatrix& history, const float* col, uint64_t rows) const;
  // The Kaldi nnet1 options before the filters; <HidSize> goes to hid_size
  // when given. Any other token ends them (it is consumed).
  void ReadKaldiOptions(std::istream& is, int64_t* hid_size);

  W left_;
  W right_;
  int64_t l_order_ = 0;
  int64_t r_order_ = 0;
  int64_t l_stride_ = 0;
  int64_t r_stride_ = 0;
  int64_t window_size_ = 20;
  int64_t window_shift_ = 20;
};

extern template class xnnMemoryLayerBase<xnnFloatRuntimeMatrix>;
extern template class xnnMemoryLayerBase<xnnFloat16RuntimeMatrix>;
extern template class xnnMemoryLayerBase<xnnFloat8RuntimeMatrix>;

}  // namespace deradudo

#endif  // REDEZUR_COMMON_ENGINE_CORE_AM_XNN_NET_LAYERS_MEMORY_LAYER_BASE_H
