#ifndef REDEZUR_COMMON_ENGINE_CORE_KWSR_RECOGNIZER_KWSR_RECOGNIZER_H
#define REDEZUR_COMMON_ENGINE_CORE_KWSR_RECOGNIZER_KWSR_RECOGNIZER_H

#include <cstdint>
#include <istream>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "common/engine_core/am/xnn_net/float_runtime_matrix.h"
#include "common/engine_core/am/xnn_net/xnn_network.h"
#include "common/engine_core/base/acoustic_model_scorer.h"
#include "common/engine_core/fe/front_end.h"
#include "common/engine_core/kaldi/acoustic_model.h"
#include "common/engine_core/kwsr/decoder/confidence_classifier.h"
#include "common/engine_core/kwsr/decoder/confidence_model_set.h"
#include "common/engine_core/kwsr/decoder/graph_builder.h"
#include "common/engine_core/kwsr/decoder/keyword_result.h"
#include "common/engine_core/kwsr/decoder/kwsr_graph.h"
#include "common/engine_core/kwsr/recognizer/decoder_set.h"
#include "common/engine_core/kwsr/recognizer/feature_window.h"
#include "common/engine_core/kwsr/recognizer/kwsr_recognizer_options.h"
#include "common/engine_core/lex/phone_set.h"

namespace deradudo {

class FilePacker;

// One keyword recognizer: a front end, the HMM acoustic model with its
// network and scorer, a keyword graph builder, optional confidence models
// and one decoder set per loaded grammar. Everything runs on the caller's
// thread.
//
// Order: construct; InitFromFile or InitFromPack once; CompileGrammar and
// LoadGrammar per grammar; utterances (BeginUtterance, PushAudio/Advance,
// EndUtterance); destroy. Results come from accepted_results() after every
// Advance and after EndUtterance.
class KwsrRecognizer {
 public:
  static constexpr int32_t kFeatureWindowMs = 3000;

  explicit KwsrRecognizer(bool pass_through);
  virtual ~KwsrRecognizer();
  KwsrRecognizer(const KwsrRecognizer&) = delete;
  KwsrRecognizer& operator=(const KwsrRecognizer&) = delete;

  // KwsrRecognizerCode values, or the front end's own code. A failure
  // leaves what was made so far; the caller deletes the recognizer.
  int InitFromFile(const std::string& config_path, const std::string& resource_dir,
                   bool first_stage);
  // The first stage reads "lp_kws/kwsr.cfg" and names its entries under
  // "lp_kws/".
  int InitFromPack(const std::string& pack_path, bool first_stage);

  // A null graph changes nothing. The graph stays with the caller and must
  // outlive its decoder. 0, or 8 for a self-defined option file that does
  // not read.
  int LoadGrammar(KwsrGraph* graph, const char* tag, const char* config_path,
                  const char* resource_dir);
  // Null: every set. Sets keep their place without a decoder. Always 0.
  int UnLoadGrammar(const char* tag);
  // A new graph owned by the caller, or null.
  KwsrGraph* CompileGrammar(std::istream& keywords);
  // Unloads every set whose decoder searches the graph (about to be deleted).
  void DropGraph(const KwsrGraph* graph);

  // Per utterance.
  int32_t BeginUtterance();
  int32_t PushAudio(const void* data, int32_t bytes, int32_t quantization);
  int32_t Advance();
  int32_t AdvanceDecoding(bool final);
  int32_t DetectKeyword();
  void CalculateConfidence();
  int32_t EndUtterance();
  void ClearResults();
  // Frames a to b of the feature window, in time order, into out (room for
  // out_floats); nothing when a frame is not held.
  void CopyFeatureWindow(float* out, int64_t out_floats, int32_t a, int32_t b) const;
  // Packs *frames stacked frames of *dim values into the distinct mel rows
  // they cover; updates *dim and *frames.
  void GetFeatureFrames(float* buffer, int32_t* dim, int32_t* frames, bool continuation) const;
  int32_t GetFeatLeftMargin() const { return feat_left_margin_; }

  const KwsrRecognizerOptions& options() const { return opts_; }
  FrontEnd* front_end() const { return front_end_.get(); }
  const std::vector<std::unique_ptr<DecoderSet>>& decoder_sets() const { return decoder_sets_; }
  std::vector<std::unique_ptr<DecoderSet>>& decoder_sets() { return decoder_sets_; }
  const std::vector<KeywordResult*>& accepted_results() const { return accepted_; }
  const std::string& pack_path() const { return pack_path_; }
  const std::string& mdl_version() const { return opts_.mdl_version; }
  int32_t input_batch_size() const { return opts_.input_batch_size; }
  bool keyword_accepted() const { return keyword_accepted_; }
  int64_t frames_fed() const { return frames_fed_; }
  const KwsrFeatureWindow* feature_window() const { return window_.get(); }
  const ConfidenceClassifierModelSet* confidence_models() const { return cc_models_.get(); }
  double total_utterance_ms() const { return total_utterance_ms_; }
  // Frames of the first decoder set's decoder; -1 without one.
  int32_t NumFramesDecoded() const;
  // Frame shift of the first decoder set's decoder, seconds; 0 without one.
  float FrameShift() const;

 private:
  int InitSteps(const std::string& resource_dir, FilePacker* pack, const std::string& entry,
                const std::string& config_path);
  int InitFE(const std::string& config_path, const std::string& entry);
  int InitAM(FilePacker* pack);
  int InitGraphBuilder(FilePacker* pack);
  int InitCC(const std::string& resource_dir);
  void InitDecoder(DecoderSet* set, KwsrGraph* graph);
  void ReloadSet(DecoderSet* set, KwsrGraph* graph, const std::string& tag);
  std::unique_ptr<DecoderSet> NewSet(const KwsrRecognizerOptions* options);
  void RecordWindow(int32_t n);
  bool Usable(const DecoderSet& set) const { return set.decoder != nullptr && set.active; }
  void Accept(DecoderSet* set, KeywordResult* result, bool with_offset, bool accepted);

  KwsrRecognizerOptions opts_;
  int64_t frames_fed_ = 0;
  std::unique_ptr<FrontEnd> front_end_;
  xnnFloatRuntimeMatrix feature_block_;
  std::unique_ptr<AcousticModel> am_;
  std::unique_ptr<xnnNetwork> network_;
  std::unique_ptr<AcousticModelScorer> scorer_;
  std::unique_ptr<GraphBuilder> graph_builder_;
  std::string filler_text_;
  std::unique_ptr<KwsrFeatureWindow> window_;
  std::vector<std::unique_ptr<DecoderSet>> decoder_sets_;
  std::map<std::string, KwsrRecognizerOptions> selfdefined_;
  std::unique_ptr<ConfidenceClassifierModelSet> cc_models_;
  std::map<std::string, std::unique_ptr<ConfidenceClassifier>> classifiers_;
  std::vector<KeywordResult*> accepted_;
  bool keyword_accepted_ = false;
  double decoding_ms_ = 0.0;
  double total_utterance_ms_ = 0.0;
  int32_t feat_left_margin_ = 20;
  int32_t feature_window_ms_ = kFeatureWindowMs;
  bool pass_through_;
  std::string pack_path_;
  std::unique_ptr<PhoneSet> phone_set_;
};

}  // namespace deradudo

#endif  // REDEZUR_COMMON_ENGINE_CORE_KWSR_RECOGNIZER_KWSR_RECOGNIZER_H
