/*
 * Feeds acoustic model scores one frame at a time into a prefix beam search and looks for keyword
 * label sequences in the surviving prefixes. BeginUtterance must come before Decode, because it
 * sizes the frame buffer and sets the decoder's and the search's frame counters to zero together.
 * After each batch in keyword mode, Detect takes the first match, scores it from the label peaks
 * and passes it through the shared threshold and duration checks. A result that survives is
 * appended to the caller's list.
 */
#include "common/engine_core/kwsr/decoder/ctc_prefix_decoder.h"

#include <algorithm>
#include <cmath>
#include <iomanip>
#include <limits>
#include <numeric>
#include <sstream>

#include "common/engine_core/base/engine_log.h"
#include "common/engine_core/base/option_table.h"
#include "common/engine_core/base/parse_options.h"

namespace deradudo {

// Only the fields listed here can be set through the parser; the mode flags and file names have to
// be filled in by whoever builds the options.
void CtcPrefixDecoderOptions::Register(ParseOptions* po) {
  RegisterOptionTable(
      po, "CtcPrefixDecoder::",
      {
          {"ctc_print_score", &ctc_print_score, "ctc_print_score"},
          {"ctc_prefix_score_beam", &ctc_prefix_score_beam, "ctc_prefix_score_beam"},
          {"ctc_prefix_path_beam", &ctc_prefix_path_beam, "ctc_prefix_path_beam"},
          {"ctc_prefix_use_filter", &ctc_prefix_use_filter, "ctc_prefix_use_filter"},
          {"ctc_max_seg_interval_frms", &ctc_max_seg_interval_frms, "ctc_max_seg_interval_frms"},
      });
}

CtcPrefixDecoder::CtcPrefixDecoder(const CtcPrefixDecoderOptions& options, KwsrGraph* graph,
                                   const AcousticModel* /*am*/, AcousticModelScorer* scorer,
                                   const PhoneSet* phones)
    : phones_(phones),
      score_(std::numeric_limits<float>::lowest()),
      opts_(options),
      graph_(graph),
      scorer_(scorer) {
  if (opts_.debug_mode && !opts_.am_score_file.empty()) {
    // An earlier score file of this name is truncated. If opening fails the pointer stays null and
    // score lines are silently skipped.
    debug_file_ = std::fopen(opts_.am_score_file.c_str(), "w+");
  }
  InitCtcPrefixDecoder();
}

CtcPrefixDecoder::~CtcPrefixDecoder() {
  if (search_) search_->Reset();
  if (debug_file_ != nullptr) std::fclose(debug_file_);
}

void CtcPrefixDecoder::InitCtcPrefixDecoder() {
  DERADUDO_LOG_FROM("Information", "InitCtcPrefixDecoder") << "use prefix_decoder";
  // Created before the checks, so that BeginUtterance and beam_search() have an object to work on
  // even when the graph is refused.
  search_.reset(new CtcPrefixBeamSearch(opts_.ctc_prefix_score_beam, opts_.ctc_prefix_path_beam));
  if (graph_ == nullptr || scorer_ == nullptr) {
    DERADUDO_LOG_FROM("Error", "InitCtcPrefixDecoder") << "keyword graph and scorer are required";
    return;
  }
  const int64_t outputs = static_cast<int64_t>(scorer_->NumPdfs());
  const auto& labels = graph_->keyword_first_pdfs();
  valid_ = true;
  for (size_t k = 0; k < graph_->keywords().size(); ++k) {
    // A keyword without a label list gets an empty one, which keeps this vector's indices equal to
    // the graph's keyword indices.
    keyword_labels_.push_back(k < labels.size() ? labels[k] : std::vector<int32_t>());
    for (int32_t label : keyword_labels_.back()) {
      if (label < 0 || label >= outputs) {
        DERADUDO_LOG_FROM("Error", "InitCtcPrefixDecoder")
            << "keyword " << graph_->keywords()[k].name << " has label " << label << " outside the "
            << outputs << " outputs of the acoustic model";
        // The loop goes on after a bad label so that each one is logged.
        valid_ = false;
      }
    }
    // The blank must pass the filter too, since it carries prefixes across the gaps between
    // labels.
    filter_.insert(blank_);
    if (opts_.ctc_prefix_use_filter) {
      filter_.insert(keyword_labels_.back().begin(), keyword_labels_.back().end());
    }
  }
}

void CtcPrefixDecoder::BeginUtterance() {
  search_->ResetUtterance();
  if (scorer_ != nullptr) {
    // Decode takes the number of outputs from this buffer's size.
    frame_scores_.assign(static_cast<size_t>(scorer_->NumPdfs()), 0.0f);
    scorer_->Reset();
  }
  frames_decoded_ = 0;
  start_frame_ = end_frame_ = 0;
  score_ = std::numeric_limits<float>::lowest();
  matched_keyword_ = -1;
}

// Scores are fetched from the scorer by frame number, counted from the start of the utterance.
void CtcPrefixDecoder::Decode(const xnnFloatRuntimeMatrix* /*features*/, int32_t frames,
                              KeywordResultList* results) {
  if (!valid_ || frames <= 0) return;
  const int32_t units = static_cast<int32_t>(frame_scores_.size());
  for (int32_t i = 0; i < frames; ++i) {
    const int32_t f = frames_decoded_ + i;
    const float* row = scorer_->GetFrameScores(f);
    if (row == nullptr) {
      // All zeros leave the search without a candidate, so a missing frame restarts it from the
      // empty prefix.
      std::fill(frame_scores_.begin(), frame_scores_.end(), 0.0f);
    } else {
      std::copy(row, row + units, frame_scores_.begin());
    }
    if (opts_.ctc_prefix_use_filter) {
      for (int32_t u = 0; u < units; ++u) {
        // The floor value lies far below the search's candidate limit of 0.05, so a filtered
        // output is never expanded.
        if (filter_.count(u) == 0) frame_scores_[u] = filter_floor_;
      }
    }
    // The log shows the scores after filtering, in other words what the search receives.
    if (opts_.ctc_print_score) {
      std::vector<int32_t> order(units);
      std::iota(order.begin(), order.end(), 0);
      const int32_t top = std::min(units, 5);
      std::partial_sort(
          order.begin(), order.begin() + top, order.end(),
          [this](int32_t a, int32_t b) { return frame_scores_[a] > frame_scores_[b]; });
      std::ostringstream line;
      line << "t=" << f << ":\t" << std::fixed << std::setprecision(3);
      for (int32_t r = 0; r < top; ++r) {
        line << "top" << r + 1 << ": index=" << order[r] << ",score=" << frame_scores_[order[r]]
             << "; ";
      }
      DERADUDO_LOG_FROM("Debug", "ProcessFrames") << line.str();
    }
    search_->ProcessFrames(frame_scores_.data(), units, 1);
  }
  frames_decoded_ += frames;
  if (opts_.kws_mode && results != nullptr) {
    KeywordResult* r = Detect();
    if (r != nullptr) results->push_back(r);
  }
}

void CtcPrefixDecoder::DetectKeyword(KeywordResultList* results, bool /*final*/) {
  if (!valid_ || !opts_.kws_mode || results == nullptr) return;
  KeywordResult* r = Detect();
  if (r != nullptr) results->push_back(r);
}

// Clears the previous match, then takes the best-ranked prefix that contains a keyword; within one
// prefix the graph's keyword order decides. Returns a record the caller owns, or null.
KeywordResult* CtcPrefixDecoder::Detect() {
  start_frame_ = end_frame_ = 0;
  score_ = std::numeric_limits<float>::lowest();
  matched_keyword_ = -1;
  const std::vector<CtcPrefix>& nbest = search_->GetNBest();
  if (nbest.empty()) return nullptr;
  const CtcPrefix* matched = nullptr;
  size_t position = 0;
  for (const CtcPrefix& prefix : nbest) {
    for (size_t k = 0; k < keyword_labels_.size() && matched == nullptr; ++k) {
      const std::vector<int32_t>& want = keyword_labels_[k];
      if (want.empty() || want.size() > prefix.labels.size()) continue;
      // The labels must be adjacent in the prefix. For the prefix {3, 7, 9} and the keyword {7, 9}
      // the position is 1, and path[1] and path[2] supply the peaks.
      auto it = std::search(prefix.labels.begin(), prefix.labels.end(), want.begin(), want.end());
      if (it == prefix.labels.end()) continue;
      matched = &prefix;
      matched_keyword_ = static_cast<int32_t>(k);
      position = static_cast<size_t>(it - prefix.labels.begin());
    }
    if (matched != nullptr) break;
  }
  if (matched == nullptr) return nullptr;
  const KeywordParams& p = graph_->keywords()[matched_keyword_];
  // A matched keyword that is switched off ends the call; no other keyword is tried in its place.
  if (!p.activation) return nullptr;
  const size_t m = keyword_labels_[matched_keyword_].size();
  double product = 1.0;
  for (size_t i = 0; i < m; ++i) {
    const CtcEmission& e = matched->path[position + i];
    if (e.label != 0) product *= e.prob;
    if (i == 0) start_frame_ = e.frame;
    // Measured between neighbouring peaks. With the default of 100, peaks at frames 40 and 140
    // pass, while 40 and 141 are rejected.
    if (i > 0 &&
        e.frame - matched->path[position + i - 1].frame > opts_.ctc_max_seg_interval_frms) {
      CtcScoreLine(ScoreFile(), "reject by the max seg interval frames\n");
      return nullptr;
    }
    end_frame_ = e.frame;
  }
  // The square root is taken whatever the number of labels: peaks of 0.9 and 0.4 give sqrt(0.36) =
  // 0.6.
  score_ = static_cast<float>(std::sqrt(product));
  // Once a blank has closed the sequence, the beam is cleared so the same labels don't match
  // again, even if the checks below reject the hit. This has to follow the last use of matched,
  // because Reset empties the list it points into. A prefix still ending in its label stays, and
  // later frames may raise its peak.
  if (matched->last_label == 0) search_->Reset();
  const CtcKeywordHit hit = {matched_keyword_, start_frame_, end_frame_, score_,
                             static_cast<int32_t>(m)};
  if (!CtcHitPassesThreshold(p, hit, !opts_.pdfid_threshold1_file.empty(), ScoreFile())) {
    return nullptr;
  }
  KeywordResult* r = NewCtcKeywordResult(p, hit, frame_shift_);
  DERADUDO_LOG_FROM("Verbose", "DetectKeyword") << "DetectKeyword keyword_type: " << r->type;
  if (!CtcResultPassesThreshold1(*r, p, ScoreFile()) ||
      !IsDurationAcceptable(*r, p, hit.label_count)) {
    // The return below relies on this call leaving r null, since callers append whatever is not
    // null.
    DeleteKeywordResult(&r);
  }
  return r;
}

bool CtcPrefixDecoder::IsDurationAcceptable(const KeywordResult& result,
                                            const KeywordParams& keyword, int32_t label_count) {
  return CtcDurationAcceptable(result, keyword, label_count, ScoreFile());
}

int32_t CtcPrefixDecoder::EndUtterance() { return scorer_ != nullptr ? scorer_->EndDecoding() : 0; }

// An index outside the graph's keywords gives an offset of 0.
float CtcPrefixDecoder::GetKeywordEndtimeOffset(int32_t keyword_index) const {
  const auto& keywords = graph_->keywords();
  if (keyword_index < 0 || static_cast<size_t>(keyword_index) >= keywords.size()) return 0.0f;
  return keywords[keyword_index].endtime_offset;
}

// This decoder produces keyword hits and no transcript, so the call is logged and answered with an
// empty string.
std::string CtcPrefixDecoder::GetAsrResult() {
  DERADUDO_LOG_FROM("Information", "GetAsrResult")
      << "wrong function call:CtcPrefixDecoder::GetAsrResult";
  return std::string();
}

std::vector<DecoderResultItem> CtcPrefixDecoder::GetAlignResult() {
  DERADUDO_LOG_FROM("Information", "GetAlignResult")
      << "wrong function call:CtcPrefixDecoder::GetAlignResult";
  return {};
}

}  // namespace deradudo
