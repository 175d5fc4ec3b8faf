/*
 * Holds what the memory layers of the three weight kinds have in common: the filter settings, the
 * evaluation buffers and the reading of Kaldi options. The buffer list has a fixed layout, with
 * the input history in front and the output ring at the back, and the methods here rely on it.
 * TakeRingColumns supplies output columns that are already known, BlockEnd limits a column count
 * to the block, and StepHistory moves the history on.
 */
#include "common/engine_core/am/xnn_net/layers/memory_layer_base.h"

#include <algorithm>
#include <string>

#include "common/engine_core/base/kaldi_io.h"

namespace deradudo {

template <class W>
xnnMemoryLayerBase<W>::xnnMemoryLayerBase(const xnnMemoryLayerBase<xnnFloatRuntimeMatrix>& source,
                                          int int16_shift)
    : xnnLayerBase<W>(source.PerBlock()),
      l_order_(source.LOrder()),
      r_order_(source.ROrder()),
      l_stride_(source.LStride()),
      r_stride_(source.RStride()),
      window_size_(source.WindowSize()),
      window_shift_(source.WindowShift()) {
  // The shift applies to int16 filters alone; the other kinds are given 0 whatever the caller
  // passes.
  const int shift = Kind::kMatrixType == kXnnMatrixInt16 ? int16_shift : 0;
  Kind::Quantize(left_, source.LeftFilter(), shift);
  Kind::Quantize(right_, source.RightFilter(), shift);
  this->lookahead_frames_ = source.LookaheadFrames();
}

template <class W>
xnnFloatRuntimeMatrix* xnnMemoryLayerBase<W>::CreateBuffers(xnnBufferList& buffers) {
  buffers.clear();
  buffers.push_back(std::make_unique<xnnFloatRuntimeMatrix>(this->InputDim(), HistoryLength()));
  buffers.push_back(std::make_unique<xnnFloatRuntimeMatrix>());
  return buffers.back().get();
}

template <class W>
void xnnMemoryLayerBase<W>::ResetState(const xnnBufferList& buffers) {
  // Only the history ring is emptied here; the output ring is left as it is.
  if (!buffers.empty()) buffers.front()->ResetRing();
}

template <class W>
int64_t xnnMemoryLayerBase<W>::BlockEnd(int64_t n) const {
  // With window_shift_ 20 and 5 lookahead frames, a block of 40 gives 25 and one of 18 gives 18; a
  // negative sum gives 0.
  return std::max<int64_t>(0, std::min<int64_t>(window_shift_ + this->lookahead_frames_, n));
}

template <class W>
int64_t xnnMemoryLayerBase<W>::TakeRingColumns(int64_t n, const xnnBufferList& buffers,
                                               xnnFloatRuntimeMatrix& y) const {
  const xnnFloatRuntimeMatrix& out_ring = *buffers.back();
  // With n = 30 and 10 columns in the ring, 10 are copied and 10 is returned, the index of the
  // first column not yet filled.
  const int64_t start = std::min<int64_t>(n, static_cast<int64_t>(out_ring.RingCount()));
  xnnCopyOldestRingColumns(out_ring, static_cast<uint64_t>(start), y);
  return start;
}

template <class W>
void xnnMemoryLayerBase<W>::StepHistory(xnnFloatRuntimeMatrix& history, const float* col,
                                        uint64_t rows) const {
  // Room is made before the push. The test for at least one column keeps an empty ring from being
  // popped when HistoryLength() is 0. A null col appends nothing.
  if (history.RingCount() >= 1 && history.RingCount() >= HistoryLength()) history.PopColumn();
  if (col != nullptr) history.PushColumn(col, rows);
}

template <class W>
void xnnMemoryLayerBase<W>::ReadKaldiOptions(std::istream& is, int64_t* hid_size) {
  auto read_int = [&](int64_t* v) {
    int32_t x = 0;
    ReadBasicType(is, true, &x);
    *v = x;
  };
  float ignored = 0.0f;
  while (Peek(is, true) == '<') {
    std::string token;
    ReadToken(is, true, &token);
    if (token == "<LOrder>") {
      read_int(&l_order_);
    } else if (token == "<ROrder>") {
      read_int(&r_order_);
    } else if (token == "<LStride>") {
      read_int(&l_stride_);
    } else if (token == "<RStride>") {
      read_int(&r_stride_);
    } else if (token == "<HidSize>" && hid_size != nullptr) {
      read_int(hid_size);
    } else if (token == "<MaxNorm>" || token == "<LearnRateCoef>" ||
               token == "<BiasLearnRateCoef>" || token == "<clip_gradient>") {
      ReadBasicType(is, true, &ignored);
    } else {
      // The token has already been consumed, so the caller continues after it. HidSize ends the
      // options too when hid_size is null.
      break;  // any other token ends the options
    }
  }
}

template class xnnMemoryLayerBase<xnnFloatRuntimeMatrix>;
template class xnnMemoryLayerBase<xnnFloat16RuntimeMatrix>;
template class xnnMemoryLayerBase<xnnFloat8RuntimeMatrix>;

}  // namespace deradudo
