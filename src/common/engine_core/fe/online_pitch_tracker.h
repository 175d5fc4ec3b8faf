#ifndef REDEZUR_COMMON_ENGINE_CORE_FE_ONLINE_PITCH_TRACKER_H
#define REDEZUR_COMMON_ENGINE_CORE_FE_ONLINE_PITCH_TRACKER_H

#include <cstddef>
#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

#include "common/engine_core/fe/pitch_frame_trace.h"
#include "common/engine_core/fe/pitch_options.h"
#include "common/engine_core/fe/point_resampler.h"
#include "common/engine_core/fe/stream_resampler.h"

namespace deradudo {

// The online pitch tracker for speech recognition: the signal is
// downsampled, each frame's normalised cross-correlation (NCCF) over a
// range of lags is resampled onto a logarithmic lag grid, and a Viterbi
// search with a pitch-change penalty picks the lag per frame. The forward
// pass is redone once the signal's energy estimate has settled. Frames are
// (NCCF, pitch in Hz). Failed checks throw std::runtime_error with an
// empty text.
class OnlinePitchTracker {
 public:
  explicit OnlinePitchTracker(const PitchTrackOptions& opts);
  ~OnlinePitchTracker();
  OnlinePitchTracker(const OnlinePitchTracker&) = delete;
  OnlinePitchTracker& operator=(const OnlinePitchTracker&) = delete;

  int32_t Dim() const { return 2; }
  int32_t NumFramesReady() const;
  bool IsLastFrame(int32_t frame) const;
  void GetFrame(int32_t frame, std::vector<float>* feat) const;
  // waveform at the configured rate in 16-bit sample scale.
  void AcceptWaveform(const std::vector<float>& waveform);
  void InputFinished();

  int32_t NumLags() const { return static_cast<int32_t>(lags_.size()); }
  int32_t FirstLag() const { return nccf_first_lag_; }
  int32_t LastLag() const { return nccf_last_lag_; }
  int32_t NumFramesTracked() const { return static_cast<int32_t>(traces_.size()) - 1; }
  const std::vector<float>& Lags() const { return lags_; }

 private:
  // The kept figures of a frame below recompute-frame; its resampled pitch
  // NCCF is row `frame` of nccf_store_.
  struct NccfFrameStats {
    float avg_norm_prod;
    float mean_square_energy;
  };
  // Traces are made a block of frames at a time, so the search allocates
  // once per block instead of twice per frame.
  struct TraceBlock {
    std::vector<PitchStateRecord> records;
    std::vector<PitchFrameTrace> traces;
  };
  static constexpr size_t kTracesPerBlock = 64;

  PitchFrameTrace* NewTrace(PitchFrameTrace* prev);
  void DropKeptNccf();
  float* KeptNccf(int32_t frame) {
    return nccf_store_.data() + static_cast<size_t>(frame) * lags_.size();
  }

  int32_t NumFramesAvailable(int64_t num_downsampled) const;
  void ExtractFrame(const std::vector<float>& d, int64_t start, float* window) const;
  void UpdateRemainder(const std::vector<float>& d);
  void RecomputeBacktraces();
  void TraceBack();

  PitchTrackOptions opts_;
  int32_t nccf_first_lag_ = 0;
  int32_t nccf_last_lag_ = 0;
  std::vector<float> lags_;
  std::unique_ptr<PointResampler> nccf_resampler_;
  std::unique_ptr<StreamResampler> signal_resampler_;
  std::vector<std::unique_ptr<TraceBlock>> trace_blocks_;
  std::vector<PitchFrameTrace*> traces_;
  std::vector<NccfFrameStats> nccf_info_;
  std::vector<float> nccf_store_;
  int32_t frames_latency_ = 0;
  std::vector<float> forward_cost_;
  double forward_cost_remainder_ = 0.0;
  std::vector<std::pair<int32_t, float>> lag_nccf_;
  bool input_finished_ = false;
  double signal_sumsq_ = 0.0;
  double signal_sum_ = 0.0;
  int64_t downsampled_samples_processed_ = 0;
  std::vector<float> remainder_;

  // Scratch, kept between calls.
  std::vector<float> downsampled_;
  std::vector<float> window_;
  std::vector<float> frame_window_;
  std::vector<float> inner_prod_;
  std::vector<double> norm_prod_;
  std::vector<float> nccf_pitch_;
  std::vector<float> nccf_pov_;
  std::vector<float> nccf_pitch_resampled_;
  std::vector<float> nccf_pov_resampled_;
  std::vector<float> next_cost_;
  std::vector<std::pair<int32_t, int32_t>> bounds_;
};

}  // namespace deradudo

#endif  // REDEZUR_COMMON_ENGINE_CORE_FE_ONLINE_PITCH_TRACKER_H
