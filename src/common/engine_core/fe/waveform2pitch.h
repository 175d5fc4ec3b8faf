#ifndef REDEZUR_COMMON_ENGINE_CORE_FE_WAVEFORM2PITCH_H
#define REDEZUR_COMMON_ENGINE_CORE_FE_WAVEFORM2PITCH_H

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "common/engine_core/base/options_itf.h"
#include "common/engine_core/fe/frontend_component_interface.h"
#include "common/engine_core/fe/online_pitch_feature.h"
#include "common/engine_core/fe/online_process_pitch.h"
#include "common/engine_core/fe/pitch_options.h"

namespace deradudo {

// Shift-sized blocks of samples in, pitch features out (by default the
// voicing feature, the normalised log-pitch and the delta log-pitch).
// Failed checks of the tracker throw std::runtime_error.
class Waveform2Pitch : public FrontendComponentInterface {
 public:
  using OnlineFeatureInterface = deradudo::OnlineFeatureInterface;
  using OnlineBaseFeature = deradudo::OnlineBaseFeature;
  using OnlinePitchFeature = deradudo::OnlinePitchFeature;
  using OnlineProcessPitch = deradudo::OnlineProcessPitch;

  Waveform2Pitch(OptionsItf* opts, const std::string& name);
  ~Waveform2Pitch() override;

  // Empties the input ring and starts a fresh tracker, so an utterance
  // never carries the traces of the one before.
  FrontendComponentInterface* Reset() override;
  void Init() override;
  bool ProcessFrames() override;
  bool InputFinished() override;

  PitchTrackOptions& TrackOptions() { return track_opts_; }
  PitchProcessOptions& ProcessOptions() { return process_opts_; }
  // Takes effect from the next utterance (Init, Reset, InputFinished).
  void SetNoiseSource(PitchNoiseSource noise) { noise_ = std::move(noise); }
  const OnlinePitchFeature* PitchFeature() const { return feature_.get(); }
  int32_t FramesPerChunk() const { return frames_per_chunk_; }

 private:
  void NewUtterance();
  bool EmitReady();

  PitchTrackOptions track_opts_;
  PitchProcessOptions process_opts_;
  std::unique_ptr<OnlinePitchFeature> feature_;
  std::unique_ptr<OnlineProcessPitch> processor_;
  int32_t emitted_ = 0;
  std::vector<float> chunk_;
  std::vector<float> frame_;
  int32_t samples_per_shift_ = 0;
  int32_t samples_per_chunk_ = 0;
  int32_t frames_per_chunk_ = 1;
  PitchNoiseSource noise_;
};

}  // namespace deradudo

#endif  // REDEZUR_COMMON_ENGINE_CORE_FE_WAVEFORM2PITCH_H
