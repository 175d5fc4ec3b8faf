#ifndef REDEZUR_AEC_DTD_DTD_MODEL_H
#define REDEZUR_AEC_DTD_DTD_MODEL_H

#include <cstdint>

#include "aec/common/spectral_arrays.h"
#include "aec/dtd/dtd_smoother.h"
#include "aec/dtd/flayer_rows.h"
#include "aec/dtd/flnet.h"
#include "aec/dtd/melbank.h"

namespace redezur {
namespace aec {

struct dtd_model_config {
  int32_t near_channels;
  int32_t ref_channels;
  int32_t decision_channels;
  int32_t bins;
  float self_transition;  // 0 means 0.99
  float onset_seconds;
  float release_seconds;
  const char* model_path;
};

// Near-end and reference spectra of one frame: one row each.
struct dtd_model_input {
  const complex_matrix* near_end;
  const complex_matrix* reference;
};

constexpr int32_t kDtdBands = 40;

struct dtd_model {
  int32_t near_channels;
  int32_t ref_channels;
  int32_t bins;
  melbank* bank;
  complex_matrix* spectra;  // view, one row per channel
  float** band_rows;        // where each channel's bands land in the network input
  flnet* net;
  int32_t* values;  // the model value array, owned (the weights live in it)
  fl_matrix input;
  fl_matrix output;
  dtd_smoother* smoother;
};

// 0; -95 on allocation failure; -97 when the model file cannot be read,
// its value count differs from the network's size, or the network's
// shapes do not suit the detector; other codes from the builder.
int dtd_model_create(const dtd_model_config* config, dtd_model** out);
void dtd_model_process(dtd_model* m, const dtd_model_input* in);
const float* dtd_model_decision(const dtd_model* m);
void dtd_model_free(dtd_model* m);

}  // namespace aec
}  // namespace redezur

#endif  // REDEZUR_AEC_DTD_DTD_MODEL_H
