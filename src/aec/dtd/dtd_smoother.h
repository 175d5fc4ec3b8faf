#ifndef REDEZUR_AEC_DTD_DTD_SMOOTHER_H
#define REDEZUR_AEC_DTD_DTD_SMOOTHER_H

#include <cstdint>

#include "aec/dtd/dtd_hmm.h"
#include "aec/dtd/flayer_rows.h"

namespace redezur {
namespace aec {

// Speech decisions with onset and release hysteresis over an HMM's path.
struct dtd_smoother {
  int32_t channels;
  int32_t onset;
  int32_t release;
  float* decisions;  // 0.0 or 1.0 per channel
  dtd_hmm** hmms;
};

// onset below 1 means 3, release below 1 means 25.
int dtd_smoother_create(int32_t channels, int32_t onset, int32_t release, dtd_smoother** out,
                        float self_transition);
// Row i of the network output holds (no speech, speech) for channel i.
void dtd_smoother_update(dtd_smoother* s, const fl_matrix* network_output);
const float* dtd_smoother_decisions(const dtd_smoother* s);
void dtd_smoother_free(dtd_smoother* s);

}  // namespace aec
}  // namespace redezur

#endif  // REDEZUR_AEC_DTD_DTD_SMOOTHER_H
