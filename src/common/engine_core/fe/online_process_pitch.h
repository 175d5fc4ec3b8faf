#ifndef REDEZUR_COMMON_ENGINE_CORE_FE_ONLINE_PROCESS_PITCH_H
#define REDEZUR_COMMON_ENGINE_CORE_FE_ONLINE_PROCESS_PITCH_H

#include <cstddef>
#include <cstdint>
#include <functional>
#include <vector>

#include "common/engine_core/fe/online_feature_interface.h"
#include "common/engine_core/fe/pitch_options.h"

namespace deradudo {

// Draws of a uniform generator over 0 .. 2^31 - 1 (the default is the
// process-wide std::rand); the delta log-pitch noise is made from them.
using PitchNoiseSource = std::function<int32_t()>;

// Turns (NCCF, pitch) frames into the pitch component's columns: voicing
// feature, log-pitch normalised by a voicing-weighted moving average, delta
// log-pitch with a little noise, raw log-pitch. Failed checks throw
// std::runtime_error with an empty text.
class OnlineProcessPitch : public OnlineFeatureInterface {
 public:
  OnlineProcessPitch(const PitchProcessOptions& opts, OnlineFeatureInterface* src,
                     PitchNoiseSource noise = PitchNoiseSource());

  int32_t Dim() const override { return dim_; }
  int32_t NumFramesReady() const override;
  bool IsLastFrame(int32_t frame) const override;
  void GetFrame(int32_t frame, std::vector<float>* feat) override;

  static float NccfToPovFeature(float nccf);
  static double NccfToPov(float nccf);

 private:
  struct NormStats {
    int32_t cur_num_frames = -1;
    bool input_finished = false;
    double sum_pov = 0.0;
    double sum_log_pitch_pov = 0.0;
  };

  float GetPovFeature(int32_t frame);
  float GetDeltaPitchFeature(int32_t frame);
  float GetRawLogPitchFeature(int32_t frame);
  float GetNormalizedLogPitchFeature(int32_t frame);
  void GetNormalizationWindow(int32_t t, int32_t src_frames_ready, int32_t* begin,
                              int32_t* end) const;
  void UpdateNormalizationStats(int32_t frame);
  void AddFrame(int32_t frame, double sign, NormStats* stats);
  float Gauss();

  PitchProcessOptions opts_;
  int32_t delta_window_;
  std::vector<float> delta_weights_;  // order 1, k = -window .. window
  OnlineFeatureInterface* src_;
  int32_t dim_;
  std::vector<float> delta_feature_noise_;
  std::vector<NormStats> normalization_stats_;
  PitchNoiseSource noise_;
  std::vector<float> tmp_;
  std::vector<float> window_values_;
};

}  // namespace deradudo

#endif  // REDEZUR_COMMON_ENGINE_CORE_FE_ONLINE_PROCESS_PITCH_H
