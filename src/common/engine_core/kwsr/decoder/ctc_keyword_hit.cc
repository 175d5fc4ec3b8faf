/*
 * Judges a keyword hit from a CTC decoder and turns it into the result record the decoder reports.
 * A decoder runs the score check first, builds the record only for a hit that passes, then tests
 * that record against threshold1 and the duration limits, and deletes it if either test fails. No
 * state is kept between calls; the reasons for a rejection go to the score file or the log.
 */
#include "common/engine_core/kwsr/decoder/ctc_keyword_hit.h"

#include <cstdarg>

#include "common/engine_core/base/engine_log.h"

namespace deradudo {

void CtcScoreLine(FILE* score_file, const char* format, ...) {
  if (score_file == nullptr) return;
  va_list args;
  va_start(args, format);
  std::vfprintf(score_file, format, args);
  va_end(args);
}

bool CtcHitPassesThreshold(const KeywordParams& keyword, const CtcKeywordHit& hit,
                           bool has_pdf_threshold_file, FILE* score_file) {
  CtcScoreLine(score_file, "total duration_frame=%d\n", hit.end_frame - hit.start_frame);
  CtcScoreLine(score_file, "p1_confidence =%f\n", hit.score);
  // An ordinary keyword is decided here, and a score equal to threshold1 passes. A self-defined
  // one is held to 0 when a threshold file is named and to -0.5 otherwise, and it still has to
  // reach threshold1 once its record exists.
  if (!keyword.self_define) {
    if (hit.score >= keyword.threshold1) return true;
    CtcScoreLine(score_file, "reject by the threshold1\n");
    return false;
  }
  float expected = 0.0f;
  if (!has_pdf_threshold_file) {
    DERADUDO_LOG_FROM("Information", "DetectKeyword")
        << "loss the pdfid2thres file, default threshold is -0.5";
    expected = -0.5f;
  }
  if (hit.score < expected) {
    DERADUDO_LOG_FROM("Information", "DetectKeyword")
        << "reject by expect threshold1"
        << ",real am score=" << hit.score << ",expect threshold1=" << expected;
    return false;
  }
  DERADUDO_LOG_FROM("Information", "DetectKeyword")
      << "accept"
      << ",real am score=" << hit.score << ",expect threshold1=" << expected;
  return true;
}

// The record is allocated here and belongs to the caller, which must hand it on or delete it.
KeywordResult* NewCtcKeywordResult(const KeywordParams& keyword, const CtcKeywordHit& hit,
                                   float frame_shift) {
  KeywordResult* r = new KeywordResult();
  r->keyword_index = hit.keyword_index;
  r->keyword = keyword.name;
  r->cc_name = keyword.cc_name;
  r->is_main = keyword.is_main;
  r->type = keyword.type;
  r->threshold1 = keyword.threshold1;
  r->cc_threshold = keyword.threshold2;
  r->threshold2_transmit = keyword.threshold2_transmit;
  r->transmit_level = keyword.transmit_level;
  // Scaled by a hundredth, so 80 becomes 0.8.
  r->high_threshold = keyword.high_threshold * 0.01f;
  r->cc_confidence = r->pam = r->pam_maxam = hit.score;
  r->detect_time = frame_shift * static_cast<float>(hit.end_frame);
  r->start_time = frame_shift * static_cast<float>(hit.start_frame);
  // Frames 120 to 170 at a shift of 0.01 s give a start of 1.2 s, an end of 1.7 s, 50 frames and a
  // duration of 0.5 s.
  if (hit.label_count > 1) {
    r->end_time = frame_shift * static_cast<float>(hit.end_frame);
    r->duration_frames = hit.end_frame - hit.start_frame;
    r->pduration = r->end_time - r->start_time;
  } else {
    // A single label has no span of its own: it is given the shortest one.
    r->duration_frames = 1;
    r->pduration = keyword.min_dur;
    r->end_time = r->start_time + keyword.min_dur;
  }
  return r;
}

// pam_maxam was copied from the hit's score, so an ordinary keyword meets the same comparison a
// second time.
bool CtcResultPassesThreshold1(const KeywordResult& result, const KeywordParams& keyword,
                               FILE* score_file) {
  if (result.pam_maxam >= keyword.threshold1) return true;
  CtcScoreLine(score_file, "reject by the threshold1\n");
  return false;
}

bool CtcDurationAcceptable(const KeywordResult& result, const KeywordParams& keyword,
                           int32_t label_count, FILE* score_file) {
  if (result.pduration > keyword.max_dur) {
    CtcScoreLine(score_file, "detect duration too long, rejected\n");
    return false;
  }
  // A single label had its duration set to min_dur instead of measured, so the lower limit applies
  // from two labels on. Both limits are inclusive.
  if (label_count < 2 || result.pduration >= keyword.min_dur) return true;
  CtcScoreLine(score_file, "detect duration too short, rejected\n");
  return false;
}

}  // namespace deradudo
