#ifndef REDEZUR_COMMON_ENGINE_CORE_KWSR_DECODER_CTC_PREFIX_BEAM_SEARCH_H
#define REDEZUR_COMMON_ENGINE_CORE_KWSR_DECODER_CTC_PREFIX_BEAM_SEARCH_H

#include <cstddef>
#include <cstdint>
#include <vector>

namespace deradudo {

// One emitted label, or one candidate of a frame.
struct CtcEmission {
  int32_t label;
  int32_t frame;
  float prob;
};

// A label sequence with the probabilities of ending in a blank and in a
// label, and where each label peaked.
struct CtcPrefix {
  int32_t last_label = 0;  // 0 when a blank extended it last
  int32_t blank_run = 0;   // frames in a row a blank carried it
  float blank_prob = 0.0f;
  float label_prob = 0.0f;
  std::vector<CtcEmission> path;
  std::vector<int32_t> labels;

  float Score() const { return blank_prob + label_prob; }
};

// Orders prefixes best first.
class CtcBeamComparer {
 public:
  virtual ~CtcBeamComparer() = default;
  virtual bool operator()(const CtcPrefix& a, const CtcPrefix& b) const {
    return a.Score() > b.Score();
  }
};

// At most `capacity` prefixes; an offer that does not beat the worst of a
// full set is dropped, otherwise the worst is evicted.
class CtcBeamSet {
 public:
  explicit CtcBeamSet(int64_t capacity) : capacity_(capacity) {}
  void Offer(CtcPrefix&& prefix);
  // The prefixes best first; the set is left empty.
  std::vector<CtcPrefix> TakeSorted();
  std::vector<CtcPrefix> CopySorted() const;
  bool Empty() const { return prefixes_.empty(); }
  size_t Size() const { return prefixes_.size(); }
  void Clear() { prefixes_.clear(); }

 private:
  size_t WorstIndex() const;

  std::vector<CtcPrefix> prefixes_;
  int64_t capacity_;
  CtcBeamComparer comparer_;
};

// CTC prefix beam search over per-frame output probabilities (output 0 is
// the blank): keeps the path-beam best label sequences, expanding each frame
// only its score-beam most probable outputs above 0.05.
class CtcPrefixBeamSearch {
 public:
  static constexpr float kCandidateFloor = 0.05f;
  static constexpr int32_t kMaxBlankRun = 100;

  // Beams below 1 are taken as 1.
  CtcPrefixBeamSearch(int32_t score_beam, int32_t path_beam);

  // Only the empty prefix; the frame counter is kept.
  void Reset();
  void ResetUtterance();
  // frames columns of num_units probabilities each, column after column.
  void ProcessFrames(const float* frames, int32_t num_units, int32_t num_frames);
  const std::vector<CtcPrefix>& GetNBest();

  int32_t frame_counter() const { return frame_counter_; }
  std::vector<CtcEmission> SelectCandidates(const float* values, int32_t num_units) const;

 private:
  int32_t score_beam_;
  int32_t path_beam_;
  int32_t frame_counter_ = 0;
  std::vector<CtcPrefix> nbest_;
  CtcBeamSet beam_;
};

}  // namespace deradudo

#endif  // REDEZUR_COMMON_ENGINE_CORE_KWSR_DECODER_CTC_PREFIX_BEAM_SEARCH_H
