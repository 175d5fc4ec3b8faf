#ifndef REDEZUR_AEC_COMMON_REAL_FFT_H
#define REDEZUR_AEC_COMMON_REAL_FFT_H

#include <cstdint>

#include "aec/common/spectral_arrays.h"

struct kiss_fft_state;
struct kiss_fftr_state;

namespace redezur {

// Real and complex transforms over KISS FFT. Real spectra use the packed
// layout [Re X0, Re X(N/2), Re X1, Im X1, ..., Re X(N/2-1), Im X(N/2-1)];
// forward transforms are unscaled, inverses scaled by 1/N (1/M).
struct real_fft {
  int32_t n;  // real size (0: none)
  int32_t m;  // complex size (0: none)
  kiss_fftr_state* forward;
  kiss_fftr_state* inverse;
  kiss_fft_state* forward_complex;
  kiss_fft_state* inverse_complex;
  complex_vector* work;  // n / 2 + 1 values
};

// 0, kFeNoMemory, or kFeFftSetupFailed (odd or unsupported size).
int real_fft_create(int32_t n, int32_t m, real_fft** out);
void real_fft_free(real_fft* f);
// in: n samples; out: n packed floats. in and out may be the same.
void real_fft_forward(real_fft* f, const float* in, float* out);
// in: n packed floats; out: n samples. in and out may be the same.
void real_fft_inverse(real_fft* f, const float* in, float* out);
// m interleaved complex values; in and out must differ.
void real_fft_forward_complex(real_fft* f, const float* in, float* out);
void real_fft_inverse_complex(real_fft* f, const float* in, float* out);

}  // namespace redezur

#endif  // REDEZUR_AEC_COMMON_REAL_FFT_H
