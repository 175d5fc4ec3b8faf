/*
 * Exposes the fields of two settings structs as named options and derives the NCCF frame geometry
 * from them. Each Register call passes a table of option name, field address and help text to
 * RegisterOptionTable, so a value written through such an address lands directly in the struct.
 * The two window methods keep no cached result: they compute from the current fields, so they
 * should be called after the options have been set.
 */
#include "common/engine_core/fe/pitch_options.h"

#include "common/engine_core/base/option_table.h"

namespace deradudo {

// The addresses in the table belong to this object, so registering a copy of the struct exposes
// the copy's fields and not the original's. The relation between resample-frequency and
// lowpass-cutoff is only described in the help text and not enforced here. The defaults satisfy
// it: 4000 is more than 2 * 1000.
void PitchTrackOptions::Register(const std::string& prefix, OptionsItf* opts) {
  // The separator is added here, so a caller passes the bare prefix: "pitch" goes on as "pitch::".
  // Float, int32_t and bool fields share one table, with the type carried by the field pointer.
  // Renaming a member leaves the option alone, whereas changing the string breaks configurations
  // that use the old name.
  RegisterOptionTable(
      opts, prefix + "::",
      {
          {"sample-frequency", &samp_freq,
           "Waveform data sample frequency (must match the waveform file)"},
          {"frame-length", &frame_length_ms, "Frame length in milliseconds"},
          {"frame-shift", &frame_shift_ms, "Frame shift in milliseconds"},
          {"preemphasis-coefficient", &preemph_coeff,
           "Coefficient for use in signal preemphasis (deprecated)"},
          {"min-f0", &min_f0, "min. F0 to search for (Hz)"},
          {"max-f0", &max_f0, "max. F0 to search for (Hz)"},
          {"soft-min-f0", &soft_min_f0, "Minimum f0, applied in soft way"},
          {"penalty-factor", &penalty_factor, "cost factor for FO change."},
          {"lowpass-cutoff", &lowpass_cutoff, "cutoff frequency for LowPass filter (Hz) "},
          {"resample-frequency", &resample_freq,
           "Frequency that we down-sample the signal to.  Must be more than twice "
           "lowpass-cutoff"},
          {"delta-pitch", &delta_pitch,
           "Smallest relative change in pitch that our algorithm measures"},
          {"nccf-ballast", &nccf_ballast, "Increasing this factor reduces NCCF for quiet frames"},
          {"nccf-ballast-online", &nccf_ballast_online,
           "This is useful mainly for debug; it affects how the NCCF ballast is "
           "computed."},
          {"lowpass-filter-width", &lowpass_filter_width,
           "Integer that determines filter width of lowpass filter, more gives "
           "sharper filter"},
          {"upsample-filter-width", &upsample_filter_width,
           "Integer that determines filter width when upsampling NCCF"},
          {"frames-per-chunk", &frames_per_chunk,
           "Only relevant for offline pitch extraction (e.g. compute-kaldi-pitch-"
           "feats), you can set it to a small nonzero value, such as 10, for better "
           "feature compatibility with online decoding (affects energy "
           "normalization in the algorithm)"},
          {"simulate-first-pass-online", &simulate_first_pass_online,
           "If true, compute-kaldi-pitch-feats will output features that correspond "
           "to what an online decoder would see in the first pass of decoding -- not "
           "the final version of the features, which is the default.  Relevant if "
           "--frames-per-chunk > 0"},
          {"recompute-frame", &recompute_frame,
           "Only relevant for online pitch extraction, or for compatibility with "
           "online pitch extraction.  A non-critical parameter; the frame at which "
           "we recompute some of the forward pointers, after revising our estimate "
           "of the signal energy."},
          {"max-frames-latency", &max_frames_latency,
           "Maximum number of frames of latency that we allow pitch tracking to "
           "introduce into the feature processing (affects output only if "
           "--frames-per-chunk > 0 and --simulate-first-pass-online=true"},
          {"snip-edges", &snip_edges,
           "If this is set to false, the incomplete frames near the ending edge "
           "won't be snipped, so that the number of frames is the file size divided "
           "by the frame-shift."},
      });
}

// Turns the rate into samples per millisecond and multiplies by the frame length. The defaults
// give 4000 * 0.001 * 25 = 100 samples. The cast drops a fraction instead of rounding, so 25.3 ms
// gives 101.2 and then 101.
int32_t PitchTrackOptions::NccfWindowSize() const {
  return static_cast<int32_t>(resample_freq * 0.001 * frame_length_ms);
}

// Same conversion for the hop between frames: 4000 * 0.001 * 10 = 40 samples, so neighbouring
// default windows of 100 share 60. A shift shorter than one resampled sample truncates to 0, which
// a caller stepping by this value has to rule out.
int32_t PitchTrackOptions::NccfWindowShift() const {
  return static_cast<int32_t>(resample_freq * 0.001 * frame_shift_ms);
}

// Follows the same scheme as the tracker's Register. Both tables contain names of their own with
// no overlap, so the two structs can be registered under one prefix without a clash.
void PitchProcessOptions::Register(const std::string& prefix, OptionsItf* opts) {
  RegisterOptionTable(
      opts, prefix + "::",
      {
          {"pitch-scale", &pitch_scale, "Scaling factor for the final normalized log-pitch value"},
          {"pov-scale", &pov_scale,
           "Scaling factor for final POV (probability of voicing) feature"},
          {"pov-offset", &pov_offset, "This can be used to add an offset to the POV feature."},
          {"delta-pitch-scale", &delta_pitch_scale,
           "Term to scale the final delta log-pitch feature"},
          {"delta-pitch-noise-stddev", &delta_pitch_noise_stddev,
           "Standard deviation for noise we add to the delta log-pitch (before "
           "scaling)"},
          {"normalization-left-context", &normalization_left_context,
           "Left-context (in frames) for moving window normalization"},
          {"normalization-right-context", &normalization_right_context,
           "Right-context (in frames) for moving window normalization"},
          {"delta-window", &delta_window,
           "Number of frames on each side of central frame, to use for delta window."},
          {"delay", &delay, "Number of frames by which the pitch information is delayed."},
          {"add-pov-feature", &add_pov_feature,
           "If true, the warped NCCF is added to output features"},
          {"add-normalized-log-pitch", &add_normalized_log_pitch,
           "If true, the log-pitch with POV-weighted mean subtraction over 1.5 "
           "second window is added to output features"},
          {"add-delta-pitch", &add_delta_pitch,
           "If true, time derivative of log-pitch is added to output features"},
          {"add-raw-log-pitch", &add_raw_log_pitch,
           "If true, log(pitch) is added to output features"},
      });
}

}  // namespace deradudo
