#ifndef REDEZUR_AEC_FILTER_AEC_STAGE_H
#define REDEZUR_AEC_FILTER_AEC_STAGE_H

#include <cstdint>

#include "aec/common/fe_stage.h"
#include "aec/common/real_fft.h"
#include "aec/common/spectral_arrays.h"
#include "aec/filter/aec_bin_filter.h"
#include "aec/filter/aec_fir.h"

namespace redezur {

struct aec_config {
  int32_t mic_channels;
  int32_t ref_channels;
  int32_t bins;
  int32_t taps;  // m; 0 means 16
  float mode;    // filter-update spreading; >= 101 adds the second stage
  float step;    // first-stage smoothing; 0: the default
  float gain_db;
};

// Adaptive echo filter in the WOLA domain: per bin a filter across frames
// from a smoothed Wiener solution on modulation spectra, optionally followed
// by a one-tap smoothed Wiener filter per bin.
struct aec {
  int32_t mic_channels;
  int32_t ref_channels;
  int32_t bins;
  float gain;
  int32_t next_bin;
  int32_t bins_per_call;
  bool two_stage;
  int32_t r;               // modulation FFT size
  int32_t taps;            // T
  complex_cube* mic_hist;  // r x channels x bins, oldest first
  complex_cube* ref_hist;
  complex_vector* seq;      // r values
  complex_matrix* mic_mod;  // channels x r
  complex_matrix* ref_mod;
  float_vector* window;       // r
  real_fft* fft;              // complex size r
  aec_bin_filter** filters;   // one per bin
  complex_matrix* scratch_e;  // channels x r
  complex_matrix* scratch_y;
  complex_matrix* d_prev;  // views: row r - 2 of the histories
  complex_matrix* x_prev;
  complex_matrix* e1;
  complex_matrix* y1;
  complex_matrix* y2;
  aec_fir* fir;
  aec_bin_filter* second;
  complex_vector* w;  // r values
};

// Table: D (read), X (read), E (written), Y (written), each channels x bins.
int aec_create(const void* config, fe_stage* record);  // config: aec_config
void aec_process(void* state, complex_matrix** table);
void aec_free(void* state);

}  // namespace redezur

#endif  // REDEZUR_AEC_FILTER_AEC_STAGE_H
