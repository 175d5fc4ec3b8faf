// A keyword decoder over an acoustic model (tree and transition model) from
// the input: the graph builder compiles the one-hot set's keywords and
// fillers over the set's lexicon and the input's model, and a decoder
// searches the graph for a few dozen frames, sized by what the model says.
// Byte 0 picks the keyword and filler context modes (bits 0-1, 2-3: none,
// silence context, approximate context), keyword mode (bit 4) and the
// decoder (bits 5-6: WFST, CTC window, CTC prefix); bytes 1-2 (big-endian)
// give the tree's length; the tree and then the model follow.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <iostream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "common/engine_core/base/acoustic_model_scorer.h"
#include "common/engine_core/base/file_input.h"
#include "common/engine_core/kwsr/decoder/ctc_prefix_decoder.h"
#include "common/engine_core/kwsr/decoder/ctc_win_decoder.h"
#include "common/engine_core/kwsr/decoder/graph_builder.h"
#include "common/engine_core/kwsr/decoder/keyword_result.h"
#include "common/engine_core/kwsr/decoder/wfst_decoder.h"
#include "fuzz_loader_support.h"

namespace {

constexpr int32_t kFrames = 40;
// The scorer's outputs: the model's pdf count up to this, so that larger
// counts meet a scorer they exceed.
constexpr int32_t kMaxScored = 1 << 16;

// Scores a frame's pdfs from the "sil ba sil" script of the one-hot set:
// the pdfs of the script's state (counted modulo 12) score 0, the rest -8.
class ScriptScorer : public deradudo::AcousticModelScorer {
 public:
  explicit ScriptScorer(int32_t pdfs) : pdfs_(pdfs), frame_(static_cast<size_t>(pdfs)) {}
  uint64_t NumPdfs() const override { return static_cast<uint64_t>(pdfs_); }
  void SetFeatures(int32_t, const deradudo::xnnFloatRuntimeMatrix&) override {}
  float GetScore(int32_t frame, int32_t pdf) override {
    if (frame < 0 || frame >= kFrames || pdf < 0 || pdf >= pdfs_) return -1e10f;
    return Lit(frame, pdf % 12) ? 0.0f : -8.0f;
  }
  const float* GetFrameScores(int32_t frame) override {
    if (frame < 0 || frame >= kFrames) return nullptr;
    for (int32_t p = 0; p < pdfs_; ++p) frame_[p] = GetScore(frame, p);
    return frame_.data();
  }
  int32_t LoadSentenceCmvn(const void*, int32_t) override { return 0; }
  int32_t UnloadSentenceCmvn() override { return 0; }
  int32_t Reset() override { return 0; }
  int32_t EndDecoding() override { return 0; }
  void EndUtterance() override {}

 private:
  static bool Lit(int32_t frame, int32_t pdf) {
    static const int32_t kWord[] = {6, 7, 8, 3, 4, 5};
    if (frame < 10 || frame >= 28) return pdf < 3;
    return pdf == kWord[(frame - 10) / 3];
  }
  int32_t pdfs_;
  std::vector<float> frame_;
};

std::string ReadText(const std::string& path) {
  deradudo::FileInput in(path, true);
  if (in.Open() != deradudo::kStatusOk) std::abort();
  std::ostringstream text;
  text << in.Stream().rdbuf();
  return text.str();
}

const char* Mode(int bits) {
  static const char* const kModes[] = {"", "SILCONTEXT_HYP_EXT", "APPROX_CDPHONE_EXT", ""};
  return kModes[bits & 3];
}

std::unique_ptr<deradudo::Decoder> MakeDecoder(int kind, bool kws_mode, deradudo::KwsrGraph* graph,
                                               const deradudo::GraphBuilder& builder,
                                               deradudo::AcousticModelScorer* scorer) {
  const deradudo::AcousticModel* am = builder.acoustic_model();
  if (kind == 1) {
    deradudo::CtcWinDecoderOptions o;
    o.kws_mode = kws_mode;
    return std::make_unique<deradudo::CtcWinDecoder>(o, graph, am, scorer, &builder.phone_set());
  }
  if (kind == 2) {
    deradudo::CtcPrefixDecoderOptions o;
    o.kws_mode = kws_mode;
    return std::make_unique<deradudo::CtcPrefixDecoder>(o, graph, am, scorer, &builder.phone_set());
  }
  deradudo::WfstDecoderOptions o;
  o.kws_mode = kws_mode;
  return std::make_unique<deradudo::WfstDecoder>(o, graph, am, scorer);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool quiet = [] {
    fuzz_loader::Quiet();
    // Every rejected model writes its error to std::cerr; crash reports go
    // to the stderr descriptor directly and stay visible.
    std::cerr.rdbuf(nullptr);
    return true;
  }();
  (void)quiet;
  static const std::string dir = fuzz_loader::OracleFeatDir();
  static const std::string lexicon = ReadText(dir + "/lexicon.txt");
  static const std::string phones = ReadText(dir + "/phones.txt");
  static const std::string keywords = ReadText(dir + "/keywords.json");
  static const std::string fillers = ReadText(dir + "/fillers.json");
  if (size < 3) return 0;
  const int flags = data[0];
  const size_t length = std::min<size_t>(size - 3, (static_cast<size_t>(data[1]) << 8) | data[2]);
  const std::string bytes(reinterpret_cast<const char*>(data), size);
  std::istringstream tree(bytes.substr(3, length));
  std::istringstream model(bytes.substr(3 + length));
  std::istringstream lexicon_stream(lexicon);
  std::istringstream phone_stream(phones);
  deradudo::GraphBuilder builder(lexicon_stream, phone_stream, tree, model, 0.1f);
  const deradudo::AcousticModel* am = builder.acoustic_model();
  if (am == nullptr) return 0;

  deradudo::GraphBuilderOptions options;
  options.keyword_cdphone_ext_opt = Mode(flags);
  options.fillers_cdphone_ext = Mode(flags >> 2);
  std::istringstream keyword_stream(keywords);
  std::istringstream filler_stream(fillers);
  std::unique_ptr<deradudo::KwsrGraph> graph;
  try {
    graph.reset(builder.Build(keyword_stream, filler_stream, "", options));
  } catch (const std::exception&) {
    // The model raises for a phone window it cannot map; the recognizer
    // catches it around the build.
    return 0;
  }
  if (!graph) return 0;
  ScriptScorer scorer(std::clamp(am->NumPdfs(), 1, kMaxScored));
  const bool kws_mode = (flags & 0x10) != 0;
  std::unique_ptr<deradudo::Decoder> decoder =
      MakeDecoder((flags >> 5) & 3, kws_mode, graph.get(), builder, &scorer);
  deradudo::KeywordResultList results;
  decoder->BeginUtterance();
  for (int32_t at = 0; at < kFrames; at += 8) {
    decoder->Decode(nullptr, 8, &results);
    decoder->DetectKeyword(&results, false);
  }
  decoder->FinalizeDecoding();
  decoder->DetectKeyword(&results, true);
  decoder->GetAsrResult();
  decoder->GetAlignResult();
  decoder->EndUtterance();
  for (deradudo::KeywordResult*& r : results) deradudo::DeleteKeywordResult(&r);
  return 0;
}
