/*
 * Turns features into acoustic scores through one network evaluator, lazily or by block as the
 * configuration says. Features go in through SetFeatures before scores are asked for, and each
 * scoring call passes along the current sentence normalisation, or null when none is loaded.
 */
#include "common/engine_core/am/xnn_am_scorer.h"

#include <cstring>

#include "common/engine_core/base/engine_log.h"

namespace deradudo {

namespace {
constexpr const char* kSource = "common/engine_core/am/xnn_am_scorer";
constexpr uint64_t kLazyBlockSize = 8;
}  // namespace

// Equal batch sizes win even in lazy mode. With input 16 and output 4 the block is 8 when lazy and
// 4 otherwise; negative sizes count as 0.
uint64_t XNNAcousticModelScorer::BlockSizeFor(const xnnScorerConfig& config) {
  if (config.input_batch_size == config.output_batch_size) {
    return static_cast<uint64_t>(config.input_batch_size < 0 ? 0 : config.input_batch_size);
  }
  if (config.lazy) return kLazyBlockSize;
  return static_cast<uint64_t>(config.output_batch_size < 0 ? 0 : config.output_batch_size);
}

XNNAcousticModelScorer::XNNAcousticModelScorer(xnnScorerConfig config, xnnNetwork* network)
    : lazy_(config.lazy), network_(network), config_(config) {
  // Clamped before the cast, as a negative int32 would become a huge unsigned size.
  const auto in = static_cast<uint64_t>(config.input_batch_size < 0 ? 0 : config.input_batch_size);
  const auto out =
      static_cast<uint64_t>(config.output_batch_size < 0 ? 0 : config.output_batch_size);
  evaluator_ =
      std::make_unique<xnnNetworkEvaluator>(network, BlockSizeFor(config), in, out, config.scale);
}

XNNAcousticModelScorer::~XNNAcousticModelScorer() = default;

uint64_t XNNAcousticModelScorer::NumPdfs() const { return evaluator_->NumPdfs(); }

void XNNAcousticModelScorer::SetFeatures(int32_t start_frame,
                                         const xnnFloatRuntimeMatrix& features) {
  evaluator_->SetFeatures(start_frame, features);
}

float XNNAcousticModelScorer::GetScore(int32_t frame, int32_t pdf) {
  if (lazy_) return evaluator_->logLikelihood_lazy(frame, pdf, sentence_cmvn_.get());
  return evaluator_->pdfLogLikelihood(frame, pdf, sentence_cmvn_.get());
}

const float* XNNAcousticModelScorer::GetFrameScores(int32_t frame) {
  return evaluator_->logLikelihood(frame, sentence_cmvn_.get());
}

int32_t XNNAcousticModelScorer::LoadSentenceCmvn(const void* blob, int32_t length) {
  if (blob == nullptr || length <= 0) {
    redezur::LogMessage("Warning", "LoadSentenceCmvn", kSource, __LINE__).stream()
        << "load sentence mvn failed";
    return 0;
  }
  // The old normalisation goes before the new one is checked: a blob of the wrong dimension leaves
  // none loaded, while a null or empty blob, refused above, keeps the old.
  sentence_cmvn_.reset();
  // Two float32 values per dimension: 320 bytes give 40, and a remainder below 8 bytes is ignored.
  const uint64_t dim = static_cast<uint64_t>(length) / 8;
  auto layer = std::make_unique<xnnNormalizationLayer>();
  layer->SetPerBlock(false);
  layer->Shift().Resize(dim, 1);
  layer->Scale().Resize(dim, 1);
  const auto* bytes = static_cast<const unsigned char*>(blob);
  for (uint64_t i = 0; i < dim; ++i) {
    float a = 0.0f, b = 0.0f;
    std::memcpy(&a, bytes + 4 * i, sizeof(float));
    std::memcpy(&b, bytes + 4 * (dim + i), sizeof(float));
    // With a = -2 and b = 0.5 the layer holds shift 2 and scale 2.
    layer->Shift().At(i, 0) = -a;
    layer->Scale().At(i, 0) = 1.0f / b;
  }
  // Emptiness is tested first, since Layer(0) needs a layer to exist.
  if (network_->Empty() || dim != network_->Layer(0)->InputDim()) {
    redezur::LogMessage("Warning", "LoadSentenceCmvn", kSource, __LINE__).stream()
        << "Dim of input cmvn Error !!!";
    return 0;
  }
  sentence_cmvn_ = std::move(layer);
  return 1;
}

int32_t XNNAcousticModelScorer::UnloadSentenceCmvn() {
  sentence_cmvn_.reset();
  return 1;
}

// Keeps the sentence normalisation loaded. Success is 0 here, but 1 for loading or unloading it.
int32_t XNNAcousticModelScorer::Reset() {
  evaluator_->Reset();
  return 0;
}

int32_t XNNAcousticModelScorer::EndDecoding() { return 0; }

void XNNAcousticModelScorer::EndUtterance() { evaluator_->EndUtterance(); }

}  // namespace deradudo
