/*
 * Implements one frame of a Viterbi search over pitch lags, linked to the frame before it. The
 * forward step turns the previous frame's costs into this frame's costs and stores a backpointer
 * per lag; the caller passes those costs on to the next frame. The backward walks then follow the
 * backpointers through the links, either to write out the best path or to see how far back it is
 * still undecided. Voicing values must be set before a path is written.
 */
#include "common/engine_core/fe/pitch_frame_trace.h"

#include <algorithm>
#include <cmath>

namespace deradudo {

PitchFrameTrace::PitchFrameTrace(PitchStateRecord* states, int32_t num_states,
                                 PitchFrameTrace* prev)
    : states_(states), num_states_(num_states), prev_(prev) {}

void PitchFrameTrace::SetNccfPov(const float* nccf_pov) {
  for (int32_t i = 0; i < num_states_; ++i) states_[i].pov_nccf = nccf_pov[i];
}

void PitchFrameTrace::ComputeBacktraces(const PitchTrackOptions& opts, const float* nccf_pitch,
                                        const std::vector<float>& lags,
                                        const std::vector<float>& prev_cost,
                                        std::vector<std::pair<int32_t, int32_t>>* bounds_vec,
                                        std::vector<float>* this_cost_vec) {
  const int32_t n = num_states_;
  // This is the squared log-pitch step between neighbouring lags, so moving d lags costs d * d *
  // factor. A delta_pitch of 0.005 gives about 0.0000249 before the penalty factor.
  const float delta_pitch_sq = static_cast<float>(std::pow(std::log(1.0 + opts.delta_pitch), 2.0));
  const float factor = delta_pitch_sq * opts.penalty_factor;
  const float* prev = prev_cost.data();
  this_cost_vec->resize(static_cast<size_t>(n));
  float* cost = this_cost_vec->data();
  bounds_vec->resize(static_cast<size_t>(n));
  std::pair<int32_t, int32_t>* bounds = bounds_vec->data();
  auto transition = [&](int32_t j, int32_t i) {
    return static_cast<float>((j - i) * (j - i)) * factor + prev[j];
  };

  int32_t last_backpointer = 0;
  for (int32_t i = 0; i < n; ++i) {
    // With a quadratic penalty, the best predecessor does not decrease as i grows, so the scan can
    // start at the previous lag's choice.
    int32_t best_j = last_backpointer;
    float best_cost = transition(best_j, i);
    for (int32_t j = best_j + 1; j < n; ++j) {
      const float c = transition(j, i);
      if (c < best_cost) {
        best_cost = c;
        best_j = j;
      } else {
        break;
      }
    }
    states_[i].backpointer = best_j;
    cost[i] = best_cost;
    // Costs fell on the way up to best_j, so no earlier candidate is better and it serves as the
    // lower bound. Later candidates remain possible because the scan stopped at the first rise.
    bounds[i] = {best_j, n - 1};
    last_backpointer = best_j;
  }

  for (int32_t iter = 0; iter < n; ++iter) {
    bool changed = false;
    // Even passes run down the lags and tighten upper bounds, odd passes run up and tighten lower
    // bounds, until a pass changes nothing.
    if (iter % 2 == 0) {
      last_backpointer = n - 1;
      for (int32_t i = n - 1; i >= 0; --i) {
        const int32_t lower = bounds[i].first;
        const int32_t upper = std::min(last_backpointer, bounds[i].second);
        if (upper == lower) {
          last_backpointer = lower;
          continue;
        }
        float best_cost = cost[i];
        int32_t best_j = states_[i].backpointer;
        const int32_t initial = best_j;
        if (best_j == upper) {
          last_backpointer = best_j;
          continue;
        }
        for (int32_t j = upper; j > lower + 1; --j) {
          const float c = transition(j, i);
          if (c < best_cost) {
            best_cost = c;
            best_j = j;
          } else if (best_j > j) {
            break;
          }
        }
        bounds[i].second = best_j;
        if (best_j != initial) {
          cost[i] = best_cost;
          states_[i].backpointer = best_j;
          changed = true;
        }
        last_backpointer = best_j;
      }
    } else {
      last_backpointer = 0;
      for (int32_t i = 0; i < n; ++i) {
        const int32_t lower = std::max(last_backpointer, bounds[i].first);
        const int32_t upper = bounds[i].second;
        if (upper == lower) {
          last_backpointer = lower;
          continue;
        }
        float best_cost = cost[i];
        int32_t best_j = states_[i].backpointer;
        const int32_t initial = best_j;
        if (best_j == lower) {
          last_backpointer = best_j;
          continue;
        }
        for (int32_t j = lower; j < upper - 1; ++j) {
          const float c = transition(j, i);
          if (c < best_cost) {
            best_cost = c;
            best_j = j;
          } else if (best_j < j) {
            break;
          }
        }
        bounds[i].first = best_j;
        if (best_j != initial) {
          cost[i] = best_cost;
          states_[i].backpointer = best_j;
          changed = true;
        }
        last_backpointer = best_j;
      }
    }
    if (!changed) break;
  }
  // The backpointers were replaced, so a remembered best lag is void; -1 matches no lag and makes
  // SetBestState walk through this frame again.
  cur_best_state_ = -1;
  for (int32_t i = 0; i < n; ++i) {
    const float nccf = nccf_pitch[i];
    // For a positive NCCF, longer lags cost more: with NCCF 0.9 and soft_min_f0 10, lag 0.005
    // costs 0.145 and lag 0.02 costs 0.28. The term depends on i alone, so it can be added after
    // the predecessor search.
    const float local = 1.0f - nccf + opts.soft_min_f0 * lags[static_cast<size_t>(i)] * nccf;
    cost[i] += local;
  }
}

void PitchFrameTrace::SetBestState(int32_t best_state,
                                   std::vector<std::pair<int32_t, float>>* lag_nccf) {
  auto it = lag_nccf->rbegin();
  PitchFrameTrace* t = this;
  while (t != nullptr) {
    PitchFrameTrace* prev = t->prev_;
    // From an agreeing lag, the backpointers lead to the same earlier path, so the older entries
    // are already right.
    if (best_state == t->cur_best_state_) return;
    // The entry without a predecessor has no slot in lag_nccf, so the vector needs one element for
    // each other frame walked.
    if (prev != nullptr) {
      it->first = best_state;
      it->second = t->states_[best_state].pov_nccf;
      ++it;
    }
    t->cur_best_state_ = best_state;
    best_state = t->states_[best_state].backpointer;
    t = prev;
  }
}

int32_t PitchFrameTrace::ComputeLatency(int32_t max_latency) const {
  if (max_latency <= 0) return 0;
  int32_t latency = 0;
  int32_t min_state = 0;
  int32_t max_state = num_states_ - 1;
  const PitchFrameTrace* t = this;
  while (t != nullptr && latency < max_latency) {
    min_state = t->states_[min_state].backpointer;
    max_state = t->states_[max_state].backpointer;
    // Paths of the lags in between cannot cross the two outer ones, so once these meet, all share
    // the same past. Meeting on the third lookup returns 2.
    if (min_state == max_state) return latency;
    t = t->prev_;
    if (t != nullptr) ++latency;
  }
  return latency;
}

}  // namespace deradudo
