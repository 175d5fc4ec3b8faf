#ifndef REDEZUR_AEC_DTD_DTDVAD_H
#define REDEZUR_AEC_DTD_DTDVAD_H

#include <cstdint>

#include "aec/common/spectral_arrays.h"
#include "aec/common/wola_bank.h"
#include "aec/dtd/dtd_model.h"
#include "aec/dtd/hpf3.h"

namespace redezur {
namespace aec {

constexpr int32_t kDtdHalfFrame = 160;

// Near-end speech decision every 20 ms from the echo-cancelled signal and
// the reference, as a gain of 1.0 (speech) or 0.0.
struct dtdvad {
  int32_t frame;        // samples per decision (the analysis hop)
  float_matrix* input;  // 2 x frame: near end, reference
  int32_t fill;
  hpf3* filter;
  wola_analysis* analysis;
  float_matrix* spectra_packed;   // 2 x 2 frame, the analysis output
  complex_matrix* near_spectrum;  // one-row views onto it
  complex_matrix* ref_spectrum;
  dtd_model* model;
  dtd_model_input model_input;
  float decision;
};

// Null when any part cannot be built (model file, network, filter, bank).
dtdvad* dtdvad_create(const char* model_path);
// 160 floats each (full scale 1.0); the last decision, renewed every
// second call when a frame is complete.
float dtdvad_process(dtdvad* d, const float* near_end, const float* reference);
void dtdvad_free(dtdvad* d);

}  // namespace aec
}  // namespace redezur

#endif  // REDEZUR_AEC_DTD_DTDVAD_H
