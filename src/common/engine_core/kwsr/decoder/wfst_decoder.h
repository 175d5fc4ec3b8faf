#ifndef REDEZUR_COMMON_ENGINE_CORE_KWSR_DECODER_WFST_DECODER_H
#define REDEZUR_COMMON_ENGINE_CORE_KWSR_DECODER_WFST_DECODER_H

#include <cstdint>
#include <cstdio>
#include <deque>
#include <functional>
#include <list>
#include <memory>
#include <string>
#include <vector>

#include "common/engine_core/base/acoustic_model_scorer.h"
#include "common/engine_core/base/block_mem_pool.h"
#include "common/engine_core/kaldi/acoustic_model.h"
#include "common/engine_core/kwsr/decoder/decoder.h"
#include "common/engine_core/kwsr/decoder/hash_list.h"
#include "common/engine_core/kwsr/decoder/kwsr_graph.h"
#include "common/engine_core/kwsr/decoder/wfst_decoder_options.h"
#include "common/engine_core/kwsr/decoder/wfst_token.h"

namespace deradudo {

enum ThresholdStatus : int32_t {
  kNormalThreshold = 0,
  kPreLowThreshold = 1,
  kLowThreshold = 2,
};

// Token-passing keyword search over a keyword graph whose input labels are
// transition ids, scored by pdf. Keeps the best token per active state,
// prunes with a global beam, a filler beam and optional active-token
// limits, and accepts keywords whose path reaches the keyword end state
// (wfst_keyword_acceptance.cc).
class WfstDecoder : public Decoder {
 public:
  // Monotonic milliseconds; the dynamic thresholds' timers read it.
  using Clock = std::function<double()>;

  // Nothing is owned; all three must outlive the decoder. A graph whose
  // labels or states do not fit the model, the scorer or its own symbol
  // table is refused (logged): valid() is false and Decode does nothing.
  WfstDecoder(const WfstDecoderOptions& options, KwsrGraph* graph, const AcousticModel* am,
              AcousticModelScorer* scorer);
  ~WfstDecoder() override;
  WfstDecoder(const WfstDecoder&) = delete;
  WfstDecoder& operator=(const WfstDecoder&) = delete;

  void BeginUtterance() override;
  void Decode(const xnnFloatRuntimeMatrix* features, int32_t frames,
              KeywordResultList* results) override;
  void DetectKeyword(KeywordResultList* results, bool final) override;
  int32_t NumFramesDecoded() const override { return num_frame_; }
  int32_t EndUtterance() override;
  float GetKeywordEndtimeOffset(int32_t keyword_index) const override;
  float GetFrameShift() const override { return frame_shift_; }
  std::string GetAsrResult() override;
  std::vector<DecoderResultItem> GetAlignResult() override;
  void FinalizeDecoding() override {}
  void SetFrameShift(float seconds) override { frame_shift_ = seconds; }
  int32_t GetStatus() const override { return threshold_status_; }
  void ResetScoreTracking() override;

  bool valid() const { return valid_; }
  // Score of the best token in a final state before renormalisation (the
  // path's arc weights plus scaled acoustic scores); false when none.
  bool BestFinalScore(float* score) const;
  size_t NumActiveTokens() const;
  const BlockMemPool& token_pool() const { return *token_pool_; }
  size_t NumPendingRecords() const { return pending_.size(); }
  size_t NumSilenceFlagsKept() const { return sil_flags_.size(); }
  void SetClock(Clock clock) { clock_ = std::move(clock); }
  const std::vector<float>& pdf_threshold1() const { return pdf_threshold1_; }

 private:
  using Elem = HashList<WfstToken*>::Elem;
  struct PendingRecord {
    KeywordResult* result;
    std::vector<bool> flags;
  };
  struct SenoneMark {
    bool counted;
    bool silence;
    bool filler;
  };

  bool CheckGraph() const;
  void MarkSenoneType();
  WfstToken* NewToken(WfstToken* prev, const WfstArc& arc, int32_t frame, float ac);
  void ReleaseToken(WfstToken* token);
  void ClearTokens();
  bool IsKeywordLabel(int32_t label) const;
  int32_t KeywordOfLabel(int32_t label) const;
  float GetCutoff(Elem* list, size_t* count, Elem** best, float* adaptive_beam);
  void ProcessEmitting(float* next_cutoff, float* filler_cutoff);
  void ProcessNonemitting(float cutoff, float filler_cutoff);
  void ComputeFrameMaxima();
  bool SilenceTest() const;
  void Normalize();
  const WfstToken* BestFinalToken(int32_t* final_index) const;
  std::vector<DecoderResultItem> WordsOf(const WfstToken* token) const;
  std::string OutputSymbol(int32_t label) const;

  // Acceptance (wfst_keyword_acceptance.cc).
  KeywordResult* DetectOneKeyword();
  bool IsDurationAcceptable(const KeywordResult& r, const KeywordParams& p);
  bool IsSubSegLevelDurAcceptable(const KeywordResult& r, const KeywordParams& p);
  bool IsSubSegScoreAcceptable(const KeywordResult& r, const KeywordParams& p);
  void FillSegments(KeywordResult* r, const WfstToken* end, int32_t count);
  void EstimateTailSpeechBegin(KeywordResult* r, int32_t keyword_label, int32_t start_frame);
  void TryChangeThreshold();
  void StoreSilenceFlag(int32_t frame, bool flag);
  bool SilenceFlag(int32_t frame) const;
  void ScoreFile(const char* format, ...);
  double Now() const { return clock_(); }

  WfstDecoderOptions opts_;
  KwsrGraph* graph_;
  const Wfst* fst_;
  const AcousticModel* am_;
  AcousticModelScorer* scorer_;
  bool valid_ = false;
  int32_t num_frame_ = -1;
  std::unique_ptr<BlockMemPool> token_pool_;
  HashList<WfstToken*> toks_;
  Elem* last_toks_ = nullptr;
  std::vector<int32_t> queue_;
  std::vector<float> tmp_array_;
  std::vector<int32_t> trans_pdf_;
  std::vector<int32_t> trans_phone_;
  std::vector<SenoneMark> senones_;
  int32_t num_pdfs_ = 0;
  int32_t sb_label_ = -1;
  std::vector<float> pdf_threshold1_;
  float am_sil_ = 0.0f;
  float am_gbg_ = 0.0f;
  float am_max_ = 0.0f;
  float frame_shift_ = 0.01f;
  // Sum of the bests subtracted by renormalisation this utterance.
  double score_offset_ = 0.0;
  FILE* score_file_ = nullptr;

  std::list<PendingRecord> pending_;
  // Silence flags of the newest frames only: sil_flags_[i] is frame
  // sil_flags_first_ + i.
  std::deque<bool> sil_flags_;
  int32_t sil_flags_first_ = 0;
  size_t sil_flags_keep_ = 0;

  int32_t threshold_status_ = kNormalThreshold;
  static constexpr int32_t kPreLowDelayMs = 1000;
  float cur_am_max_;
  bool dynamic_enabled_ = false;
  double pre_low_start_ = 0.0;
  double low_start_ = 0.0;
  bool pre_low_pending_ = false;
  Clock clock_;
};

}  // namespace deradudo

#endif  // REDEZUR_COMMON_ENGINE_CORE_KWSR_DECODER_WFST_DECODER_H
