#ifndef REDEZUR_AEC_COMMON_SQRT_HANN_WINDOW_H
#define REDEZUR_AEC_COMMON_SQRT_HANN_WINDOW_H

#include "aec/common/spectral_arrays.h"

namespace redezur {

// w[n] = sqrt(0.5 - 0.5 cos(2 pi n / N)), n = 0 .. N-1 (periodic), N = v->len.
void sqrt_hann_window(float_vector* v);

}  // namespace redezur

#endif  // REDEZUR_AEC_COMMON_SQRT_HANN_WINDOW_H
