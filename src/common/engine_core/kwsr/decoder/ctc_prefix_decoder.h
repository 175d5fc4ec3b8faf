/*
 * Declares a keyword decoder that streams frames through a prefix beam search, together with its
 * options. An utterance runs from BeginUtterance through repeated Decode calls to EndUtterance,
 * and hits are delivered through the result list. The graph and the scorer are borrowed and must
 * outlive the decoder, while the search and the score file belong to it.
 */
#ifndef REDEZUR_COMMON_ENGINE_CORE_KWSR_DECODER_CTC_PREFIX_DECODER_H
#define REDEZUR_COMMON_ENGINE_CORE_KWSR_DECODER_CTC_PREFIX_DECODER_H

#include <cstdint>
#include <cstdio>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "common/engine_core/base/acoustic_model_scorer.h"
#include "common/engine_core/kaldi/acoustic_model.h"
#include "common/engine_core/kwsr/decoder/ctc_keyword_hit.h"
#include "common/engine_core/kwsr/decoder/ctc_prefix_beam_search.h"
#include "common/engine_core/kwsr/decoder/decoder.h"
#include "common/engine_core/kwsr/decoder/kwsr_graph.h"
#include "common/engine_core/lex/phone_set.h"

namespace deradudo {

class ParseOptions;

struct CtcPrefixDecoderOptions {
  bool kws_mode = false;
  bool debug_mode = false;
  std::string am_score_file;
  bool ctc_print_score = false;
  int32_t ctc_prefix_score_beam = 5;
  int32_t ctc_prefix_path_beam = 10;
  // Largest allowed distance in frames between the peaks of two neighbouring labels.
  int32_t ctc_max_seg_interval_frms = 100;
  bool ctc_prefix_use_filter = false;
  // Only whether this is empty matters here: it selects the default bar for self-defined keywords.
  std::string pdfid_threshold1_file;

  // Under "CtcPrefixDecoder::" + name.
  void Register(ParseOptions* po);
};

// Keyword decoder for CTC models: a prefix beam search over each frame's
// output probabilities, and after each batch a look for a keyword's label
// sequence among the best prefixes.
class CtcPrefixDecoder : public Decoder {
 public:
  // Nothing is owned. A graph whose keyword labels fall outside the
  // scorer's outputs is refused (logged): valid() is false.
  CtcPrefixDecoder(const CtcPrefixDecoderOptions& options, KwsrGraph* graph,
                   const AcousticModel* am, AcousticModelScorer* scorer, const PhoneSet* phones);
  ~CtcPrefixDecoder() override;
  // Copying is ruled out because the destructor closes the score file, and two copies would close
  // it twice.
  CtcPrefixDecoder(const CtcPrefixDecoder&) = delete;
  CtcPrefixDecoder& operator=(const CtcPrefixDecoder&) = delete;

  void BeginUtterance() override;
  void Decode(const xnnFloatRuntimeMatrix* features, int32_t frames,
              KeywordResultList* results) override;
  void DetectKeyword(KeywordResultList* results, bool final) override;
  // Index of the last decoded frame, not a count: -1 before the first frame, 9 after ten.
  int32_t NumFramesDecoded() const override { return frames_decoded_ - 1; }
  int32_t EndUtterance() override;
  float GetKeywordEndtimeOffset(int32_t keyword_index) const override;
  float GetFrameShift() const override { return frame_shift_; }
  std::string GetAsrResult() override;
  std::vector<DecoderResultItem> GetAlignResult() override;
  void FinalizeDecoding() override {}
  // Affects only records built afterwards; times already reported keep the old shift.
  void SetFrameShift(float seconds) override { frame_shift_ = seconds; }
  int32_t GetStatus() const override { return 0; }
  void ResetScoreTracking() override {}
  // Virtual so that a subclass can replace the duration rule; Detect calls it last, on a record
  // that has already met threshold1.
  virtual bool IsDurationAcceptable(const KeywordResult& result, const KeywordParams& keyword,
                                    int32_t label_count);

  // While false, Decode and DetectKeyword do nothing.
  bool valid() const { return valid_; }
  const CtcPrefixBeamSearch& beam_search() const { return *search_; }

 private:
  void InitCtcPrefixDecoder();
  KeywordResult* Detect();
  // The score file in debug mode, else null.
  FILE* ScoreFile() const { return opts_.debug_mode ? debug_file_ : nullptr; }

  int32_t frames_decoded_ = 0;
  // Same index as the graph's keywords; an empty entry never matches.
  std::vector<std::vector<int32_t>> keyword_labels_;
  std::set<int32_t> filter_;
  [[maybe_unused]] const PhoneSet* phones_;
  std::unique_ptr<CtcPrefixBeamSearch> search_;
  // One value per scorer output, overwritten for each frame.
  std::vector<float> frame_scores_;
  int32_t start_frame_ = 0;
  int32_t end_frame_ = 0;
  // Lowest float while nothing has matched.
  float score_;
  int32_t matched_keyword_ = -1;
  // Seconds per frame, so frame 150 starts at 1.5 s by default.
  float frame_shift_ = 0.01f;
  CtcPrefixDecoderOptions opts_;
  KwsrGraph* graph_;
  AcousticModelScorer* scorer_;
  FILE* debug_file_ = nullptr;
  int32_t blank_ = 0;
  float filter_floor_ = 1e-20f;
  bool valid_ = false;
};

}  // namespace deradudo

#endif  // REDEZUR_COMMON_ENGINE_CORE_KWSR_DECODER_CTC_PREFIX_DECODER_H
