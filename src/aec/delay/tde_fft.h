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

// wide: run the AVX2/FMA stages (only where platform::CpuHasAvx2Fma()
// holds; ignored off x86-64). 0, kFeInvalidValue (n not a power of two of
// at least 2) or kFeNoMemory.
int tde_fft_create(int32_t n, bool wide, tde_fft** out);
void tde_fft_free(tde_fft* f);

// The transforms' work arrays: four of N/2 floats each, kept apart by less
// than a page so that their equal offsets do not share cache sets.
constexpr int32_t kTdeFftPad = 16;
inline int32_t tde_fft_work_floats(int32_t n) { return 2 * n + 4 * kTdeFftPad; }

// work: tde_fft_work_floats(N) floats. The signal's N/2 even samples are
// first written to tde_fft_even(work) and its N/2 odd ones to
// tde_fft_odd(work); spectrum: N floats, packed.
inline float* tde_fft_even(float* work) { return work; }
inline float* tde_fft_odd(float* work, int32_t n) { return work + n / 2 + kTdeFftPad; }
void tde_fft_forward(const tde_fft* f, float* work, float* spectrum);
// spectrum: N packed floats; signal: N floats, N times the inverse
// transform (as an unscaled inverse gives).
void tde_fft_inverse(const tde_fft* f, const float* spectrum, float* work, float* signal);

}  // namespace redezur

#endif  // REDEZUR_AEC_DELAY_TDE_FFT_H
