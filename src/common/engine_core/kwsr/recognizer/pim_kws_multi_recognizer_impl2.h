/*
 * Declares the recognizer that keeps a row of stages, the grammars made on it and the cascade's
 * position in the utterance. Indexes line up across them: stage i, keyword file i where files are
 * listed, and graph i of a grammar belong together. Hits are taken from the last stage and the
 * decoded frame count from the first.
 */
#ifndef REDEZUR_COMMON_ENGINE_CORE_KWSR_RECOGNIZER_PIM_KWS_MULTI_RECOGNIZER_IMPL2_H
#define REDEZUR_COMMON_ENGINE_CORE_KWSR_RECOGNIZER_PIM_KWS_MULTI_RECOGNIZER_IMPL2_H

#include <climits>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "common/engine_core/kwsr/decoder/kwsr_graph.h"
#include "common/engine_core/kwsr/recognizer/kwsr_recognizer.h"
#include "common/engine_core/kwsr/recognizer/pim_kws_feat_dumper.h"
#include "common/engine_core/kwsr/recognizer/pim_kws_multi_grammar_impl.h"

namespace ConvKelSpeech {

// Where a two-stage cascade stands within an utterance (first-stage frame
// numbers).
struct CascadeState {
  int32_t second_stage_active = 0;
  int32_t handoff_frame_count = 0;
  // Inclusive end of the window whose length is handoff_frame_count; CascadeOffset turns the pair
  // into a start time.
  int32_t handoff_frame = 0;
  int32_t last_fed_frame = 0;
  int32_t window_start_frame = -1;
  int32_t window_end_frame = -1;
  std::vector<float> previous_row;
  std::vector<float> last_row;
  bool second_stage_hit = false;
  int32_t start_frame_ceiling = INT32_MAX;
  int32_t miss_limit = 20;
  int32_t hit_limit = 20;
};

// The multi-keyword recognizer: one keyword recognizer, or a two-stage
// cascade whose second stage re-examines the features around each
// first-stage hit. Reports the last stage's results as KwsResult records.
class PimKwsMultiRecognizerImpl2 : public deradudo::PimKwsFeatDumper {
 public:
  static constexpr const char* kVersion = "1.0.0";

  PimKwsMultiRecognizerImpl2();
  ~PimKwsMultiRecognizerImpl2() override;

  int32_t InitFromConfig(const char* config_path, const char* resource_dir,
                         bool pass_through) override;
  int32_t InitFromPack(const char* pack_path, bool pass_through) override;
  int32_t InitFromConfigs(const char* const* config_paths, const char* const* resource_dirs,
                          int32_t count) override;
  int32_t BeginUtterance() override;
  int32_t LoadGrammar(deradudo::PimKwsGrammar* grammar, const char* name, const char* config_path,
                      const char* resource_dir) override;
  int32_t UnloadGrammar(const char* name) override;
  int32_t EnableGrammar(const char* name, bool enable) override;
  int32_t PushAudio(const deradudo::PimKwsAudioBlock& block) override;
  int32_t Advance() override;
  int32_t GetResults(deradudo::KwsResult** results, int32_t* count) override;
  int32_t GetFeatures(deradudo::PimKwsFeatureWindow** window) override;
  int32_t FreeFeatures(deradudo::PimKwsFeatureWindow** window) override;
  int32_t FreeResults(deradudo::KwsResult** results, int32_t* count) override;
  int32_t EndUtterance() override;
  int32_t NumFramesDecoded() override;
  const char* GetKeywordsParams() override;
  int32_t ResetKeywordListParams(const char* json) override;
  // Counts stages only after a successful init, unlike num_stage_objects, which can include one
  // whose init failed.
  int32_t NumStages() override { return stage_count_; }
  const char* GetVersion() override { return kVersion; }
  // Points into a member string, so it is not for the caller to free; InitStages fills that
  // string.
  const char* GetModelVersion() override { return model_version_.c_str(); }
  int32_t GetAlignResults(deradudo::PimKwsAlignItem** items, int32_t* count) override;
  int32_t FreeAlignResults(deradudo::PimKwsAlignItem** items, int32_t* count) override;

  // Grammars (called by PimKwsGrammar::Create/Destroy and the grammars).
  void AddGrammar(PimKwsMultiGrammarImpl* grammar);
  // Deletes the grammar when it is one of this recognizer's; false when not.
  bool RemoveGrammar(PimKwsMultiGrammarImpl* grammar);
  // Graph for stage i from a keyword-list text or, with source_is_file, the
  // named file (or pack entry); default thresholds filled in. Null on failure.
  deradudo::KwsrGraph* BuildGraph(const std::string& source, bool source_is_file, size_t stage);

  // Null past the end, which BuildGraph relies on to reject a bad index.
  deradudo::KwsrRecognizer* stage(size_t i) const {
    return i < stages_.size() ? stages_[i].get() : nullptr;
  }
  size_t num_stage_objects() const { return stages_.size(); }
  const std::vector<std::string>& keyword_files() const { return keyword_files_; }
  const std::vector<PimKwsMultiGrammarImpl*>& grammars() const { return grammars_; }
  const CascadeState& cascade() const { return cascade_; }
  bool state_two() const { return state_two_; }

 private:
  int32_t InitStages(const std::string& config_path, const std::string& resource_dir,
                     const std::string& pack_path, bool pass_through);
  int32_t AddStage(bool pass_through, const std::string& config_path,
                   const std::string& resource_dir, const std::string& pack_path, bool first_stage);
  // Needs at least one stage: back() on an empty vector is undefined, so GetResults checks first.
  deradudo::KwsrRecognizer* last_stage() const { return stages_.back().get(); }
  deradudo::KwsrGraph* KeywordGraph() const;
  float CascadeOffset() const;
  // Cascade (pim_kws_cascade.cc).
  void HandOff();
  void PassOnFrames(int32_t from, int32_t to);
  void Resplice(const float* rows, int32_t n, int32_t from, std::vector<float>* out);
  void ResetCascade(bool keep_active);

  // In cascade order; the first stage supplies frame numbers and the last one the results.
  std::vector<std::unique_ptr<deradudo::KwsrRecognizer>> stages_;
  // Raw but owned: registered by AddGrammar, deleted by RemoveGrammar or the destructor. Entry 0
  // also supplies the keyword list and the reference graph for thresholds.
  std::vector<PimKwsMultiGrammarImpl*> grammars_;
  // Backs the pointer GetKeywordsParams returns, so changing it ends that pointer's life.
  std::string keyword_list_text_;
  CascadeState cascade_;
  int32_t stage_count_ = 0;
  // Set by the config option during parsing, then read by InitStages to choose one stage or two.
  bool state_two_ = false;
  // One entry per stage, in stage order; InitFromConfigs adds none.
  std::vector<std::string> keyword_files_;
  // The versions of two stages are joined with a bar, as in 1.0|2.1.
  std::string model_version_;
};

}  // namespace ConvKelSpeech

#endif  // REDEZUR_COMMON_ENGINE_CORE_KWSR_RECOGNIZER_PIM_KWS_MULTI_RECOGNIZER_IMPL2_H
