/*
 * Extends a small set of label sequences frame by frame and keeps those with the highest summed
 * probability. Each frame is cut to its strongest outputs, every kept prefix is extended by each
 * of them, and extensions that spell the same labels are merged in a map before they compete for a
 * place in the beam. When nothing can be carried on, the search restarts from the empty prefix
 * while the frame counter runs on, so peak frames stay relative to the utterance.
 */
#include "common/engine_core/kwsr/decoder/ctc_prefix_beam_search.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <map>

namespace deradudo {

void CtcBeamSet::Offer(CtcPrefix&& prefix) {
  // The negated test drops ties, and NaN scores too, once the set is full. With capacity 2 and
  // scores 0.5 and 0.3, an offer of 0.3 is dropped, while 0.4 is added and pushes 0.3 out.
  if (static_cast<int64_t>(prefixes_.size()) >= capacity_ && !prefixes_.empty() &&
      !(prefix.Score() > prefixes_[WorstIndex()].Score())) {
    return;
  }
  prefixes_.push_back(std::move(prefix));
  if (static_cast<int64_t>(prefixes_.size()) > capacity_) {
    prefixes_.erase(prefixes_.begin() + static_cast<std::ptrdiff_t>(WorstIndex()));
  }
}

size_t CtcBeamSet::WorstIndex() const {
  size_t worst = 0;
  for (size_t i = 1; i < prefixes_.size(); ++i) {
    if (comparer_(prefixes_[worst], prefixes_[i])) worst = i;
  }
  return worst;
}

std::vector<CtcPrefix> CtcBeamSet::TakeSorted() {
  std::vector<CtcPrefix> out;
  out.swap(prefixes_);
  // A stable sort keeps equal scores in the order they were offered, which makes the result
  // repeatable.
  std::stable_sort(out.begin(), out.end(), comparer_);
  return out;
}

std::vector<CtcPrefix> CtcBeamSet::CopySorted() const {
  std::vector<CtcPrefix> out = prefixes_;
  std::stable_sort(out.begin(), out.end(), comparer_);
  return out;
}

// The minimum of 1 matters: SelectCandidates reads the last of its score_beam_ slots, which must
// exist.
CtcPrefixBeamSearch::CtcPrefixBeamSearch(int32_t score_beam, int32_t path_beam)
    : score_beam_(std::max(score_beam, 1)),
      path_beam_(std::max(path_beam, 1)),
      beam_(std::max(path_beam, 1)) {
  Reset();
}

void CtcPrefixBeamSearch::Reset() {
  beam_.Clear();
  CtcPrefix empty;
  // Probability 1 is the neutral start: the first label's share becomes (1 + 0) * p = p.
  empty.blank_prob = 1.0f;
  beam_.Offer(std::move(empty));
  nbest_.clear();
}

void CtcPrefixBeamSearch::ResetUtterance() {
  Reset();
  frame_counter_ = 0;
}

// Keeps the slots sorted by insertion, highest first; on a tie the lower output index stays ahead.
// With three slots, the values 0.1, 0.6, 0.04, 0.2 leave 0.6, 0.2, 0.1.
std::vector<CtcEmission> CtcPrefixBeamSearch::SelectCandidates(const float* values,
                                                               int32_t num_units) const {
  std::vector<std::pair<float, int32_t>> slots(static_cast<size_t>(score_beam_),
                                               {-std::numeric_limits<float>::infinity(), -1});
  for (int32_t u = 0; u < num_units; ++u) {
    const float p = values[u];
    if (!(p > slots.back().first)) continue;
    size_t i = slots.size() - 1;
    while (i > 0 && slots[i - 1].first < p) {
      slots[i] = slots[i - 1];
      --i;
    }
    slots[i] = {p, u};
  }
  std::vector<CtcEmission> out;
  for (const auto& slot : slots) {
    // Slots that were never filled hold minus infinity and fall out here as well.
    if (slot.first > kCandidateFloor) out.push_back({slot.second, frame_counter_, slot.first});
  }
  return out;
}

namespace {

// Keeps the emission's peak: probability and frame of its highest value.
void UpdatePeak(CtcEmission* e, float p, int32_t frame) {
  if (p > e->prob) {
    e->prob = p;
    e->frame = frame;
  }
}

}  // namespace

void CtcPrefixBeamSearch::ProcessFrames(const float* frames, int32_t num_units,
                                        int32_t num_frames) {
  std::vector<std::vector<CtcEmission>> candidates;
  for (int32_t f = 0; f < num_frames; ++f) {
    candidates.push_back(SelectCandidates(frames + static_cast<size_t>(f) * num_units, num_units));
  }
  for (int32_t f = 0; f < num_frames; ++f) {
    std::vector<CtcPrefix> taken = beam_.TakeSorted();
    // No output, not even the blank, rose above the floor, so the running prefixes are abandoned.
    if (candidates[f].empty()) {
      Reset();
      continue;
    }
    // Keyed by the label sequence, so different alignments of the same labels add their
    // probabilities. In each entry path and labels have equal length and matching labels, which
    // callers that index path by a position in labels rely on.
    std::map<std::vector<int32_t>, CtcPrefix> next;
    for (const CtcEmission& c : candidates[f]) {
      const int32_t label = c.label;
      const float p = c.prob;
      for (const CtcPrefix& s : taken) {
        if (label == 0) {
          auto it = next.find(s.labels);
          if (it == next.end()) {
            it = next.emplace(s.labels, CtcPrefix()).first;
            it->second.path = s.path;
            it->second.labels = s.labels;
          }
          CtcPrefix& n = it->second;
          n.last_label = 0;
          // Entries are new in each frame, so a prefix carried on without a blank starts its run
          // again from 0.
          n.blank_run = s.blank_run + 1;
          n.blank_prob += (s.blank_prob + s.label_prob) * p;
        } else if (!s.path.empty() && label == s.path.back().label) {
          if (std::fabs(s.label_prob) >= 1e-8f) {
            CtcPrefix& n = next[s.labels];
            n.last_label = label;
            n.path = s.path;
            n.labels = s.labels;
            UpdatePeak(&n.path.back(), p, frame_counter_);
            n.label_prob += s.label_prob * p;
          }
          if (std::fabs(s.blank_prob) >= 1e-8f) {
            std::vector<int32_t> key = s.labels;
            key.push_back(label);
            CtcPrefix& n = next[key];
            n.last_label = label;
            n.path = s.path;
            n.path.push_back({label, frame_counter_, p});
            n.labels = key;
            n.label_prob += s.blank_prob * p;
          }
        } else {
          std::vector<int32_t> key = s.labels;
          key.push_back(label);
          auto it = next.find(key);
          if (it == next.end()) {
            it = next.emplace(key, CtcPrefix()).first;
            it->second.path = s.path;
            it->second.path.push_back({label, frame_counter_, p});
            it->second.labels = key;
          } else {
            UpdatePeak(&it->second.path.back(), p, frame_counter_);
          }
          CtcPrefix& n = it->second;
          n.last_label = label;
          // A different label can follow either ending, so both probabilities count.
          n.label_prob += (s.blank_prob + s.label_prob) * p;
        }
      }
    }
    for (auto& entry : next) {
      CtcPrefix& n = entry.second;
      // Scores are products that shrink with each frame; negligible ones are dropped, as is a
      // prefix on its 101st blank in a row.
      if (n.blank_run <= kMaxBlankRun && std::fabs(n.Score()) >= 1e-8f) {
        beam_.Offer(std::move(n));
      }
    }
  }
  // Long silence can end even the empty prefix, so it is put back to give the next frame something
  // to extend.
  if (beam_.Empty()) Reset();
  frame_counter_ += num_frames;
}

// Sorts a copy, leaving the search as it was. The reference is to a member that Reset clears and
// the next call overwrites.
const std::vector<CtcPrefix>& CtcPrefixBeamSearch::GetNBest() {
  nbest_ = beam_.CopySorted();
  return nbest_;
}

}  // namespace deradudo
