#ifndef REDEZUR_COMMON_ENGINE_CORE_FE_FILTERBANK2MFCC_H
#define REDEZUR_COMMON_ENGINE_CORE_FE_FILTERBANK2MFCC_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "common/engine_core/base/options_itf.h"
#include "common/engine_core/fe/frontend_component_interface.h"

namespace deradudo {

// Log mel frames in, cepstra out: a DCT of all queued frames as one matrix
// product, then liftering. With the energy flag the frame's log energy (the
// last input value) takes the place of C0.
class Filterbank2Mfcc : public FrontendComponentInterface {
 public:
  Filterbank2Mfcc(OptionsItf* opts, const std::string& name);
  ~Filterbank2Mfcc() override;

  // Throws std::runtime_error for more cepstra than mel values.
  void Init() override;
  bool ProcessFrames() override;

  void SetEnergyFlag(bool on) { energy_flag_ = on; }
  const std::vector<float>& LifterCoeffs() const { return lifter_coeffs_; }

 private:
  std::vector<float> lifter_coeffs_;
  xnnFloatRuntimeMatrix transform_;
  xnnFloatRuntimeMatrix batch_;
  int32_t num_ceps_ = 13;
  float cepstral_lifter_ = 22.0f;
  bool energy_flag_ = false;
};

}  // namespace deradudo

#endif  // REDEZUR_COMMON_ENGINE_CORE_FE_FILTERBANK2MFCC_H
