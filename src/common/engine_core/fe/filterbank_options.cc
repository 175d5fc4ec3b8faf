/*
 * Binds the filter bank's settings to option names and derives the window sizes in samples from
 * them. Register exposes the fields, option parsing can then change them, and the two length
 * methods compute from the current values on each call. Lengths should therefore be read after the
 * options are parsed.
 */
#include "common/engine_core/fe/filterbank_options.h"

#include "common/engine_core/base/kaldi_message.h"
#include "common/engine_core/base/option_table.h"

namespace deradudo {

// The table holds addresses of this object's fields, so the object must stay in place for as long
// as opts may write through them. num_ceps, use_energy and cepstral_lifter are not in the table
// and cannot be set by option here; Filterbank2Mfcc registers its own cepstra count and lifter.
void FilterbankOptions::Register(const std::string& prefix, OptionsItf* opts) {
  // A prefix of \"fb\" gives names such as \"fb::low-freq\". The mel settings live in the nested
  // struct but share this flat prefix. \"agc_gain\" is spelled with an underscore, unlike the
  // hyphenated names, and configs must match it.
  RegisterOptionTable(
      opts, prefix + "::",
      {
          {"sample-frequency", &sample_frequency,
           "Waveform data sample frequency (must match the waveform file, if "
           "specified there)"},
          {"frame-length", &frame_length_ms, "Frame length in milliseconds"},
          {"frame-shift", &frame_shift_ms, "Frame shift in milliseconds"},
          {"preemphasis-coefficient", &preemph_coeff, "Coefficient for use in signal preemphasis"},
          {"remove-dc-offset", &remove_dc_offset, "Subtract mean from waveform on each frame"},
          {"dither", &dither, "Dithering constant (0.0 means no dither)"},
          {"fast-dither", &fast_dither, "Whether do dither in a fast way"},
          {"deterministic-dither", &deterministic_dither,
           "Dithering should be deterministic_dither"},
          {"window-type", &window_type,
           "Type of window (\"hamming\"|\"hanning\"|\"povey\"|\"rectangular\")"},
          {"round-to-power-of-two", &round_to_power_of_two,
           "If true, round window size to power of two."},
          {"snip-edges", &snip_edges,
           "If true, end effects will be handled by outputting only frames that "
           "completely fit in the file, and the number of frames depends on the "
           "frame-length.  If false, the number of frames depends only on the "
           "frame-shift, and we reflect the data at the ends."},
          {"agc_gain", &agc_gain, "default value is 1.0, times number for agc"},
          {"num-mel-bins", &mel.num_bins, "Number of triangular mel-frequency bins"},
          {"low-freq", &mel.low_freq, "Low cutoff frequency for mel bins"},
          {"high-freq", &mel.high_freq,
           "High cutoff frequency for mel bins (if < 0, offset from Nyquist)"},
          {"vtln-low", &vtln_low, "Low inflection point in piecewise linear VTLN warping function"},
          {"vtln-high", &vtln_high,
           "High inflection point in piecewise linear VTLN warping function (if "
           "negative, offset from high-mel-freq"},
          {"debug-mel", &mel.debug_mel, "Print out debugging information for mel bin computation"},
          {"energy-floor", &energy_floor,
           "Floor on energy (absolute, not relative) in MFCC computation"},
          {"raw-energy", &raw_energy, "If true, compute energy before preemphasis and windowing"},
          {"htk-compat", &htk_compat,
           "If true, put energy or C0 last and use a factor of sqrt(2) on C0.  "
           "Warning: not sufficient to get HTK compatible features (need to change "
           "other parameters)."},
      });
}

int32_t FilterbankOptions::WindowLength() const {
  // The cast drops any fraction of a sample: 8000 Hz and 25 ms give 200, while 11025 Hz gives
  // 275.625 and so 275.
  return static_cast<int32_t>(static_cast<double>(sample_frequency) * 0.001 * frame_length_ms);
}

int32_t FilterbankOptions::PaddedLength() const {
  const int32_t n = WindowLength();
  // Without rounding the length is returned as it is, even below 1, so the check that follows does
  // not cover this case.
  if (!round_to_power_of_two) return n;
  // The loop below would otherwise turn an empty window into a length of 1.
  if (n < 1) DERADUDO_KALDI_ERR("window length " << n << " is below one sample");
  // Doubles until the window fits: 200 gives 256, and 256 stays 256.
  int32_t p = 1;
  while (p < n) p <<= 1;
  return p;
}

}  // namespace deradudo
