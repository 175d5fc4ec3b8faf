/*
 * Holds the tunable values of pitch tracking and of the processing that follows it, as two plain
 * structs with usable defaults. A caller may register a struct's fields as options, and the window
 * methods then turn the millisecond settings into sample counts.
 */
#ifndef REDEZUR_COMMON_ENGINE_CORE_FE_PITCH_OPTIONS_H
#define REDEZUR_COMMON_ENGINE_CORE_FE_PITCH_OPTIONS_H

#include <cstddef>
#include <cstdint>
#include <string>

#include "common/engine_core/base/options_itf.h"

namespace deradudo {

// Settings of the pitch tracker; the defaults are those of the published
// online tracker.
struct PitchTrackOptions {
  float samp_freq = 16000.0f;
  float frame_length_ms = 25.0f;
  float frame_shift_ms = 10.0f;
  float preemph_coeff = 0.0f;
  float min_f0 = 50.0f;
  float max_f0 = 400.0f;
  float soft_min_f0 = 10.0f;
  float penalty_factor = 0.1f;
  float lowpass_cutoff = 1000.0f;
  float resample_freq = 4000.0f;
  // A relative step, not one in Hz: near 100 Hz the default distinguishes about 0.5 Hz, near 400
  // Hz about 2 Hz.
  float delta_pitch = 0.005f;
  float nccf_ballast = 7000.0f;
  bool nccf_ballast_online = false;
  int32_t lowpass_filter_width = 1;
  int32_t upsample_filter_width = 5;
  int32_t frames_per_chunk = 0;
  bool simulate_first_pass_online = false;
  int32_t recompute_frame = 500;
  int32_t max_frames_latency = 0;
  bool snip_edges = true;

  void Register(const std::string& prefix, OptionsItf* opts);
  // In samples at the resampled rate.
  int32_t NccfWindowSize() const;
  int32_t NccfWindowShift() const;
};

// Settings of the pitch post-processing.
struct PitchProcessOptions {
  float pitch_scale = 2.0f;
  float pov_scale = 2.0f;
  float pov_offset = 0.0f;
  float delta_pitch_scale = 10.0f;
  float delta_pitch_noise_stddev = 0.005f;
  int32_t normalization_left_context = 75;
  // With the left context and the frame itself this spans 75 + 1 + 75 = 151 frames, about 1.5 s at
  // a 10 ms shift.
  int32_t normalization_right_context = 75;
  // Counted per side, so 2 covers 5 frames.
  int32_t delta_window = 2;
  int32_t delay = 0;
  bool add_pov_feature = true;
  bool add_normalized_log_pitch = true;
  bool add_delta_pitch = true;
  bool add_raw_log_pitch = false;

  void Register(const std::string& prefix, OptionsItf* opts);
};

}  // namespace deradudo

#endif  // REDEZUR_COMMON_ENGINE_CORE_FE_PITCH_OPTIONS_H
