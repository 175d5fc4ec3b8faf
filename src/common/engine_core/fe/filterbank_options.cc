#include "common/engine_core/fe/filterbank_options.h"

#include "common/engine_core/base/kaldi_message.h"

namespace deradudo {

void FilterbankOptions::Register(const std::string& prefix, OptionsItf* opts) {
  const std::string p = prefix + "::";
  opts->RegisterFloat(p + "sample-frequency", &sample_frequency,
                      "Waveform data sample frequency (must match the waveform file, if "
                      "specified there)");
  opts->RegisterFloat(p + "frame-length", &frame_length_ms, "Frame length in milliseconds");
  opts->RegisterFloat(p + "frame-shift", &frame_shift_ms, "Frame shift in milliseconds");
  opts->RegisterFloat(p + "preemphasis-coefficient", &preemph_coeff,
                      "Coefficient for use in signal preemphasis");
  opts->RegisterBool(p + "remove-dc-offset", &remove_dc_offset,
                     "Subtract mean from waveform on each frame");
  opts->RegisterFloat(p + "dither", &dither, "Dithering constant (0.0 means no dither)");
  opts->RegisterBool(p + "fast-dither", &fast_dither, "Whether do dither in a fast way");
  opts->RegisterBool(p + "deterministic-dither", &deterministic_dither,
                     "Dithering should be deterministic_dither");
  opts->RegisterString(p + "window-type", &window_type,
                       "Type of window (\"hamming\"|\"hanning\"|\"povey\"|\"rectangular\")");
  opts->RegisterBool(p + "round-to-power-of-two", &round_to_power_of_two,
                     "If true, round window size to power of two.");
  opts->RegisterBool(p + "snip-edges", &snip_edges,
                     "If true, end effects will be handled by outputting only frames that "
                     "completely fit in the file, and the number of frames depends on the "
                     "frame-length.  If false, the number of frames depends only on the "
                     "frame-shift, and we reflect the data at the ends.");
  opts->RegisterFloat(p + "agc_gain", &agc_gain, "default value is 1.0, times number for agc");
  opts->RegisterInt32(p + "num-mel-bins", &mel.num_bins, "Number of triangular mel-frequency bins");
  opts->RegisterFloat(p + "low-freq", &mel.low_freq, "Low cutoff frequency for mel bins");
  opts->RegisterFloat(p + "high-freq", &mel.high_freq,
                      "High cutoff frequency for mel bins (if < 0, offset from Nyquist)");
  opts->RegisterFloat(p + "vtln-low", &vtln_low,
                      "Low inflection point in piecewise linear VTLN warping function");
  opts->RegisterFloat(p + "vtln-high", &vtln_high,
                      "High inflection point in piecewise linear VTLN warping function (if "
                      "negative, offset from high-mel-freq");
  opts->RegisterBool(p + "debug-mel", &mel.debug_mel,
                     "Print out debugging information for mel bin computation");
  opts->RegisterFloat(p + "energy-floor", &energy_floor,
                      "Floor on energy (absolute, not relative) in MFCC computation");
  opts->RegisterBool(p + "raw-energy", &raw_energy,
                     "If true, compute energy before preemphasis and windowing");
  opts->RegisterBool(p + "htk-compat", &htk_compat,
                     "If true, put energy or C0 last and use a factor of sqrt(2) on C0.  "
                     "Warning: not sufficient to get HTK compatible features (need to change "
                     "other parameters).");
}

int32_t FilterbankOptions::WindowLength() const {
  return static_cast<int32_t>(static_cast<double>(sample_frequency) * 0.001 * frame_length_ms);
}

int32_t FilterbankOptions::PaddedLength() const {
  const int32_t n = WindowLength();
  if (!round_to_power_of_two) return n;
  if (n < 1) DERADUDO_KALDI_ERR("window length " << n << " is below one sample");
  int32_t p = 1;
  while (p < n) p <<= 1;
  return p;
}

}  // namespace deradudo
