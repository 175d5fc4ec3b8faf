#ifndef REDEZUR_COMMON_ENGINE_CORE_KWSR_DECODER_CTC_KEYWORD_HIT_H
#define REDEZUR_COMMON_ENGINE_CORE_KWSR_DECODER_CTC_KEYWORD_HIT_H

#include <cstdint>
#include <cstdio>

#include "common/engine_core/kwsr/decoder/keyword_params.h"
#include "common/engine_core/kwsr/decoder/keyword_result.h"

namespace deradudo {

// One keyword a CTC decoder found: its frames, its score and how many labels
// it has. Both CTC decoders judge and report a hit the same way.
struct CtcKeywordHit {
  int32_t keyword_index;
  int32_t start_frame;
  int32_t end_frame;
  float score;
  int32_t label_count;
};

// Writes a line to a decoder's score file; nothing when the file is null
// (the decoder passes null unless it runs in debug mode).
void CtcScoreLine(FILE* score_file, const char* format, ...) __attribute__((format(printf, 2, 3)));

// The first check of a hit: a self-defined keyword against its expected
// threshold, any other against its threshold1.
bool CtcHitPassesThreshold(const KeywordParams& keyword, const CtcKeywordHit& hit,
                           bool has_pdf_threshold_file, FILE* score_file);

// The record of a hit that passed its first check, times in seconds.
KeywordResult* NewCtcKeywordResult(const KeywordParams& keyword, const CtcKeywordHit& hit,
                                   float frame_shift);

// The record's threshold1; a failure is written to the score file.
bool CtcResultPassesThreshold1(const KeywordResult& result, const KeywordParams& keyword,
                               FILE* score_file);

// Too long fails; too short fails only for keywords of two or more labels.
bool CtcDurationAcceptable(const KeywordResult& result, const KeywordParams& keyword,
                           int32_t label_count, FILE* score_file);

}  // namespace deradudo

#endif  // REDEZUR_COMMON_ENGINE_CORE_KWSR_DECODER_CTC_KEYWORD_HIT_H
