/*
 * Turns feature frames into output scores by running a stack of layers, each reading the matrix
 * the one below it wrote. SetFeatures has to come first; the first frame then asked for also runs
 * the whole-input layers, while later frames reuse the current block or rerun just the per-block
 * layers. Full scoring fills the last output whole; lazy scoring stops below the last layer and
 * fills its rows on request. Both share block_start_, the outputs and the quantised activations,
 * so a block begun lazily holds kNoScore in rows nobody asked for.
 */
#include "common/engine_core/am/xnn_net/xnn_network_evaluator.h"

#include <algorithm>

#include "common/engine_core/am/xnn_net/activation_quantizers.h"
#include "common/engine_core/am/xnn_net/layer_type.h"
#include "common/engine_core/am/xnn_net/layers/batch_sized_layer.h"
#include "common/engine_core/am/xnn_net/matrix_type.h"
#include "common/engine_core/am/xnn_net/runtime_matrix_views.h"
#include "common/engine_core/base/engine_log.h"

namespace deradudo {

namespace {
constexpr const char* kSource = "common/engine_core/am/xnn_net";
constexpr int kFullInt16Shift = 4;
// Lazy scoring uses this for int16 inputs, the last layer's included; a one-layer network goes
// through logLikelihood and so gets kFullInt16Shift.
constexpr int kLazyInt16Shift = 3;
constexpr uint64_t kDefaultBlockSize = 8;

void UnsupportedMatrixType(const char* function) {
  redezur::LogMessage("Error", function, kSource, __LINE__).stream() << "unsupported matrix type";
}
}  // namespace

// A matrix type outside these three, or a cast that fails, leaves all the pointers null, which is
// how Step and lazy scoring recognise a layer they cannot run.
xnnNetworkEvaluator::LayerKinds xnnNetworkEvaluator::KindsOf(xnnLayerItf* layer) {
  LayerKinds kinds;
  switch (layer->MatrixType()) {
    case kXnnMatrixFloat: kinds.as_float = xnnNetwork::AsFloatLayer(layer); break;
    case kXnnMatrixInt16: kinds.as_int16 = xnnNetwork::AsInt16Layer(layer); break;
    case kXnnMatrixUint8: kinds.as_uint8 = xnnNetwork::AsUint8Layer(layer); break;
    default: break;
  }
  return kinds;
}

xnnNetworkEvaluator::xnnNetworkEvaluator(xnnNetwork* network, uint64_t block_size,
                                         uint64_t input_batch_size, uint64_t output_batch_size,
                                         float scale)
    : network_(network),
      block_size_(block_size == 0 ? kDefaultBlockSize : block_size),
      scale_(scale) {
  const size_t n = network_->Size();
  uint64_t widest = 0;
  for (size_t i = 0; i < n; ++i) {
    xnnLayerItf* layer = network_->Layer(i);
    const uint64_t cols = layer->PerBlock() ? block_size_ : input_batch_size;
    outputs_.push_back(std::make_unique<xnnFloatRuntimeMatrix>(layer->OutputDim(), cols));
    widest = std::max({widest, layer->OutputDim(), layer->InputDim()});
    // These raw pointers are looked up once, so the network's layers must not be replaced while
    // the evaluator exists.
    kinds_.push_back(KindsOf(layer));
  }
  // Sized once for the largest layer, so that steady-state quantisation
  // does not allocate.
  const uint64_t frames = std::max(block_size_, input_batch_size);
  int16_activations_.Resize(widest, frames);
  uint8_activations_.Resize(widest, frames);
  uint8_activations_.NewColSums(frames);
  buffers_.resize(n);
  // The buffers have to exist before SetActivationBuffForFsmn below, which reserves room in the
  // last buffer of a layer's list.
  for (size_t i = 0; i < n; ++i) network_->Layer(i)->CreateBuffers(buffers_[i]);
  SetBatchSizes(input_batch_size, output_batch_size);
  SetActivationBuffForFsmn();
}

xnnNetworkEvaluator::~xnnNetworkEvaluator() {
  // Buffers are released through the layer at the same index, so the network must still hold the
  // layers that created them.
  for (size_t i = 0; i < buffers_.size(); ++i) network_->Layer(i)->ReleaseBuffers(buffers_[i]);
}

uint64_t xnnNetworkEvaluator::NumPdfs() const {
  return network_->Empty() ? 0 : network_->Layer(network_->Size() - 1)->OutputDim();
}

void xnnNetworkEvaluator::SetBatchSizes(uint64_t input_batch_size, uint64_t output_batch_size) {
  input_batch_size_ = input_batch_size;
  output_batch_size_ = output_batch_size;
  for (size_t i = 0; i < network_->Size(); ++i) {
    xnnLayerItf* layer = network_->Layer(i);
    if (!IsBatchSizedLayer(layer->LayerType())) continue;
    if (auto* sized = dynamic_cast<xnnBatchSizedLayer*>(layer)) {
      sized->SetBatchSizes(static_cast<int64_t>(input_batch_size),
                           static_cast<int64_t>(output_batch_size));
    }
  }
}

void xnnNetworkEvaluator::SetActivationBuffForFsmn() {
  const size_t n = network_->Size();
  if (n == 0) {
    redezur::LogMessage("Warning", "SetActivationBuffForFsmn", kSource, __LINE__).stream()
        << "layer size illegal";
    return;
  }
  reads_ahead_.assign(n, 0);
  for (size_t j = n; j-- > 0;) {
    // Sums from the top layer down, the layer's own frames included: HistoryFrames of 0, 2 and 3
    // give 5, 5 and 3.
    reads_ahead_[j] = network_->Layer(j)->HistoryFrames() + (j + 1 < n ? reads_ahead_[j + 1] : 0);
  }
  // lookahead leaves out layer j itself, so the same 0, 2 and 3 give 5 for layer 0 and 3 for layer
  // 1. The last layer has nothing above it and is not visited.
  for (size_t j = 0; j + 1 < n; ++j) {
    int64_t lookahead = 0;
    for (size_t k = j + 1; k < n; ++k) lookahead += network_->Layer(k)->HistoryFrames();
    if (lookahead > 0) {
      buffers_[j].back()->Reserve(network_->Layer(j)->OutputDim(),
                                  static_cast<uint64_t>(lookahead));
    }
    network_->Layer(j)->SetLookaheadFrames(lookahead);
  }
}

void xnnNetworkEvaluator::SetFeatures(int32_t start_frame,
                                      const xnnRuntimeColumnMatrix<float>& features) {
  frame_offset_ = start_frame;
  features_.CopyFrom(features);
  // Makes the next request run the whole-input layers too, since their outputs still belong to the
  // previous features.
  block_start_ = -1;
}

void xnnNetworkEvaluator::Reset() {
  frame_offset_ = 0;
  // With no columns FrameInFeatures rejects every frame, so scoring gives null or kNoScore until
  // SetFeatures is called again.
  features_.Resize(0, 0);
  block_start_ = -1;
  for (size_t i = 0; i < buffers_.size(); ++i) network_->Layer(i)->ResetState(buffers_[i]);
}

void xnnNetworkEvaluator::EndUtterance() {
  if (network_->Size() < 2) return;
  // Stops before the last layer, which has no layer above it to read its ring. Unlike Reset, this
  // keeps the features and the current block.
  for (size_t i = 0; i + 1 < network_->Size(); ++i) {
    buffers_[i].back()->ResetRing();
    const int32_t type = network_->Layer(i)->LayerType();
    if (type == kXnnCFSMNLayer || type == kXnnDeepCFSMNLayer) buffers_[i].front()->ResetRing();
  }
}

bool xnnNetworkEvaluator::RunsPerBlock(size_t i, const xnnLayerItf* layer) const {
  if (!layer->PerBlock()) return false;
  // A normalisation standing in for layer 0 is not the network's own layer, and the batch rule
  // below is not applied to it.
  if (layer != network_->Layer(i)) return true;
  // A streaming layer moves its state on by the output batch at every
  // call: with blocks shorter than that batch it would move on more than
  // once per feature block, so it runs once per feature block instead.
  return !(IsBatchSizedLayer(layer->LayerType()) && block_size_ < output_batch_size_);
}

xnnLayerItf* xnnNetworkEvaluator::StepLayer(size_t i, xnnNormalizationLayer* norm) const {
  return i == 0 && norm != nullptr ? norm : network_->Layer(i);
}

void xnnNetworkEvaluator::InputWindow(size_t i, xnnLayerItf* layer, int32_t t, uint64_t* first,
                                      uint64_t* count) const {
  const xnnFloatRuntimeMatrix& in = i == 0 ? features_ : *outputs_[i - 1];
  *first = 0;
  *count = in.Cols();
  // The whole input is taken in two cases: the layer runs once per feature block, or the layer
  // below runs per block, so its output is not indexed from the start of the features.
  if (!RunsPerBlock(i, layer) || (i != 0 && RunsPerBlock(i - 1, network_->Layer(i - 1)))) return;
  // A per-block layer above a whole-input layer takes the block's columns
  // and the frames after them that it and the layers above it read: a
  // memory layer cut off at the block's end would lose its future context.
  const uint64_t offset = static_cast<uint64_t>(static_cast<int64_t>(t) - frame_offset_);
  // With 30 columns from frame 100, t 116, a block of 8 and 5 frames ahead, first is 16 and count
  // is 13. At t 124 only 6 columns remain, so count is 6.
  const int64_t ahead = reads_ahead_.empty() ? 0 : std::max<int64_t>(0, reads_ahead_[i]);
  *first = std::min<uint64_t>(offset, in.Cols());
  *count = std::min<uint64_t>(in.Cols() - *first, block_size_ + static_cast<uint64_t>(ahead));
}

bool xnnNetworkEvaluator::Step(size_t i, xnnNormalizationLayer* norm, int32_t t, int shift,
                               const char* function) {
  xnnLayerItf* layer = StepLayer(i, norm);
  // kinds_[0] describes the network's own layer 0, so a normalisation in its place has to be
  // looked up here.
  const LayerKinds kinds = layer == network_->Layer(i) ? kinds_[i] : KindsOf(layer);
  uint64_t first = 0, count = 0;
  InputWindow(i, layer, t, &first, &count);
  xnnFloatRuntimeMatrixView in(InputOf(i));
  in.ColView(first, count);
  xnnFloatRuntimeMatrix& out = *outputs_[i];
  if (kinds.as_int16) {
    // All int16 layers share this matrix and each step overwrites it, so the layer has to consume
    // it before the next one is quantised.
    QuantizeActivationsInt16(int16_activations_, in, shift);
    kinds.as_int16->forwardProp(int16_activations_, out, buffers_[i]);
  } else if (kinds.as_uint8) {
    QuantizeActivationsUint8(uint8_activations_, in, 0);
    kinds.as_uint8->forwardProp(uint8_activations_, out, buffers_[i]);
  } else if (kinds.as_float) {
    kinds.as_float->forwardProp(in, out, buffers_[i]);
  } else {
    UnsupportedMatrixType(function);
    return false;
  }
  UpdateOutputRing(i);
  return true;
}

void xnnNetworkEvaluator::UpdateOutputRing(size_t i) {
  xnnFloatRuntimeMatrix& ring = *buffers_[i].back();
  const xnnFloatRuntimeMatrix& out = *outputs_[i];
  const uint64_t nc = out.Cols();
  const uint64_t d = output_batch_size_;
  int64_t m = 0;
  if (ring.RingCount() > 0) {
    const int32_t r = static_cast<int32_t>(ring.RingCount());
    const int32_t c = static_cast<int32_t>(nc);
    // With 16 output columns, d of 8 and 5 columns in the ring, m is min(5, 11, 8) = 5: the loops
    // below empty the ring and push columns 11 to 15.
    m = std::min({r, c - r, c - static_cast<int32_t>(d)});
  } else {
    // A block of fewer than d columns wraps to the ring's size, as unsigned.
    m = static_cast<int64_t>(std::min<uint64_t>(nc - d, ring.Cols()));
  }
  for (uint64_t k = 0; k < d && ring.RingCount() > 0; ++k) ring.PopColumn();
  for (int64_t k = 0; k < m; ++k) {
    // m can exceed the column count: with 4 columns, d of 8 and an empty ring of size 5, m is 5
    // and idx runs from -1 to 3, so the first round is skipped.
    const int64_t idx = static_cast<int64_t>(nc) - m + k;
    if (idx >= 0) ring.PushColumn(out.Col(static_cast<uint64_t>(idx)), out.Rows());
  }
}

bool xnnNetworkEvaluator::FrameInFeatures(int32_t t) const {
  const int64_t j = static_cast<int64_t>(t) - frame_offset_;
  return j >= 0 && j < static_cast<int64_t>(features_.Cols());
}

// A block starts at whichever frame asks for it: with a start of 16 and size 8, frames up to 23
// reuse it and 24 begins the next. An earlier frame does not start a new block.
bool xnnNetworkEvaluator::NeedsNewBlock(int32_t t) const {
  return block_start_ == -1 || static_cast<int64_t>(t) >= static_cast<int64_t>(block_start_) +
                                                              static_cast<int64_t>(block_size_);
}

int32_t xnnNetworkEvaluator::LastOutputOrigin() const {
  const size_t last = network_->Size() - 1;
  return RunsPerBlock(last, network_->Layer(last)) ? block_start_ : frame_offset_;
}

const float* xnnNetworkEvaluator::logLikelihood(int32_t t, xnnNormalizationLayer* norm) {
  if (!FrameInFeatures(t) || network_->Empty()) return nullptr;
  if (NeedsNewBlock(t)) {
    const bool first = block_start_ == -1;
    for (size_t i = 0; i < network_->Size(); ++i) {
      if (!first && !RunsPerBlock(i, StepLayer(i, norm))) continue;
      if (!Step(i, norm, t, kFullInt16Shift, "logLikelihood")) return nullptr;
    }
    // Set only after every step has succeeded, so that after a failure the next call tries the
    // block again.
    block_start_ = t;
  }
  const int64_t g = static_cast<int64_t>(t) - LastOutputOrigin();
  const xnnFloatRuntimeMatrix& last = *outputs_.back();
  // A frame before the block computed last (outside the calling order)
  // has no column here.
  if (g < 0 || g >= static_cast<int64_t>(last.Cols())) return nullptr;
  return last.Col(static_cast<uint64_t>(g));
}

float xnnNetworkEvaluator::pdfLogLikelihood(int32_t t, int32_t pdf, xnnNormalizationLayer* norm) {
  // pdf is checked here because logLikelihood returns a bare column pointer that carries no
  // length.
  if (!FrameInFeatures(t) || pdf < 0 || static_cast<uint64_t>(pdf) >= NumPdfs()) return kNoScore;
  const float* col = logLikelihood(t, norm);
  return col ? scale_ * col[pdf] : kNoScore;
}

float xnnNetworkEvaluator::logLikelihood_lazy(int32_t t, int32_t pdf, xnnNormalizationLayer* norm) {
  if (!FrameInFeatures(t) || pdf < 0 || static_cast<uint64_t>(pdf) >= NumPdfs()) return kNoScore;
  const size_t n = network_->Size();
  if (n < 2) {
    // Nothing below the last layer to keep: score the frame in full.
    const float* col = logLikelihood(t, norm);
    return col ? col[pdf] : kNoScore;
  }
  xnnLayerItf* top = network_->Layer(n - 1);
  const LayerKinds& top_kinds = kinds_[n - 1];
  xnnFloatRuntimeMatrix& last = *outputs_.back();
  if (NeedsNewBlock(t)) {
    const bool first = block_start_ == -1;
    for (size_t i = 0; i + 1 < n; ++i) {
      if (!first && !RunsPerBlock(i, StepLayer(i, norm))) continue;
      if (!Step(i, norm, t, kLazyInt16Shift, "logLikelihood_lazy")) return 0.0f;
    }
    // Kept in members because later calls within the block skip this branch but still need the
    // window.
    InputWindow(n - 1, top, t, &lazy_first_, &lazy_count_);
    xnnFloatRuntimeMatrixView in(*outputs_[n - 2]);
    in.ColView(lazy_first_, lazy_count_);
    if (top_kinds.as_int16) {
      // Has to come after the lower layers, whose steps overwrite the shared matrix. It then stays
      // intact for every row asked for until the next block.
      QuantizeActivationsInt16(int16_activations_, in, kLazyInt16Shift);
    } else if (top_kinds.as_uint8) {
      QuantizeActivationsUint8(uint8_activations_, in, 0);
    }
    if (last.Cols() != lazy_count_) last.Resize(last.Rows(), lazy_count_);
    // kNoScore marks an entry as not yet computed. Without the refill, the previous block's scores
    // would be returned for this one.
    last.Fill(kNoScore);
    block_start_ = t;
  }
  const int64_t g = static_cast<int64_t>(t) - LastOutputOrigin();
  if (g < 0 || g >= static_cast<int64_t>(last.Cols())) return kNoScore;
  const uint64_t col = static_cast<uint64_t>(g);
  const uint64_t row = static_cast<uint64_t>(pdf);
  const float v = last.At(row, col);
  if (v != kNoScore) return v;
  // Fills the row to the end of the window: in a window of 8, asking for pdf 42 at column 2
  // computes columns 2 to 7, and the same pdf at the next frame is answered by the test above.
  const uint64_t count = last.Cols() - col;
  // Points straight into last, so what the layer writes here is kept for later calls.
  xnnFloatRuntimeMatrixView out(last);
  out.ColRowView(col, count, row, 1);
  if (top_kinds.as_int16) {
    xnnFloat16RuntimeMatrixView in(int16_activations_);
    in.ColView(col, count);
    top_kinds.as_int16->forwardPropRange(in, out, row, 1);
  } else if (top_kinds.as_uint8) {
    xnnFloat8RuntimeMatrixView in(uint8_activations_);
    in.ColView(col, count);
    top_kinds.as_uint8->forwardPropRange(in, out, row, 1);
  } else if (top_kinds.as_float) {
    xnnFloatRuntimeMatrixView in(*outputs_[n - 2]);
    // Output n - 2 is not cut to the window, so lazy_first_ is added: with lazy_first_ 16 and col
    // 2 this is column 18. The quantised matrices begin at the window and need col alone.
    in.ColView(lazy_first_ + col, count);
    top_kinds.as_float->forwardPropRange(in, out, row, 1);
  } else {
    UnsupportedMatrixType("logLikelihood_lazy");
    return 0.0f;
  }
  return last.At(row, col);
}

}  // namespace deradudo
