// Keyword acceptance of the WFST decoder: tracing a token in the keyword
// end state back to its keyword, the chain of gates, the trailing- and
// leading-silence checks and the dynamic thresholds. Why a candidate was
// turned down is logged only in debug mode: it happens on most frames.
#include <algorithm>
#include <cmath>
#include <iostream>
#include <limits>

#include "common/engine_core/base/engine_log.h"
#include "common/engine_core/kwsr/decoder/wfst_decoder.h"

namespace deradudo {
namespace {

// Start value of cur_am_max_: any real score replaces it at the first std::max.
constexpr float kMinusInf = -std::numeric_limits<float>::infinity();
// Longest stretch of silence flags ever kept, whatever the keywords' limits.
constexpr size_t kMaxKeptSilenceFlags = 1 << 16;

// Counts consecutive set flags only: true, true, false, true gives 2, not 3. An empty list gives
// 0.
int32_t LongestTrueRun(const std::vector<bool>& flags) {
  int32_t best = 0;
  int32_t run = 0;
  for (bool f : flags) {
    run = f ? run + 1 : 0;
    best = std::max(best, run);
  }
  return best;
}

// The limit of segment i from a per-segment list: its only value, or value
// i; false when the list has no value for i.
bool SegmentLimit(const std::vector<float>& list, size_t i, float* limit) {
  // Tested first, so a single value serves whatever i is. With two values and three segments,
  // segments 0 and 1 get a limit and segment 2 gets none.
  if (list.size() == 1) {
    *limit = list[0];
    return true;
  }
  if (i < list.size()) {
    *limit = list[i];
    return true;
  }
  return false;
}

}  // namespace

// Frames must arrive one by one and in order: only the first frame number is stored, and the
// position in the deque stands for the rest.
void WfstDecoder::StoreSilenceFlag(int32_t frame, bool flag) {
  if (sil_flags_.empty()) sil_flags_first_ = frame;
  sil_flags_.push_back(flag);
  // The leading-silence check reads the frames before a keyword's start; a
  // keyword longer than its max_dur is refused anyway, so older flags are
  // never needed.
  float longest = 0.0f;
  for (const KeywordParams& k : graph_->keywords()) longest = std::max(longest, k.max_dur);
  // The 1e-3 keeps float rounding from adding a frame. With max_dur 2.0 and a shift of 0.01 the
  // quotient is a hair above 200 and still gives 200; a head window of 30 then makes wanted 232.
  const double keyword_frames =
      frame_shift_ > 0.0f ? std::ceil(static_cast<double>(longest) / frame_shift_ - 1e-3) : 0.0;
  const double wanted =
      static_cast<double>(std::max(opts_.wuw_head_frm_num_do_sil_det, 0)) + keyword_frames + 2.0;
  // The clamp is done in double, before the cast, because a huge max_dur would not fit the integer
  // type.
  sil_flags_keep_ = static_cast<size_t>(
      std::min(std::max(wanted, 1.0), static_cast<double>(kMaxKeptSilenceFlags)));
  // Each flag dropped in front moves sil_flags_first_ along, which keeps sil_flags_[i] tied to its
  // frame.
  while (sil_flags_.size() > sil_flags_keep_) {
    sil_flags_.pop_front();
    ++sil_flags_first_;
  }
}

// Frames already dropped or not yet stored count as not silent. The first test also keeps a
// negative difference from turning into a huge index.
bool WfstDecoder::SilenceFlag(int32_t frame) const {
  if (frame < sil_flags_first_) return false;
  const size_t i = static_cast<size_t>(frame - sil_flags_first_);
  return i < sil_flags_.size() && sil_flags_[i];
}

// Works in two ways. If no trailing silence is asked for, a keyword is reported in the call that
// finds it and the final call has nothing to add. Otherwise results wait in pending_ until the
// frames after them can be judged. With a window of at least one, each non-final call adds one
// record, even an empty one, so a record's place in the queue tells its age in calls.
void WfstDecoder::DetectKeyword(KeywordResultList* results, bool final) {
  if (results == nullptr || !opts_.kws_mode || !valid_) return;
  if (opts_.fast_wuw_tail_sil_frm_num < 1) {
    if (final) return;
    KeywordResult* r = DetectOneKeyword();
    if (r != nullptr) results->push_back(r);
    return;
  }
  // At the end no more frames will come, so held results are handed over without the silence test
  // and with their times unchanged. Ownership moves to results; clear() then drops only the
  // records.
  if (final) {
    for (PendingRecord& record : pending_) {
      if (record.result != nullptr) results->push_back(record.result);
    }
    pending_.clear();
    return;
  }
  const int32_t window = opts_.fast_wuw_tail_frm_num_do_sil_det;
  // With a window of 3, a record added in call 1 is judged at the start of call 4, when the queue
  // holds three records. One leaves and one enters per call from then on, so the size stays at the
  // window.
  if (!pending_.empty() && static_cast<int64_t>(pending_.size()) == window) {
    // Copied because pop_front destroys the record. The copy's pointer is now the only hold on the
    // result, which must be either passed on or deleted below.
    PendingRecord oldest = pending_.front();
    pending_.pop_front();
    if (oldest.result != nullptr) {
      // The silence must be in one piece: if 10 frames are asked for, runs of 6 and 5 do not pass.
      if (LongestTrueRun(oldest.flags) >= opts_.fast_wuw_tail_sil_frm_num) {
        KeywordResult* r = oldest.result;
        // The decision falls a whole window after the keyword's end, so end, detection time and
        // duration grow by it while start_time stays. A window of 20 frames at 0.01 s adds 0.2 s.
        const float shift = frame_shift_ * static_cast<float>(window);
        r->duration_frames += window;
        r->detect_time += shift;
        r->end_time += shift;
        r->pduration += shift;
        results->push_back(r);
      } else {
        DeleteKeywordResult(&oldest.result);
        if (opts_.debug_mode) {
          DERADUDO_LOG("Debug") << "decoder detected but ignored, "
                                << "no enough sil frames after wakeup word!";
        }
      }
    }
  }
  KeywordResult* r = DetectOneKeyword();
  // Main and prefix keywords skip the wait for trailing silence. Clearing r passes ownership on
  // and lets an empty record take the place in the queue, which keeps the count of calls right.
  if (r != nullptr && (r->is_main || r->type == "prefix")) {
    results->push_back(r);
    r = nullptr;
  }
  if (window < 1 && r == nullptr) {
    // Records are only ever examined when the window is at least one
    // frame; without one, only held results are kept (for the final flush).
    return;
  }
  pending_.push_back(PendingRecord{r, {}});
}

// Returns a new result that the caller owns, or null. It traces the path back to the keyword,
// compares the average score with the thresholds, checks the silence in front, and only then
// builds the result and runs the gates that need segments.
KeywordResult* WfstDecoder::DetectOneKeyword() {
  Elem* end_elem = toks_.Find(graph_->keyword_end_state());
  if (end_elem == nullptr) return nullptr;
  const WfstToken* end = end_elem->val;
  const int32_t start_state = fst_->Start();

  // Trace the words back to the keyword's start token.
  const WfstToken* t = end;
  int32_t count = 0;
  int32_t keyword_label = 0;
  int32_t keyword_index = -1;
  // Follows word_link from the newest token back. Labels equal to sb_label_ count as segments, the
  // first other label is the keyword, and a second other label belongs to an earlier word and ends
  // the trace. Going back over sb, sb, keyword gives a count of 3, the keyword's own label
  // included.
  if (end->arc.next_state != start_state) {
    while (t != nullptr) {
      if (t->arc.output_label != 0 || t->prev == nullptr) {
        const int32_t label = t->arc.output_label;
        if (label == sb_label_) {
          ++count;
        } else if (keyword_label == 0) {
          keyword_label = label;
          keyword_index = KeywordOfLabel(label);
          ++count;
        } else {
          break;
        }
      }
      if (t->word_link == nullptr) break;
      t = t->word_link;
      if (t->arc.next_state == start_state) break;
    }
  }
  // The token just before the keyword's first segment. The running sums and frame numbers below
  // are measured from it.
  const WfstToken* start = t;
  auto& keywords = graph_->keywords();
  if (keywords.empty() || keyword_index < 0 ||
      static_cast<size_t>(keyword_index) >= keywords.size() || start == nullptr) {
    return nullptr;
  }
  // A copy on purpose: the dynamic thresholds lower its values for this candidate only, and the
  // graph's own parameters stay as they are.
  KeywordParams p = keywords[keyword_index];
  if (!p.activation) return nullptr;

  float expected = 0.0f;
  // A self-defined keyword gets its threshold from the pdfs on its path, each weighted by the
  // frames spent in it. Three frames at -0.4 and one at -0.8 give -2.0 / 4 = -0.5.
  if (p.self_define && !opts_.pdfid_threshold1_file.empty()) {
    double sum = 0.0;
    int32_t frames = 0;
    const WfstToken* later = end;
    const WfstToken* x = end;
    while (x != nullptr) {
      // The number of frames between two neighbouring tokens, credited to the later one's input
      // label. It is 0 on the first pass and for tokens that consume no frame, and those are
      // skipped.
      const int32_t d = later->frame - x->frame;
      if (d >= 1) {
        const int32_t pdf = trans_pdf_[later->arc.input_label];
        if (pdf >= 0) sum += pdf_threshold1_[pdf] * d;
        frames += d;
        if (opts_.debug_mode) {
          DERADUDO_LOG_FROM("Information", "DetectKeyword")
              << "(pdf_id=" << pdf << ",time=[" << x->frame << "," << later->frame << "]"
              << ",durfrmnum=" << d << ",phn=" << trans_phone_[later->arc.input_label] << ")";
        }
      }
      if (x->arc.next_state == start_state && x != end) break;
      later = x;
      x = x->prev;
    }
    expected = frames > 0 ? static_cast<float>(sum / frames) : 0.0f;
    if (opts_.debug_mode) {
      DERADUDO_LOG_FROM("Information", "DetectKeyword")
          << "expect_thres1=" << sum << ", word_dura_frmnum=" << frames
          << ", avg_threshold1=" << expected;
    }
    // Finds the start anew, this time not stopping at another word's label but only at a token
    // entering the start state or at the end of the links.
    for (start = end; start->word_link != nullptr && start->arc.next_state != start_state;) {
      start = start->word_link;
    }
  }

  // The sums in a token run on from earlier frames, so the difference of two tokens gives the
  // totals of the keyword alone.
  const int32_t dur = end->frame - start->frame;
  const float sum_am = end->sum_am - start->sum_am;
  const float sum_max = end->sum_max - start->sum_max;
  const float sum_sil = end->sum_sil - start->sum_sil;
  const float sum_gbg = end->sum_gbg - start->sum_gbg;
  // Average gap per frame between the path and the sum of maxima. With sum_am -50, sum_max -30 and
  // 40 frames it is -0.5, which passes a threshold of -0.6 but not one of -0.4.
  const float am_maxam = (sum_am - sum_max) / static_cast<float>(dur);
  ScoreFile("total duration_frame=%d\n", dur);
  ScoreFile("total sum_am=%f\n", sum_am);
  ScoreFile("total sum_max=%f\n", sum_max);
  ScoreFile("total sum_sil=%f\n", sum_sil);
  ScoreFile("total sum_gbg=%f\n", sum_gbg);
  ScoreFile("total am_maxam=%f\n", am_maxam);
  ScoreFile("total avg_sum_am=%f\n", sum_am / static_cast<float>(dur));

  bool low_used = false;
  if (p.self_define) {
    if (opts_.pdfid_threshold1_file.empty()) {
      DERADUDO_LOG_FROM("Information", "DetectKeyword")
          << "loss the pdfid2thres file, default threshold is -0.5";
      expected = -0.5f;
    }
    if (am_maxam >= expected) {
      DERADUDO_LOG_FROM("Information", "DetectKeyword")
          << "accept"
          << ",real am score=" << am_maxam << ",expect threshold1=" << expected;
    } else {
      DERADUDO_LOG_FROM("Information", "DetectKeyword")
          << "reject by expect threshold1"
          << ",real am score=" << am_maxam << ",expect threshold1=" << expected;
      return nullptr;
    }
  } else {
    // Only the keyword at index 0 has dynamic thresholds. In the low state its limits drop by
    // their beams. In the normal state, a best score that comes within the beam of threshold1
    // starts the pre-low timer, which TryChangeThreshold acts on: with threshold1 -0.5 and a beam
    // of 0.2, a score of -0.65 is enough.
    if (dynamic_enabled_ && keyword_index == 0) {
      cur_am_max_ = std::max(cur_am_max_, am_maxam);
      if (threshold_status_ == kLowThreshold) {
        p.threshold1 -= p.threshold1_beam;
        p.subseg_threshold -= p.subseg_threshold_beam;
        p.threshold2 -= p.threshold2_beam;
        p.min_dur -= p.min_dur_beam;
        low_used = true;
      } else if (threshold_status_ == kNormalThreshold && !pre_low_pending_ &&
                 cur_am_max_ > p.threshold1 - p.threshold1_beam) {
        threshold_status_ = kPreLowThreshold;
        pre_low_start_ = Now();
        pre_low_pending_ = true;
        DERADUDO_LOG_FROM("Information", "DetectKeyword")
            << "enter kPreLowThreshold,threshold_status_=" << threshold_status_
            << ", cur_am_max_=" << cur_am_max_;
      }
    }
    // The lower of the two thresholds decides here; credibility later tells which was met. Written
    // as a negated >= so that a NaN score is refused too.
    if (!(am_maxam >= std::min(p.threshold1_transmit, p.threshold1))) {
      ScoreFile("reject by the threshold1\n");
      return nullptr;
    }
  }

  const int32_t head = opts_.wuw_head_frm_num_do_sil_det;
  const int32_t first = start->frame;
  // A keyword starting earlier than the window is long has too few frames before it, and the check
  // is skipped.
  if (first >= head) {
    int32_t silent = 0;
    // Counts silent frames from the start frame backwards: start 100 and a window of 30 cover
    // frames 100 down to 71. Unlike the trailing check, the silent frames need not be adjacent.
    for (int32_t f = first; head >= 1 && f > first - head; --f) silent += SilenceFlag(f) ? 1 : 0;
    if (silent < opts_.wuw_head_sil_frm_num) {
      if (opts_.debug_mode) {
        DERADUDO_LOG("Debug") << "decoder detected but ignored, "
                              << "no enough sil frames before wakeup word!";
      }
      return nullptr;
    }
  }

  KeywordResult* r = new KeywordResult();
  r->keyword_index = keyword_index;
  r->keyword = OutputSymbol(keyword_label);
  r->cc_name = p.cc_name;
  r->pinyin = p.pinyin;
  r->is_main = p.is_main;
  r->type = p.type;
  r->threshold1_transmit = p.threshold1_transmit;
  r->threshold2_transmit = p.threshold2_transmit;
  r->transmit_level = p.transmit_level;
  r->high_threshold = p.high_threshold;
  // Taken from the copy, so the result carries the thresholds in force for this candidate, lowered
  // or not.
  r->threshold1 = p.threshold1;
  r->cc_threshold = p.threshold2;
  r->low_threshold_used = low_used;
  r->detect_time = r->end_time = frame_shift_ * static_cast<float>(end->frame);
  r->start_time = frame_shift_ * static_cast<float>(start->frame);
  // Stays at -1 unless EstimateTailSpeechBegin finds speech after the keyword.
  r->tail_speech_begin = -1.0f;
  r->duration_frames = dur;
  r->pduration = r->end_time - r->start_time;
  const float rd = 1.0f / static_cast<float>(dur);
  r->pam = sum_am * rd;
  r->pam_maxam = (sum_am - sum_max) * rd;
  r->pam_sil = (sum_am - sum_sil) * rd;
  r->pam_gbg = (sum_am - sum_gbg) * rd;
  r->psil_gbg = (sum_sil - sum_gbg) / static_cast<float>(dur);
  r->amscore = sum_am;
  r->amscore_avg = sum_am / static_cast<float>(r->duration_frames);

  bool ok = true;
  // For a self-defined keyword this is the first test against its own thresholds, since above it
  // met only the expected value.
  if (!(r->pam_maxam >= std::min(p.threshold1_transmit, p.threshold1))) {
    ScoreFile("reject by the threshold1\n");
    ok = false;
  }
  if (ok && !(r->amscore >= p.amscore_thres && r->amscore_avg >= p.amscore_avg_thres)) {
    if (opts_.debug_mode) {
      DERADUDO_LOG("Debug") << "reject by the am_score"
                            << ", kws_name=" << p.name << ", thres=(amscore=" << p.amscore_thres
                            << ", amscore_avg=" << p.amscore_avg_thres
                            << "), real_val=(amscore=" << r->amscore
                            << ", amscore_avg=" << r->amscore_avg << ")";
    }
    ok = false;
  }
  if (ok) {
    // 2 marks a keyword that passed by the transmit threshold alone. With threshold1 -0.5 and
    // threshold1_transmit -0.8, a score of -0.6 gives 2 and one of -0.4 gives 0.
    r->credibility = (r->pam_maxam < p.threshold1 && r->pam_maxam >= p.threshold1_transmit) ? 2 : 0;
    // Must come before the gates, as two of them read the segments, and after pduration is set, as
    // the relative durations divide by it.
    FillSegments(r, end, count);
    ok = IsDurationAcceptable(*r, p) && IsSubSegLevelDurAcceptable(*r, p) &&
         IsSubSegScoreAcceptable(*r, p);
  }
  if (!ok) {
    DeleteKeywordResult(&r);
    return nullptr;
  }
  EstimateTailSpeechBegin(r, keyword_label, start->frame);
  // The start token lies one frame before the keyword's first: start frame 100 becomes 1.01 s at a
  // shift of 0.01. Done last, so pduration and the segment times keep the unshifted start.
  r->start_time += frame_shift_;
  return r;
}

// Walks the word links from the end and fills the list from the back, so segments come out in
// spoken order. Each one runs from the linked token to its own, which makes the end of one the
// start of the next. If the links run out early, the front entries keep their default values.
void WfstDecoder::FillSegments(KeywordResult* r, const WfstToken* end, int32_t count) {
  r->segments.assign(static_cast<size_t>(std::max(count, 0)), KeywordSegment());
  const WfstToken* t = end;
  for (int32_t k = count - 1; k >= 0 && t != nullptr && t->word_link != nullptr; --k) {
    const WfstToken* l = t->word_link;
    KeywordSegment& s = r->segments[k];
    s.name = OutputSymbol(t->arc.output_label);
    s.start_time = frame_shift_ * static_cast<float>(l->frame);
    s.end_time = frame_shift_ * static_cast<float>(t->frame);
    s.duration_frames = t->frame - l->frame;
    s.duration = s.end_time - s.start_time;
    s.rel_duration = s.duration / r->pduration;
    const float am = t->sum_am - l->sum_am;
    const float mx = t->sum_max - l->sum_max;
    const float sil = t->sum_sil - l->sum_sil;
    const float gbg = t->sum_gbg - l->sum_gbg;
    const float rd = 1.0f / static_cast<float>(s.duration_frames);
    s.am = am * rd;
    s.am_maxam = (am - mx) * rd;
    s.am_sil = (am - sil) * rd;
    s.am_gbg = (am - gbg) * rd;
    s.sil_gbg = (sil - gbg) / static_cast<float>(s.duration_frames);
    const char* name = s.name.c_str();
    ScoreFile("segstr=%s duration_sec=%f\n", name, s.duration);
    ScoreFile("segstr=%s relative_duration=%f\n", name, s.rel_duration);
    ScoreFile("segstr=%s am=%f\n", name, s.am);
    ScoreFile("segstr=%s am_maxam=%f\n", name, s.am_maxam);
    ScoreFile("segstr=%s am_sil=%f\n", name, s.am_sil);
    ScoreFile("segstr=%s am_gbg=%f\n", name, s.am_gbg);
    ScoreFile("segstr=%s sil_gbg=%f\n", name, s.sil_gbg);
    t = l;
  }
}

// Both limits are inclusive. min_dur may already be lowered by its beam, as p is the caller's
// adjusted copy.
bool WfstDecoder::IsDurationAcceptable(const KeywordResult& r, const KeywordParams& p) {
  if (r.pduration > p.max_dur) {
    ScoreFile("detect duration too long, rejected\n");
    return false;
  }
  if (r.pduration < p.min_dur) {
    ScoreFile("detect duration too short, rejected\n");
    return false;
  }
  return true;
}

bool WfstDecoder::IsSubSegLevelDurAcceptable(const KeywordResult& r, const KeywordParams& p) {
  if (p.each_subseg_min_dur.empty() || r.segments.empty()) return true;
  for (size_t i = 0; i < r.segments.size(); ++i) {
    // A list of the wrong length is logged but does not refuse the keyword; segments that do have
    // a value are still judged.
    if (p.each_subseg_min_dur.size() >= 2 && p.each_subseg_min_dur.size() != r.segments.size()) {
      DERADUDO_LOG_FROM("Error", "IsSubSegLevelDurAcceptable")
          << "each_subseg_min_dur for kw: " << p.name << "not properly set!";
    }
    const float duration = r.segments[i].duration;
    float limit = 0.0f;
    // A segment without a value of its own has no limit.
    if (SegmentLimit(p.each_subseg_min_dur, i, &limit) && duration < limit) {
      if (opts_.debug_mode) {
        DERADUDO_LOG("Debug") << "rejected by each_subseg_min_dur, kw's " << i
                              << "'th seg duration_sec is : " << duration
                              << ", while subseg_min_dur is : " << limit;
      }
      return false;
    }
    if (SegmentLimit(p.each_subseg_max_dur, i, &limit) && duration > limit) {
      if (opts_.debug_mode) {
        DERADUDO_LOG("Debug") << "rejected by each_subseg_max_dur, kw's " << i
                              << "'th seg duration_sec is : " << duration
                              << ", while subseg_max_dur is : " << limit;
      }
      return false;
    }
  }
  return true;
}

bool WfstDecoder::IsSubSegScoreAcceptable(const KeywordResult& r, const KeywordParams& p) {
  // A subseg_threshold of zero or more turns this common limit off; a negative one applies to all
  // segments alike.
  if (!(p.subseg_threshold >= 0.0f)) {
    // k is tested before it is decreased, so the body sees size - 1 down to 0 and an empty list is
    // skipped without the unsigned index wrapping.
    for (size_t k = r.segments.size(); k-- > 0;) {
      if (!(r.segments[k].am_maxam >= p.subseg_threshold)) {
        if (opts_.debug_mode) {
          DERADUDO_LOG("Debug") << "rejected by subseg_threshold, kw's " << k
                                << "'th seg am_maxam is : " << r.segments[k].am_maxam
                                << ", while subseg_thresh is : " << p.subseg_threshold;
        }
        return false;
      }
    }
  }
  if (p.each_subseg_threshold.empty() || r.segments.empty()) return true;
  for (size_t i = 0; i < r.segments.size(); ++i) {
    if (p.each_subseg_threshold.size() >= 2 &&
        p.each_subseg_threshold.size() != r.segments.size()) {
      DERADUDO_LOG_FROM("Error", "IsSubSegScoreAcceptable")
          << "subseg_threshold for kw: " << p.name << "not properly set!";
    }
    float limit = 0.0f;
    if (SegmentLimit(p.each_subseg_threshold, i, &limit) && r.segments[i].am_maxam < limit) {
      if (opts_.debug_mode) {
        DERADUDO_LOG("Debug") << "rejected by each_subseg_threshold, kw's " << i
                              << "'th seg am_maxam is : " << r.segments[i].am_maxam
                              << ", while subseg_thresh is : " << limit;
      }
      return false;
    }
  }
  return true;
}

// Sets tail_speech_begin only if the best active token of all is one that passed this keyword
// after its start. If some other path scores higher, the result keeps -1.
void WfstDecoder::EstimateTailSpeechBegin(KeywordResult* r, int32_t keyword_label,
                                          int32_t start_frame) {
  const WfstToken* best = nullptr;
  const WfstToken* keyword_best = nullptr;
  for (const Elem* e = toks_.GetList(); e != nullptr; e = e->tail) {
    const WfstToken* t = e->val;
    if (best == nullptr || t->score > best->score) best = t;
    if (t->kw_label == keyword_label && t->kw_frame > start_frame &&
        (keyword_best == nullptr || t->score > keyword_best->score)) {
      keyword_best = t;
    }
  }
  if (keyword_best == nullptr || keyword_best != best) return;
  for (const WfstToken* t = best; t != nullptr; t = t->word_link) {
    if (t->arc.output_label == keyword_label) {
      // The offset may not point past the decoded frames: a keyword token at frame 120 with an
      // offset of 5 gives 123 when num_frame_ is 123.
      r->tail_speech_begin =
          frame_shift_ *
          static_cast<float>(std::min(num_frame_, t->frame + opts_.tany_speech_beg_offset));
      return;
    }
    if (t->word_link == nullptr) return;
  }
}

// Moves the dynamic thresholds on by time alone: from pre-low to low after more than a second, and
// from low back to normal after kws_recover_time, given in seconds while the clock counts
// milliseconds. DetectOneKeyword makes the step from normal to pre-low.
void WfstDecoder::TryChangeThreshold() {
  const double now = Now();
  if (threshold_status_ == kLowThreshold) {
    if (now - low_start_ > static_cast<double>(opts_.kws_recover_time) * 1000.0) {
      threshold_status_ = kNormalThreshold;
      pre_low_pending_ = false;
      DERADUDO_LOG_FROM("Information", "TryChangeThreshold")
          << "TryChangeThreshold:overtime, threshold_status_ enter kNormalThreshold"
          << ", threshold_status_=" << threshold_status_ << ", cur_am_max_=" << cur_am_max_;
      low_start_ = 0.0;
      // Forgets the old peak; otherwise the next candidate, however poor, could start the pre-low
      // timer again on the strength of it.
      cur_am_max_ = kMinusInf;
    }
  } else if (threshold_status_ == kPreLowThreshold && pre_low_pending_) {
    if (now - pre_low_start_ > kPreLowDelayMs) {
      threshold_status_ = kLowThreshold;
      pre_low_pending_ = false;
      DERADUDO_LOG_FROM("Information", "TryChangeThreshold")
          << "TryChangeThreshold:threshold_status_ enter kLowThreshold"
          << ", threshold_status_=" << threshold_status_ << ", cur_am_max_=" << cur_am_max_;
      pre_low_start_ = 0.0;
      cur_am_max_ = kMinusInf;
      // The recovery time of the low state runs from this moment.
      low_start_ = now;
    }
  }
}

// Drops the peak score and any waiting pre-low timer. In the low state the recovery time is
// counted afresh from this call.
void WfstDecoder::ResetScoreTracking() {
  pre_low_pending_ = false;
  cur_am_max_ = kMinusInf;
  low_start_ = Now();
}

// Ends the scorer's work and returns its status, or 0 without a scorer. The rest serves the log:
// it works out the limits in force for keyword 0 in local copies, with the same subtractions as
// DetectOneKeyword, so a change there has to be repeated here.
int32_t WfstDecoder::EndUtterance() {
  if (dynamic_enabled_ && !graph_->keywords().empty()) {
    const KeywordParams& k = graph_->keywords()[0];
    float t1 = k.threshold1;
    float t2 = k.threshold2;
    float sub = k.subseg_threshold;
    float min_dur = k.min_dur;
    if (threshold_status_ == kLowThreshold) {
      DERADUDO_LOG_FROM("Information", "EndUtterance")
          << "kw.subseg_threshold_beam=" << k.subseg_threshold_beam
          << ",kw.min_dur_beam=" << k.min_dur_beam;
      t1 -= k.threshold1_beam;
      t2 -= k.threshold2_beam;
      sub -= k.subseg_threshold_beam;
      min_dur -= k.min_dur_beam;
    }
    DERADUDO_LOG_FROM("Information", "EndUtterance")
        << "EndUtterance:threshold_status_=" << threshold_status_ << ", cur_am_max_=" << cur_am_max_
        << ", num_frame=" << num_frame_
        << ", voice_time=" << frame_shift_ * static_cast<float>(num_frame_)
        << ", current_threshold1=" << t1 << ", current_threshold2=" << t2
        << ", current_subseg_threshold=" << sub << ", current_min_dur=" << min_dur;
  }
  return scorer_ != nullptr ? scorer_->EndDecoding() : 0;
}

}  // namespace deradudo
