#ifndef REDEZUR_AEC_COMMON_FIXED_FFT_H
#define REDEZUR_AEC_COMMON_FIXED_FFT_H

#include "aec/api/fft512.h"

namespace redezur {

// Fixed-size real transforms in the packed layout (see fft512_radix4):
// forward unscaled, inverse scaled by 1/N. input is scratch and left
// changed; input and output must differ. No allocation after first use.
void fft640_forward(float* output, float* input);
void fft640_inverse(float* output, float* input);
void fft1024_forward(float* output, float* input);
void fft1920_forward(float* output, float* input);
void fft1920_inverse(float* output, float* input);
void fft2048_forward(float* output, float* input);

}  // namespace redezur

#endif  // REDEZUR_AEC_COMMON_FIXED_FFT_H
