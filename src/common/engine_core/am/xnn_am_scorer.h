#ifndef REDEZUR_COMMON_ENGINE_CORE_AM_XNN_AM_SCORER_H
#define REDEZUR_COMMON_ENGINE_CORE_AM_XNN_AM_SCORER_H

#include <cstdint>
#include <memory>

#include "common/engine_core/am/xnn_net/normalization_layer.h"
#include "common/engine_core/am/xnn_net/xnn_network.h"
#include "common/engine_core/am/xnn_net/xnn_network_evaluator.h"
#include "common/engine_core/base/acoustic_model_scorer.h"

namespace deradudo {

struct xnnScorerConfig {
  // Frames per feature block, including the look-ahead of the layers above
  // the first.
  int32_t input_batch_size = 8;
  int32_t output_batch_size = 8;
  // Factor on the scores of GetScore (not on GetFrameScores).
  float scale = 1.0f;
  bool lazy = false;
};

// The acoustic-model scorer over an xnn network: one evaluator, plus an
// optional sentence normalisation that takes the place of layer 0.
class XNNAcousticModelScorer : public AcousticModelScorer {
 public:
  // The network is not owned and must outlive the scorer.
  XNNAcousticModelScorer(xnnScorerConfig config, xnnNetwork* network);
  ~XNNAcousticModelScorer() override;

  uint64_t NumPdfs() const override;
  void SetFeatures(int32_t start_frame, const xnnFloatRuntimeMatrix& features) override;
  float GetScore(int32_t frame, int32_t pdf) override;
  const float* GetFrameScores(int32_t frame) override;
  // The blob holds dim float32 offsets a, then dim factors b; the
  // normalisation computes (x + a) x b and must match layer 0's input.
  int32_t LoadSentenceCmvn(const void* blob, int32_t length) override;
  int32_t UnloadSentenceCmvn() override;
  int32_t Reset() override;
  int32_t EndDecoding() override;
  void EndUtterance() override;

  // The evaluator's block size for a configuration.
  static uint64_t BlockSizeFor(const xnnScorerConfig& config);
  const xnnNetworkEvaluator& Evaluator() const { return *evaluator_; }
  bool HasSentenceCmvn() const { return sentence_cmvn_ != nullptr; }

 private:
  bool lazy_;
  xnnNetwork* network_;
  std::unique_ptr<xnnNetworkEvaluator> evaluator_;
  xnnScorerConfig config_;
  std::unique_ptr<xnnNormalizationLayer> sentence_cmvn_;
};

}  // namespace deradudo

#endif  // REDEZUR_COMMON_ENGINE_CORE_AM_XNN_AM_SCORER_H
