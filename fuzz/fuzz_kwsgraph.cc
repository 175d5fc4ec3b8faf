// Keyword-graph files: the reader takes a path, so each input is written to
// one scratch file first. A graph that reads is decoded for a few frames
// over the model of the recognizer tests, with scores drawn from the input,
// so that a graph that makes the search run away shows as a time-out or an
// allocation past the fuzzer's limits.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "common/engine_core/base/acoustic_model_scorer.h"
#include "common/engine_core/kwsr/decoder/graph_builder.h"
#include "common/engine_core/kwsr/decoder/keyword_result.h"
#include "common/engine_core/kwsr/decoder/kwsr_graph.h"
#include "common/engine_core/kwsr/decoder/wfst_decoder.h"
#include "fuzz_loader_support.h"

namespace {

// Every pdf of frame f scores -(byte f*k of the input) / 16.
class BytesScorer : public deradudo::AcousticModelScorer {
 public:
  BytesScorer(uint64_t pdfs, const uint8_t* data, size_t size)
      : pdfs_(pdfs), scores_(pdfs, 0.0f), data_(data), size_(size) {}
  uint64_t NumPdfs() const override { return pdfs_; }
  void SetFeatures(int32_t, const deradudo::xnnFloatRuntimeMatrix&) override {}
  float GetScore(int32_t frame, int32_t pdf) override {
    if (size_ == 0) return -1.0f;
    const size_t at = (static_cast<size_t>(frame) * 31 + static_cast<size_t>(pdf)) % size_;
    return -static_cast<float>(data_[at]) / 16.0f;
  }
  const float* GetFrameScores(int32_t frame) override {
    for (uint64_t p = 0; p < pdfs_; ++p) scores_[p] = GetScore(frame, static_cast<int32_t>(p));
    return scores_.data();
  }
  int32_t LoadSentenceCmvn(const void*, int32_t) override { return 0; }
  int32_t UnloadSentenceCmvn() override { return 0; }
  int32_t Reset() override { return 0; }
  int32_t EndDecoding() override { return 0; }
  void EndUtterance() override {}

 private:
  uint64_t pdfs_;
  std::vector<float> scores_;
  const uint8_t* data_;
  size_t size_;
};

const deradudo::AcousticModel* Model() {
  static deradudo::GraphBuilder* builder = [] {
    const std::string dir = fuzz_loader::OracleFeatDir();
    return new deradudo::GraphBuilder(dir + "/lexicon.txt", dir + "/phones.txt", dir + "/oracle",
                                      0.1f);
  }();
  return builder->acoustic_model();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz_loader::Quiet();
  static const std::string path = fuzz_loader::ScratchDir() + "/graph.kwsgraph";
  fuzz_loader::WriteBytes(path, data, size);
  deradudo::KwsrGraph graph;
  if (graph.Read(path) != 0) return 0;
  const deradudo::Wfst* wfst = graph.GetWfst();
  if (graph.keyword_end_state() >= wfst->NumStates()) std::abort();
  const deradudo::AcousticModel* am = Model();
  if (am == nullptr) std::abort();
  BytesScorer scorer(static_cast<uint64_t>(am->NumPdfs()), data, size);
  deradudo::WfstDecoderOptions options;
  options.kws_mode = (size & 1) != 0;
  deradudo::WfstDecoder decoder(options, &graph, am, &scorer);
  if (!decoder.valid()) return 0;
  decoder.BeginUtterance();
  deradudo::KeywordResultList results;
  decoder.Decode(nullptr, 8, &results);
  decoder.DetectKeyword(&results, true);
  decoder.EndUtterance();
  decoder.GetAsrResult();
  for (deradudo::KeywordResult*& r : results) deradudo::DeleteKeywordResult(&r);
  return 0;
}
