/*
 * Aligns each keyword with a sliding window of acoustic scores and reports the best one. Decode
 * stores incoming frames in a ring; once a window is complete, ScoreWindow copies it out in time
 * order, runs a Viterbi alignment per keyword and keeps the best score, which DetectKeyword then
 * turns into a record. Until the first window is full, a strong final label can trigger scoring of
 * a shorter one. BeginUtterance clears the ring, the window position and the best hit together, as
 * they all depend on the same frame numbering.
 */
#include "common/engine_core/kwsr/decoder/ctc_win_decoder.h"

#include <algorithm>
#include <cmath>
#include <iomanip>
#include <numeric>
#include <sstream>

#include "common/engine_core/base/engine_log.h"
#include "common/engine_core/base/option_table.h"
#include "common/engine_core/base/parse_options.h"
#include "common/engine_core/kwsr/decoder/pdf_threshold_file.h"

namespace deradudo {
namespace {

// Lies below any alignment score, so the first keyword that aligns replaces it.
constexpr float kNoScore = -3.4028235e38f;

}  // namespace

void CtcWinDecoderOptions::Register(ParseOptions* po) {
  RegisterOptionTable(po, "CtcWinDecoder::",
                      {
                          {"ctc_print_score", &ctc_print_score, "ctc_print_score"},
                          {"ctc_frame_len", &ctc_frame_len, "ctc_frame_len"},
                          {"ctc_shift_frame", &ctc_shift_frame, "ctc_shift_frame"},
                      });
}

CtcWinDecoder::CtcWinDecoder(const CtcWinDecoderOptions& options, KwsrGraph* graph,
                             const AcousticModel* /*am*/, AcousticModelScorer* scorer,
                             const PhoneSet* /*phones*/)
    : frame_len_(options.ctc_frame_len),
      shift_frames_(options.ctc_shift_frame),
      best_score_(kNoScore),
      opts_(options),
      graph_(graph),
      scorer_(scorer) {
  if (graph_ == nullptr || scorer_ == nullptr) {
    DERADUDO_LOG_FROM("Error", "CtcWinDecoder") << "keyword graph and scorer are required";
    return;
  }
  num_pdfs_ = static_cast<int32_t>(scorer_->NumPdfs());
  pdf_threshold1_.assign(static_cast<size_t>(num_pdfs_) + 1, 0.0f);
  // The thresholds start at -1, with one extra entry at the end left at 0, before the file is read
  // into the table.
  std::fill(pdf_threshold1_.begin(), pdf_threshold1_.begin() + num_pdfs_, -1.0f);
  ReadPdfidThreshold(opts_.pdfid_threshold1_file, num_pdfs_, &pdf_threshold1_);
  keyword_first_pdfs_ = graph_->keyword_first_pdfs();
  if (opts_.debug_mode && !opts_.am_score_file.empty()) {
    score_file_ = std::fopen(opts_.am_score_file.c_str(), "w+");
  }
  valid_ = true;
  // A window longer than the ring could never be complete, because its first frames would be
  // overwritten before the last arrived. The length is clamped even when refused, so that the
  // buffers below get a usable size.
  if (frame_len_ < 1 || frame_len_ > kRingFrames || shift_frames_ < 1) {
    DERADUDO_LOG_FROM("Error", "CtcWinDecoder")
        << "ctc_frame_len must lie in 1.." << kRingFrames << " and ctc_shift_frame be positive";
    valid_ = false;
    frame_len_ = std::min(std::max(frame_len_, 1), kRingFrames);
  }
  for (size_t k = 0; k < keyword_first_pdfs_.size(); ++k) {
    WindowRecord w;
    w.labels = keyword_first_pdfs_[k];
    for (int32_t label : w.labels) {
      if (label < 0 || label >= num_pdfs_) {
        DERADUDO_LOG_FROM("Error", "CtcWinDecoder")
            << "keyword " << k << " has label " << label << " outside the " << num_pdfs_
            << " outputs of the acoustic model";
        valid_ = false;
      }
    }
    w.window_frames = frame_len_;
    // Blanks surround each label: {5, 8} becomes blank, 5, blank, 8, blank, which makes 2 * 2 + 1
    // = 5 states with the labels at the odd positions.
    w.state_count = 2 * static_cast<int32_t>(w.labels.size()) + 1;
    // Stored flat, one row of frame_len_ cells per state.
    w.alpha.assign(static_cast<size_t>(w.state_count) * frame_len_, 0.0f);
    w.back.assign(static_cast<size_t>(w.state_count) * frame_len_, 0);
    w.ext_labels.assign(static_cast<size_t>(w.state_count), blank_);
    for (size_t i = 0; i < w.labels.size(); ++i) w.ext_labels[2 * i + 1] = w.labels[i];
    windows_.push_back(std::move(w));
  }
  keyword_count_ = static_cast<int32_t>(windows_.size());
  ring_.assign(static_cast<size_t>(kRingFrames) * num_pdfs_, 0.0f);
  // Holds the frame number in each slot, with -1 for an empty one, so that windows can be found by
  // frame number.
  ring_frames_.assign(kRingFrames, -1);
  window_.assign(static_cast<size_t>(frame_len_) * num_pdfs_, 0.0f);
}

CtcWinDecoder::~CtcWinDecoder() {
  if (score_file_ != nullptr) std::fclose(score_file_);
}

// A best_keyword_ of -1 is what tells DetectOne that there is nothing to report.
void CtcWinDecoder::ResetBest() {
  best_start_ = best_end_ = 0;
  best_score_ = kNoScore;
  best_keyword_ = -1;
}

void CtcWinDecoder::BeginUtterance() {
  if (scorer_ != nullptr) scorer_->Reset();
  frames_received_ = 0;
  window_start_ = 0;
  ring_start_ = ring_count_ = 0;
  std::fill(ring_frames_.begin(), ring_frames_.end(), -1);
  for (WindowRecord& w : windows_) {
    std::fill(w.alpha.begin(), w.alpha.end(), 0.0f);
    std::fill(w.back.begin(), w.back.end(), 0);
  }
  ResetBest();
  // Allows early scoring again for the new utterance.
  first_window_ = true;
}

void CtcWinDecoder::PushFrame(int32_t frame, const float* row) {
  // A full ring gives up its oldest frame. If that was slot 3, the start moves to 4 and the
  // position computed next wraps round to slot 3, the one just freed.
  if (ring_count_ == kRingFrames) {
    ring_frames_[ring_start_] = -1;
    ring_start_ = (ring_start_ + 1) % kRingFrames;
    --ring_count_;
  }
  const int32_t pos = (ring_start_ + ring_count_) % kRingFrames;
  float* dst = ring_.data() + static_cast<size_t>(pos) * num_pdfs_;
  if (row == nullptr) {
    // A frame without scores still takes a slot, which keeps the frame numbers in the ring
    // consecutive.
    std::fill(dst, dst + num_pdfs_, 0.0f);
  } else {
    std::copy(row, row + num_pdfs_, dst);
  }
  ring_frames_[pos] = frame;
  ++ring_count_;
}

int32_t CtcWinDecoder::OldestRingFrame() const {
  return ring_count_ == 0 ? -1 : ring_frames_[ring_start_];
}

int32_t CtcWinDecoder::NewestRingFrame() const {
  return ring_count_ == 0 ? -1 : ring_frames_[(ring_start_ + ring_count_ - 1) % kRingFrames];
}

// Copies the frames first to last into window_, with the first in row 0, and returns the number of
// rows. The result is 0 if either end is absent from the ring, whether already overwritten or not
// yet received.
int32_t CtcWinDecoder::CopyWindow(int32_t first, int32_t last) {
  int32_t a = -1;
  int32_t b = -1;
  for (int32_t i = 0; i < ring_count_; ++i) {
    const int32_t pos = (ring_start_ + i) % kRingFrames;
    if (ring_frames_[pos] == first) a = pos;
    if (ring_frames_[pos] == last) b = pos;
  }
  if (a < 0 || b < 0) return 0;
  int32_t row = 0;
  for (int32_t pos = a;; pos = (pos + 1) % kRingFrames) {
    // window_ has room for frame_len_ rows and no more.
    if (row >= frame_len_) break;
    std::copy(ring_.begin() + static_cast<std::ptrdiff_t>(pos) * num_pdfs_,
              ring_.begin() + static_cast<std::ptrdiff_t>(pos + 1) * num_pdfs_,
              window_.begin() + static_cast<std::ptrdiff_t>(row) * num_pdfs_);
    ++row;
    if (pos == b) break;
  }
  return row;
}

// Stores the whole batch before scoring, then handles at most one full window per call. With a
// length of 100 and a shift of 10, frames 0 to 99 are scored once 100 frames are in, and the next
// window is 10 to 109.
void CtcWinDecoder::Decode(const xnnFloatRuntimeMatrix* /*features*/, int32_t n,
                           KeywordResultList* results) {
  if (!valid_ || n <= 0) return;
  for (int32_t f = frames_received_; f < frames_received_ + n; ++f) {
    const float* row = scorer_->GetFrameScores(f);
    PushFrame(f, row);
    if (opts_.ctc_print_score && keyword_count_ > 0 && row != nullptr) {
      std::vector<int32_t> order(num_pdfs_);
      std::iota(order.begin(), order.end(), 0);
      std::stable_sort(order.begin(), order.end(),
                       [row](int32_t x, int32_t y) { return row[x] > row[y]; });
      for (int32_t k = 0; k < keyword_count_; ++k) {
        std::ostringstream line;
        line << "keyword=" << k << ", t=" << f << ":\t" << std::fixed << std::setprecision(3);
        // Prints the frame's score for each state of the keyword, surrounding blanks included.
        for (int32_t label : windows_[k].ext_labels) line << row[label] << '\t';
        for (int32_t r = 0; r < std::min(3, num_pdfs_); ++r) {
          line << "top" << r + 1 << ": index=" << order[r] << ",score=" << row[order[r]] << "; ";
        }
        DERADUDO_LOG_FROM("Debug", "AdvanceDecoding") << line.str();
      }
    }
  }
  frames_received_ += n;
  // Lets a keyword spoken at the very start be reported before a whole window has arrived. It can
  // fire on several calls, until the first full window has been scored.
  if (first_window_ && EarlyTrigger()) {
    ScoreWindow();
    DetectKeyword(results, false);
  }
  if (frames_received_ - window_start_ < frame_len_) return;
  ScoreWindow();
  DetectKeyword(results, false);
  first_window_ = false;
  window_start_ += shift_frames_;
}

// Looks for the last label of any keyword in the frames so far, newest first, since a strong final
// label suggests the keyword is complete. Row 0 is not examined, and fewer than two rows never
// trigger.
bool CtcWinDecoder::EarlyTrigger() {
  const int32_t end = std::min(window_start_ + frame_len_, frames_received_);
  const int32_t rows = CopyWindow(window_start_, end - 1);
  if (rows < 2) return false;
  for (const WindowRecord& w : windows_) {
    if (w.labels.empty()) continue;
    for (int32_t t = rows - 1; t >= 1; --t) {
      if (P(t, w.labels.back()) > kTriggerProbability) return true;
    }
  }
  return false;
}

// Finds the most probable path through the keyword's states and scores it by label peaks. The
// keyword needs at least one label, which ScoreWindow ensures, because states 1 and S - 2 are used
// directly.
CtcWinDecoder::WindowResult CtcWinDecoder::AlignKeyword(WindowRecord* w, int32_t frames) {
  const int32_t S = w->state_count;
  const int32_t W = w->window_frames;
  const int32_t L = static_cast<int32_t>(w->labels.size());
  auto alpha = [w, W](int32_t s, int32_t t) -> float& { return w->alpha[s * W + t]; };
  auto back = [w, W](int32_t s, int32_t t) -> int32_t& { return w->back[s * W + t]; };
  // The tables still hold the previous window. States from 2 up must be 0 at frame 0, so that a
  // path can only begin in the leading blank or the first label.
  std::fill(w->alpha.begin(), w->alpha.end(), 0.0f);
  std::fill(w->back.begin(), w->back.end(), 0);
  alpha(0, 0) = P(0, blank_);
  alpha(1, 0) = P(0, w->ext_labels[1]);
  for (int32_t t = 1; t < frames; ++t) {
    for (int32_t s = 0; s < S; ++s) {
      // Staying in the state wins ties, because the alternatives must be strictly greater.
      float e = alpha(s, t - 1);
      int32_t from = s;
      if (s >= 1 && alpha(s - 1, t - 1) > e) {
        e = alpha(s - 1, t - 1);
        from = s - 1;
      }
      // The blank between two labels may be skipped only if they differ; for {5, 5} it is the one
      // thing that separates them, so it has to be visited.
      if (s >= 2 && w->ext_labels[s] != blank_ && w->ext_labels[s] != w->ext_labels[s - 2] &&
          alpha(s - 2, t - 1) > e) {
        e = alpha(s - 2, t - 1);
        from = s - 2;
      }
      alpha(s, t) = P(t, w->ext_labels[s]) * e;
      back(s, t) = from;
    }
  }
  WindowResult results[2];
  // The keyword may fill the window to its end or be followed by blanks, so both endings are
  // traced back. Take one label with blank and label values of 0.9 and 0.1, then 0.2 and 0.8.
  // Ending in the label gives the path blank, label and the score sqrt(0.8) = 0.89; ending in the
  // blank gives label, blank and sqrt(0.1) = 0.32, so the first is returned.
  const int32_t ends[2] = {S - 2, S - 1};  // last label's state, final blank
  for (int i = 0; i < 2; ++i) {
    std::vector<int32_t> frame_label(static_cast<size_t>(frames));
    int32_t state = ends[i];
    for (int32_t t = frames - 1; t >= 0; --t) {
      frame_label[t] = w->ext_labels[state];
      if (t > 0) state = back(state, t);
    }
    // Each run of one label forms a segment; a blank or a change of label ends it.
    std::vector<std::pair<int32_t, int32_t>> segments;
    for (int32_t t = 0; t < frames && static_cast<int32_t>(segments.size()) < L;) {
      if (frame_label[t] == blank_) {
        ++t;
        continue;
      }
      int32_t u = t;
      while (u + 1 < frames && frame_label[u + 1] == frame_label[t]) ++u;
      segments.push_back({t, u});
      t = u + 1;
    }
    // A path that missed some of the labels yields too few segments and gets no score.
    if (static_cast<int32_t>(segments.size()) == L) {
      double product = 1.0;
      for (int32_t k = 0; k < L; ++k) {
        float peak = 0.0f;
        for (int32_t t = segments[k].first; t <= segments[k].second; ++t) {
          // Only the strongest frame of a segment counts, so holding a label longer does not lower
          // the score.
          peak = std::max(peak, P(t, w->labels[k]));
        }
        product *= peak;
      }
      // Positions become utterance frames: in a window starting at 200, segments 30 to 42 and 60
      // to 75 give a hit from 230 to 275.
      results[i] = {window_start_ + segments[0].first, window_start_ + segments[L - 1].second,
                    static_cast<float>(std::sqrt(product))};
    } else {
      results[i] = {0, 0, kNoScore};
    }
  }
  // The endings are compared by their peak scores and not by alpha; a tie goes to the one in the
  // label.
  return results[1].score > results[0].score ? results[1] : results[0];
}

void CtcWinDecoder::ScoreWindow() {
  // Cleared first, so that a window that cannot be copied leaves no earlier hit to be reported
  // again.
  ResetBest();
  const int32_t end = std::min(window_start_ + frame_len_, frames_received_);
  const int32_t rows = CopyWindow(window_start_, end - 1);
  window_length_ = end - window_start_;
  // Fewer rows than the window spans means that some of its frames are not in the ring.
  if (rows < window_length_ || window_length_ < 1) return;
  for (int32_t k = 0; k < keyword_count_; ++k) {
    WindowRecord& w = windows_[k];
    if (w.labels.empty()) continue;
    const WindowResult r = AlignKeyword(&w, window_length_);
    // On equal scores the earlier keyword stays, and one that did not align cannot replace the
    // initial value.
    if (r.score > best_score_) {
      best_start_ = r.start;
      best_end_ = r.end;
      best_score_ = r.score;
      best_keyword_ = k;
    }
  }
}

// Moves the window back if needed so that it ends at the last frame: with 250 frames, a length of
// 100 and a start of 160, it becomes 150 to 249. An utterance shorter than the window starts at 0.
// The hit is only scored here; DetectKeyword has to be called afterwards to report it.
void CtcWinDecoder::FinalizeDecoding() {
  if (!valid_) return;
  window_start_ = std::max(0, std::min(window_start_, frames_received_ - frame_len_));
  ScoreWindow();
}

// Works on the best hit of the window scored last and does no scoring itself.
void CtcWinDecoder::DetectKeyword(KeywordResultList* results, bool /*final*/) {
  if (!valid_ || results == nullptr || !opts_.kws_mode) return;
  KeywordResult* r = DetectOne();
  if (r != nullptr) results->push_back(r);
}

KeywordResult* CtcWinDecoder::DetectOne() {
  const int32_t k = best_keyword_;
  // The label lists and the keywords come from separate lists of the graph, so the index is
  // checked against the second.
  if (k < 0 || static_cast<size_t>(k) >= graph_->keywords().size()) return nullptr;
  const KeywordParams& p = graph_->keywords()[k];
  if (!p.activation) return nullptr;
  const CtcKeywordHit hit = {k, best_start_, best_end_, best_score_,
                             static_cast<int32_t>(windows_[k].labels.size())};
  if (!CtcHitPassesThreshold(p, hit, !opts_.pdfid_threshold1_file.empty(), ScoreFile())) {
    return nullptr;
  }
  KeywordResult* r = NewCtcKeywordResult(p, hit, frame_shift_);
  bool ok = false;
  if (CtcResultPassesThreshold1(*r, p, ScoreFile())) {
    r->credibility = 0;
    ok = IsDurationAcceptable(*r, p, hit.label_count);
  }
  // As the caller appends any non-null pointer, a rejected record must leave r null here.
  if (!ok) DeleteKeywordResult(&r);
  return r;
}

bool CtcWinDecoder::IsDurationAcceptable(const KeywordResult& result, const KeywordParams& keyword,
                                         int32_t label_count) {
  return CtcDurationAcceptable(result, keyword, label_count, ScoreFile());
}

// Without a scorer there is nothing to finish, and 0 is returned.
int32_t CtcWinDecoder::EndUtterance() { return scorer_ != nullptr ? scorer_->EndDecoding() : 0; }

float CtcWinDecoder::GetKeywordEndtimeOffset(int32_t keyword_index) const {
  const auto& keywords = graph_->keywords();
  if (keyword_index < 0 || static_cast<size_t>(keyword_index) >= keywords.size()) return 0.0f;
  return keywords[keyword_index].endtime_offset;
}

std::string CtcWinDecoder::GetAsrResult() {
  DERADUDO_LOG_FROM("Information", "GetAsrResult")
      << "wrong function call:CtcWinDecoder::GetAsrResult";
  return std::string();
}

// Alignments are used only inside window scoring and are not kept, so this logs the call and
// returns an empty list.
std::vector<DecoderResultItem> CtcWinDecoder::GetAlignResult() {
  DERADUDO_LOG_FROM("Information", "GetAlignResult")
      << "wrong function call:CtcWinDecoder::GetAlignResult";
  return {};
}

}  // namespace deradudo
