#ifndef REDEZUR_COMMON_ENGINE_CORE_FE_FILTERBANK_OPTIONS_H
#define REDEZUR_COMMON_ENGINE_CORE_FE_FILTERBANK_OPTIONS_H

#include <cstddef>
#include <cstdint>
#include <string>

#include "common/engine_core/base/options_itf.h"
#include "common/engine_core/fe/mel_banks.h"

namespace deradudo {

// Settings of the filter bank, Kaldi's names and defaults. Several are
// accepted for compatibility and change nothing (see Register).
struct FilterbankOptions {
  float sample_frequency = 8000.0f;
  float frame_shift_ms = 10.0f;
  float frame_length_ms = 25.0f;
  float dither = 1.0f;
  bool fast_dither = false;
  bool deterministic_dither = true;
  float preemph_coeff = 0.97f;
  bool remove_dc_offset = true;
  std::string window_type = "povey";
  bool round_to_power_of_two = true;
  bool snip_edges = true;
  float agc_gain = 1.0f;
  MelBanksOptions mel;
  float vtln_low = 100.0f;
  float vtln_high = -500.0f;
  int32_t num_ceps = 13;
  bool use_energy = false;
  float energy_floor = 0.0f;
  bool raw_energy = true;
  float cepstral_lifter = 22.0f;
  bool htk_compat = false;

  // Registers every option as prefix + "::" + its name.
  void Register(const std::string& prefix, OptionsItf* opts);
  int32_t WindowLength() const;
  // WindowLength rounded up to a power of two when asked; throws for a
  // window shorter than one sample in that case.
  int32_t PaddedLength() const;
};

}  // namespace deradudo

#endif  // REDEZUR_COMMON_ENGINE_CORE_FE_FILTERBANK_OPTIONS_H
