#ifndef REDEZUR_AEC_DELAY_TDE_FFT_H
#define REDEZUR_AEC_DELAY_TDE_FFT_H

#include <cstdint>

namespace redezur {

// The delay estimator's real FFT of a power-of-two size N >= 2: a complex
// FFT of N/2 points (radix-4 Stockham stages on split real and imaginary
// arrays, four lanes at a time) and the real-signal split around it.
// Spectra use the estimator's packed layout [X0, Re X1, Im X1, ...,
// X(N/2)]; neither direction scales.
struct tde_fft;

// 0, kFeInvalidValue (n not a power of two of at least 2) or kFeNoMemory.
int tde_fft_create(int32_t n, tde_fft** out);
void tde_fft_free(tde_fft* f);

// split: the signal's N/2 even samples, then its N/2 odd ones; used as
// work memory. scratch: N floats. spectrum: N floats, packed.
void tde_fft_forward(const tde_fft* f, float* split, float* scratch, float* spectrum);
// spectrum: N packed floats. work, scratch: N floats each. signal: N
// floats, N times the inverse transform (as an unscaled inverse gives).
void tde_fft_inverse(const tde_fft* f, const float* spectrum, float* work, float* scratch,
                     float* signal);

}  // namespace redezur

#endif  // REDEZUR_AEC_DELAY_TDE_FFT_H
