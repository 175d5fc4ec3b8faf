#ifndef REDEZUR_COMMON_ENGINE_CORE_AM_XNN_NET_XNN_NETWORK_EVALUATOR_H
#define REDEZUR_COMMON_ENGINE_CORE_AM_XNN_NET_XNN_NETWORK_EVALUATOR_H

#include <cstdint>
#include <memory>
#include <vector>

#include "common/engine_core/am/xnn_net/float16_runtime_matrix.h"
#include "common/engine_core/am/xnn_net/float8_runtime_matrix.h"
#include "common/engine_core/am/xnn_net/float_runtime_matrix.h"
#include "common/engine_core/am/xnn_net/layer_base.h"
#include "common/engine_core/am/xnn_net/normalization_layer.h"
#include "common/engine_core/am/xnn_net/xnn_network.h"

namespace deradudo {

// Runs a network over a stream of feature blocks, block of frames by block
// of frames, and hands out per-frame output scores. Layers without
// per_block_ run once per feature block over all its frames; the others run
// per block. Each layer's newest output columns are kept in its output ring
// for the streaming layers above it. Lazy scoring computes the last layer
// only for the output rows asked for.
class xnnNetworkEvaluator {
 public:
  static constexpr float kNoScore = -1e10f;

  // The network is not owned and must outlive the evaluator; block size 0
  // means 8.
  xnnNetworkEvaluator(xnnNetwork* network, uint64_t block_size, uint64_t input_batch_size,
                      uint64_t output_batch_size, float scale);
  ~xnnNetworkEvaluator();
  xnnNetworkEvaluator(const xnnNetworkEvaluator&) = delete;
  xnnNetworkEvaluator& operator=(const xnnNetworkEvaluator&) = delete;

  // Column j of features is frame start_frame + j. Layer states carry on.
  void SetFeatures(int32_t start_frame, const xnnRuntimeColumnMatrix<float>& features);
  // Forgets the features and every layer's state.
  void Reset();
  // The frame's column of the last layer's output (valid until the next
  // block, new features or a reset), or null for a frame outside the
  // features or a layer the evaluator cannot run. norm, when given, takes
  // the place of layer 0.
  const float* logLikelihood(int32_t frame, xnnNormalizationLayer* norm);
  // scale x entry pdf of that column, or kNoScore.
  float pdfLogLikelihood(int32_t frame, int32_t pdf, xnnNormalizationLayer* norm);
  // The same entry without scale, computing only that row of the last layer
  // for the rest of the block.
  float logLikelihood_lazy(int32_t frame, int32_t pdf, xnnNormalizationLayer* norm);
  // Empties the output rings between utterances.
  void EndUtterance();
  void SetBatchSizes(uint64_t input_batch_size, uint64_t output_batch_size);
  void SetActivationBuffForFsmn();

  uint64_t BlockSize() const { return block_size_; }
  int32_t BlockStart() const { return block_start_; }
  size_t NumLayers() const { return network_->Size(); }
  uint64_t NumPdfs() const;
  const xnnFloatRuntimeMatrix& Output(size_t i) const { return *outputs_[i]; }
  const xnnBufferList& Buffers(size_t i) const { return buffers_[i]; }

 private:
  // The layer's three possible input kinds; exactly one is non-null for a
  // layer of a matrix type the evaluator runs.
  struct LayerKinds {
    xnnFloatLayer* as_float = nullptr;
    xnnInt16Layer* as_int16 = nullptr;
    xnnUint8Layer* as_uint8 = nullptr;
  };
  static LayerKinds KindsOf(xnnLayerItf* layer);

  xnnLayerItf* StepLayer(size_t i, xnnNormalizationLayer* norm) const;
  // Whether layer (network layer i, or the sentence normalisation in its
  // place) runs on every block rather than once per feature block.
  bool RunsPerBlock(size_t i, const xnnLayerItf* layer) const;
  // The input columns layer i takes for frame t: its first column in the
  // matrix below and its count.
  void InputWindow(size_t i, xnnLayerItf* layer, int32_t t, uint64_t* first, uint64_t* count) const;
  xnnFloatRuntimeMatrix& InputOf(size_t i) { return i == 0 ? features_ : *outputs_[i - 1]; }
  // One layer on its input, then its output ring; false for a layer of a
  // kind the evaluator cannot run (logged from function).
  bool Step(size_t i, xnnNormalizationLayer* norm, int32_t t, int shift, const char* function);
  void UpdateOutputRing(size_t i);
  bool FrameInFeatures(int32_t t) const;
  bool NeedsNewBlock(int32_t t) const;
  // Frame number of the last output's column 0.
  int32_t LastOutputOrigin() const;

  xnnNetwork* network_;
  xnnFloatRuntimeMatrix features_;
  std::vector<std::unique_ptr<xnnFloatRuntimeMatrix>> outputs_;
  std::vector<xnnBufferList> buffers_;
  std::vector<LayerKinds> kinds_;
  uint64_t block_size_;
  int32_t block_start_ = -1;
  float scale_;
  uint64_t input_batch_size_ = 0;
  uint64_t output_batch_size_ = 0;
  int32_t frame_offset_ = 0;
  xnnFloat16RuntimeMatrix int16_activations_;
  xnnFloat8RuntimeMatrix uint8_activations_;
  // Lazy scoring: the last layer's input columns in output n - 2.
  // Frames after the current one that layer i and the layers above it read.
  std::vector<int64_t> reads_ahead_;
  uint64_t lazy_first_ = 0;
  uint64_t lazy_count_ = 0;
};

}  // namespace deradudo

#endif  // REDEZUR_COMMON_ENGINE_CORE_AM_XNN_NET_XNN_NETWORK_EVALUATOR_H
