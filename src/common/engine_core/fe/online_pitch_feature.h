#ifndef REDEZUR_COMMON_ENGINE_CORE_FE_ONLINE_PITCH_FEATURE_H
#define REDEZUR_COMMON_ENGINE_CORE_FE_ONLINE_PITCH_FEATURE_H

#include <cstddef>
#include <cstdint>
#include <vector>

#include "common/engine_core/fe/online_feature_interface.h"
#include "common/engine_core/fe/online_pitch_tracker.h"

namespace deradudo {

// The tracker as a frame source of (NCCF, pitch in Hz) pairs.
class OnlinePitchFeature : public OnlineBaseFeature {
 public:
  explicit OnlinePitchFeature(const PitchTrackOptions& opts) : tracker_(opts) {}

  int32_t Dim() const override { return tracker_.Dim(); }
  int32_t NumFramesReady() const override { return tracker_.NumFramesReady(); }
  bool IsLastFrame(int32_t frame) const override { return tracker_.IsLastFrame(frame); }
  void GetFrame(int32_t frame, std::vector<float>* feat) override {
    tracker_.GetFrame(frame, feat);
  }
  // The rate is not used: the tracker was built for its input's rate.
  void AcceptWaveform(float, const std::vector<float>& waveform) override {
    tracker_.AcceptWaveform(waveform);
  }
  void InputFinished() override { tracker_.InputFinished(); }

  const OnlinePitchTracker& Tracker() const { return tracker_; }

 private:
  OnlinePitchTracker tracker_;
};

}  // namespace deradudo

#endif  // REDEZUR_COMMON_ENGINE_CORE_FE_ONLINE_PITCH_FEATURE_H
