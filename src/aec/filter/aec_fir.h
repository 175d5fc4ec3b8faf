#ifndef REDEZUR_AEC_FILTER_AEC_FIR_H
#define REDEZUR_AEC_FILTER_AEC_FIR_H

#include <cstdint>

#include "aec/common/spectral_arrays.h"

namespace redezur {

// Per-bin filter across frames: Y_j(k) = sum_l sum_tau tap_jl[tau](k) X_l,t-tau(k).
struct aec_fir {
  int32_t ref_channels;
  int32_t mic_channels;
  int32_t bins;
  int32_t taps;
  complex_matrix** history;  // per reference channel: taps rows, newest first
  complex_matrix** tap;      // per (mic, ref) pair, mic-major: taps rows
  complex_vector* acc;
};

int aec_fir_create(int32_t ref_channels, int32_t mic_channels, int32_t bins, int32_t taps,
                   aec_fir** out);
void aec_fir_free(aec_fir* f);
complex_matrix* aec_fir_taps(aec_fir* f, int32_t mic, int32_t ref);
// Pushes x (ref x bins) as the newest frame and writes y (mic x bins).
void aec_fir_filter(aec_fir* f, const complex_matrix* x, complex_matrix* y);

}  // namespace redezur

#endif  // REDEZUR_AEC_FILTER_AEC_FIR_H
