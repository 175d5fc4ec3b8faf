#ifndef REDEZUR_COMMON_ENGINE_CORE_KWSR_DECODER_CTC_WIN_DECODER_H
#define REDEZUR_COMMON_ENGINE_CORE_KWSR_DECODER_CTC_WIN_DECODER_H

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "common/engine_core/base/acoustic_model_scorer.h"
#include "common/engine_core/kaldi/acoustic_model.h"
#include "common/engine_core/kwsr/decoder/ctc_keyword_hit.h"
#include "common/engine_core/kwsr/decoder/decoder.h"
#include "common/engine_core/kwsr/decoder/kwsr_graph.h"
#include "common/engine_core/lex/phone_set.h"

namespace deradudo {

class ParseOptions;

struct CtcWinDecoderOptions {
  bool kws_mode = false;
  bool debug_mode = false;
  std::string am_score_file;
  std::string pdfid_threshold1_file;
  bool ctc_print_score = false;
  int32_t ctc_frame_len = 50;
  int32_t ctc_shift_frame = 10;

  // Under "CtcWinDecoder::" + name.
  void Register(ParseOptions* po);
};

// Keyword decoder for CTC models: every ctc_shift_frame frames, each
// keyword's labels are Viterbi-aligned against a window of ctc_frame_len
// frames of output probabilities; the best-aligned keyword is scored by the
// peaks of its labels.
class CtcWinDecoder : public Decoder {
 public:
  static constexpr int32_t kRingFrames = 200;
  static constexpr float kTriggerProbability = 0.1f;

  // Nothing is owned. Keyword labels outside the scorer's outputs, or a
  // window longer than the ring, are refused (logged): valid() is false.
  CtcWinDecoder(const CtcWinDecoderOptions& options, KwsrGraph* graph, const AcousticModel* am,
                AcousticModelScorer* scorer, const PhoneSet* phones);
  ~CtcWinDecoder() override;
  CtcWinDecoder(const CtcWinDecoder&) = delete;
  CtcWinDecoder& operator=(const CtcWinDecoder&) = delete;

  void BeginUtterance() override;
  void Decode(const xnnFloatRuntimeMatrix* features, int32_t frames,
              KeywordResultList* results) override;
  void DetectKeyword(KeywordResultList* results, bool final) override;
  int32_t NumFramesDecoded() const override { return frames_received_ - 1; }
  int32_t EndUtterance() override;
  float GetKeywordEndtimeOffset(int32_t keyword_index) const override;
  float GetFrameShift() const override { return frame_shift_; }
  std::string GetAsrResult() override;
  std::vector<DecoderResultItem> GetAlignResult() override;
  void FinalizeDecoding() override;
  void SetFrameShift(float seconds) override { frame_shift_ = seconds; }
  int32_t GetStatus() const override { return 0; }
  void ResetScoreTracking() override {}
  virtual bool IsDurationAcceptable(const KeywordResult& result, const KeywordParams& keyword,
                                    int32_t label_count);

  bool valid() const { return valid_; }
  int32_t window_start() const { return window_start_; }
  float best_score() const { return best_score_; }
  int32_t best_keyword() const { return best_keyword_; }
  // Oldest and newest frame in the output ring; -1 when empty.
  int32_t OldestRingFrame() const;
  int32_t NewestRingFrame() const;

 private:
  struct WindowRecord {
    int32_t window_frames;
    int32_t state_count;
    std::vector<float> alpha;   // state_count x window_frames
    std::vector<int32_t> back;  // state_count x window_frames
    std::vector<int32_t> ext_labels;
    std::vector<int32_t> labels;
  };
  struct WindowResult {
    int32_t start;
    int32_t end;
    float score;
  };

  void PushFrame(int32_t frame, const float* row);
  int32_t CopyWindow(int32_t first, int32_t last);
  bool EarlyTrigger();
  void ScoreWindow();
  WindowResult AlignKeyword(WindowRecord* w, int32_t frames);
  void ResetBest();
  KeywordResult* DetectOne();
  // The score file in debug mode, else null.
  FILE* ScoreFile() const { return opts_.debug_mode ? score_file_ : nullptr; }
  float P(int32_t t, int32_t unit) const {
    return window_[static_cast<size_t>(t) * num_pdfs_ + unit];
  }

  std::vector<WindowRecord> windows_;
  int32_t frame_len_;
  int32_t shift_frames_;
  int32_t keyword_count_ = 0;
  int32_t frames_received_ = 0;
  std::vector<std::vector<int32_t>> keyword_first_pdfs_;
  std::vector<float> window_;  // ctc_frame_len rows of num_pdfs_ values
  std::vector<float> ring_;    // kRingFrames rows of num_pdfs_ values
  std::vector<int32_t> ring_frames_;
  int32_t ring_start_ = 0;
  int32_t ring_count_ = 0;
  int32_t num_pdfs_ = 0;
  int32_t blank_ = 0;
  int32_t best_start_ = 0;
  int32_t best_end_ = 0;
  float best_score_;
  int32_t best_keyword_ = -1;
  int32_t window_start_ = 0;
  bool first_window_ = true;
  int32_t window_length_ = 0;
  float frame_shift_ = 0.01f;
  CtcWinDecoderOptions opts_;
  KwsrGraph* graph_;
  AcousticModelScorer* scorer_;
  std::vector<float> pdf_threshold1_;
  FILE* score_file_ = nullptr;
  bool valid_ = false;
};

}  // namespace deradudo

#endif  // REDEZUR_COMMON_ENGINE_CORE_KWSR_DECODER_CTC_WIN_DECODER_H
