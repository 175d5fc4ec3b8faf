#ifndef REDEZUR_COMMON_ENGINE_CORE_FE_WAVEFORM2FILTERBANK_H
#define REDEZUR_COMMON_ENGINE_CORE_FE_WAVEFORM2FILTERBANK_H

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "common/engine_core/base/options_itf.h"
#include "common/engine_core/fe/filterbank_options.h"
#include "common/engine_core/fe/frontend_component_interface.h"
#include "common/engine_core/fe/mel_banks.h"
#include "common/engine_core/fe/real_input_fft.h"

namespace deradudo {

// One analysis window of samples in, its log mel energies out (and the
// frame's log energy last when the energy flag is set).
class Waveform2Filterbank : public FrontendComponentInterface {
 public:
  Waveform2Filterbank(OptionsItf* opts, const std::string& name);
  ~Waveform2Filterbank() override;

  FrontendComponentInterface* Reset() override;
  // Throws std::runtime_error for settings that cannot give features: a
  // padded length shorter than the window, a pre-emphasis coefficient
  // outside [0, 1], a mel bin without FFT bins.
  void Init() override;
  bool ProcessFrames() override;

  FilterbankOptions& Options() { return options_; }
  void SetEnergyFlag(bool on) { energy_flag_ = on; }
  int32_t PaddedLength() const { return padded_length_; }
  const MelBanks* CurrentMelBanks() const { return mel_banks_; }
  const std::vector<float>& Window() const { return window_; }

  // Computes the output of one window of InputDim() samples into out; the
  // window itself is left as it was.
  void MfccCompute(const float* samples, float* out);

 private:
  FilterbankOptions options_;
  std::unique_ptr<RealInputFft> fft_;
  std::map<float, std::unique_ptr<MelBanks>> mel_bank_cache_;
  const MelBanks* mel_banks_ = nullptr;
  int32_t padded_length_ = 0;
  float warp_factor_ = 1.0f;
  std::vector<float> window_;
  std::vector<float> frame_;  // the prepared frame, then its power spectrum
  float log_energy_floor_ = 0.0f;
  bool energy_flag_ = false;
  uint32_t dither_index_;
};

}  // namespace deradudo

#endif  // REDEZUR_COMMON_ENGINE_CORE_FE_WAVEFORM2FILTERBANK_H
