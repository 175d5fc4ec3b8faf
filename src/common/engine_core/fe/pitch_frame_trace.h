#ifndef REDEZUR_COMMON_ENGINE_CORE_FE_PITCH_FRAME_TRACE_H
#define REDEZUR_COMMON_ENGINE_CORE_FE_PITCH_FRAME_TRACE_H

#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

#include "common/engine_core/fe/pitch_options.h"

namespace deradudo {

// One lag of one frame of the pitch search.
struct PitchStateRecord {
  int32_t backpointer = 0;
  float pov_nccf = 0.0f;  // the lag's NCCF without ballast (voicing)
};

// One frame of the pitch Viterbi search: per lag, the best predecessor lag
// and the lag's NCCF without ballast. The records live in storage of the
// tracker's (whole blocks of frames at a time); prev is null for the entry
// that stands for frame -1.
class PitchFrameTrace {
 public:
  PitchFrameTrace(PitchStateRecord* states, int32_t num_states, PitchFrameTrace* prev);

  void SetNccfPov(const float* nccf_pov);
  // The forward step: this frame's cost per lag from the previous frame's
  // (bounded search, not the full N x N minimisation).
  void ComputeBacktraces(const PitchTrackOptions& opts, const float* nccf_pitch,
                         const std::vector<float>& lags, const std::vector<float>& prev_cost,
                         std::vector<std::pair<int32_t, int32_t>>* bounds,
                         std::vector<float>* this_cost);
  // Writes the best path ending in best_state into lag_nccf (one entry per
  // frame, walking back), stopping where the earlier path already agrees.
  void SetBestState(int32_t best_state, std::vector<std::pair<int32_t, float>>* lag_nccf);
  // Frames back until the paths of the lowest and highest lag meet, at most
  // max_latency.
  int32_t ComputeLatency(int32_t max_latency) const;

 private:
  PitchStateRecord* states_;
  int32_t num_states_;
  int32_t cur_best_state_ = -1;
  PitchFrameTrace* prev_ = nullptr;
};

}  // namespace deradudo

#endif  // REDEZUR_COMMON_ENGINE_CORE_FE_PITCH_FRAME_TRACE_H
