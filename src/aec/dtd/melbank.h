#ifndef REDEZUR_AEC_DTD_MELBANK_H
#define REDEZUR_AEC_DTD_MELBANK_H

#include <cstdint>

#include "aec/common/spectral_arrays.h"

namespace redezur {
namespace aec {

// Mel band energies of complex spectra, the double-talk detector's features.
struct melbank {
  int32_t channels;
  int32_t dim;
  int32_t bands;
  int32_t mode;             // 0 log, 1 normalised log, 2 compressed
  float* power;             // dim
  int32_t* edges;           // bands + 2 bin indices
  float_matrix* smoothed;   // channels x bands
  float_matrix* deviation;  // channels x bands
};

// rate below 1 means 16000; fractions not above 0 mean 0.0125 and 0.975.
int melbank_create(int32_t rate, int32_t channels, int32_t dim, int32_t bands, int32_t mode,
                   melbank** out, float low_fraction, float high_fraction);
// spectra: channels rows of dim (re, im) pairs; out rows receive bands values.
void melbank_compute(melbank* bank, const complex_matrix* spectra, float* const* out_rows);
void melbank_free(melbank* bank);

}  // namespace aec
}  // namespace redezur

#endif  // REDEZUR_AEC_DTD_MELBANK_H
