#ifndef REDEZUR_AEC_FILTER_AEC_BIN_FILTER_H
#define REDEZUR_AEC_FILTER_AEC_BIN_FILTER_H

#include <cstdint>

#include "aec/common/spectral_arrays.h"

namespace redezur {

// Recursively smoothed Wiener filter over vectors of `length` values:
// weights = Pxy Rxx^-1, both smoothed with lambda. One or two reference
// channels.
struct aec_bin_filter {
  int32_t mic_channels;
  int32_t ref_channels;
  int32_t length;
  bool direct;       // computes Y and E with the old weights before updating
  bool owns_shared;  // lambda, one_minus and inv belong to this filter
  float_vector* lambda;
  float_vector* one_minus;  // 1 - lambda, then scratch
  complex_cube* pxy;        // mic x ref x length
  float_vector* rxx1;       // one reference channel
  complex_cube* rxx2;       // two: 2 x 2 per element
  complex_cube* inv;        // 2 x 2 scratch, shared
  complex_cube* weights;    // mic x ref x length
};

// share: an earlier filter whose lambda and scratch this one uses (or null).
// 0, kFeNoMemory, or kFeUnsupportedType for other than 1 or 2 references.
int aec_bin_filter_create(aec_bin_filter* share, int32_t mic_channels, int32_t ref_channels,
                          int32_t length, bool direct, aec_bin_filter** out, float lambda);
void aec_bin_filter_free(aec_bin_filter* f);
complex_cube* aec_bin_filter_weights(aec_bin_filter* f);
// d: mic x length, x: ref x length; e, y (mic x length) are written when direct.
void aec_bin_filter_update(aec_bin_filter* f, const complex_matrix* d, const complex_matrix* x,
                           complex_matrix* e, complex_matrix* y);

}  // namespace redezur

#endif  // REDEZUR_AEC_FILTER_AEC_BIN_FILTER_H
