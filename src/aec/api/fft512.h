#ifndef REDEZUR_AEC_API_FFT512_H
#define REDEZUR_AEC_API_FFT512_H

namespace redezur {

// Forward DFT of 512 real samples, unscaled, into the packed layout
// [Re X0, Re X256, Re X1, Im X1, ..., Re X255, Im X255]. input is used as
// scratch; input and output must differ.
void fft512_radix4(float* output, float* input);

}  // namespace redezur

#endif  // REDEZUR_AEC_API_FFT512_H
