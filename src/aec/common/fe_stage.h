#ifndef REDEZUR_AEC_COMMON_FE_STAGE_H
#define REDEZUR_AEC_COMMON_FE_STAGE_H

#include "aec/common/spectral_arrays.h"

namespace redezur {

// How the chain holds a spectral stage: its state and entry points. process
// takes a table of four spectra whose meaning each stage defines.
struct fe_stage {
  void* state;
  int (*create)(const void* config, fe_stage* record);
  void (*free)(void* state);
  void (*process)(void* state, complex_matrix** table);
};

}  // namespace redezur

#endif  // REDEZUR_AEC_COMMON_FE_STAGE_H
