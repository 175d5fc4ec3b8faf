#ifndef REDEZUR_AEC_POSTFILTER_PF_STAGE_H
#define REDEZUR_AEC_POSTFILTER_PF_STAGE_H

#include <cstdint>

#include "aec/common/fe_stage.h"
#include "aec/common/spectral_arrays.h"

namespace redezur {

struct pf_config {
  int32_t mic_channels;
  int32_t ref_channels;  // not used
  int32_t bins;
  int32_t frames;  // b; below 1 means 2
  float mu;
};

// Residual-echo post-filter: per bin a short filter across the last b frames
// of E from the smoothed correlations of the E and Y histories.
struct pf {
  int32_t mic_channels;
  int32_t ref_channels;
  int32_t bins;
  float mu;
  int32_t frames;
  complex_cube* e_hist;  // b x M x bins, newest first
  complex_cube* y_hist;
  complex_matrix* view;  // b rows: one channel's history
  complex_cube** ree;    // per channel b x b x bins
  complex_cube** ryy;    // b = 2: smoothed Ryy; else its inverse
  complex_cube* inv;
  complex_cube* g;
  float_vector* tr;
  complex_cube* h;            // b x M x bins
  complex_matrix* k_scratch;  // b rows
};

// Table: unused, E (read and replaced), unused, Y (read).
int pf_create(const void* config, fe_stage* record);  // config: pf_config
void pf_process(void* state, complex_matrix** table);
void pf_free(void* state);

}  // namespace redezur

#endif  // REDEZUR_AEC_POSTFILTER_PF_STAGE_H
