#ifndef REDEZUR_AEC_COMMON_WOLA_BANK_H
#define REDEZUR_AEC_COMMON_WOLA_BANK_H

#include <cstdint>

#include "aec/common/real_fft.h"
#include "aec/common/spectral_arrays.h"

namespace redezur {

// Bank types: hop 160 (FFT 320, window 960) and hop 320 (FFT 640, window 1920).
enum WolaType : int {
  kWolaHop160 = 1,
  kWolaHop320 = 5,
};

constexpr int kWolaBlocks = 6;

// Weighted-overlap-add analysis: pre-emphasis 0.9, fold of the last six hops
// with the time-reversed prototype, real FFT of two hops.
struct wola_analysis {
  int32_t channels;
  int32_t hop;
  int32_t advance;
  int32_t blocks;
  real_fft* fft;
  float* preemph_state;
  float_vector* segments[kWolaBlocks];
  float_matrix* history[kWolaBlocks];  // oldest first; [blocks - 1] is written next
  float* frame;                        // 2 x hop
};

// Synthesis: inverse FFT, overlap-add with the forward prototype into six
// accumulators, de-emphasis 0.9 of the completed one.
struct wola_synthesis {
  int32_t channels;
  int32_t hop;
  int32_t advance;
  int32_t blocks;
  real_fft* fft;
  float* deemph_state;
  const float* segments[kWolaBlocks];
  float_matrix* accumulators[kWolaBlocks];  // oldest (next out) first
  float* time;                              // 2 x hop
};

// 0, kFeNoMemory, kFeUnsupportedType or kFeFftSetupFailed; nothing is handed
// out on failure.
int wola_analysis_create(int32_t channels, int type, wola_analysis** out);
void wola_analysis_free(wola_analysis* a);
int32_t wola_analysis_hop(const wola_analysis* a);
int32_t wola_analysis_advance(const wola_analysis* a);
// in: channels x hop samples (16-bit range floats); out: channels x 2 hop packed.
void wola_analysis_process(wola_analysis* a, const float_matrix* in, float_matrix* out);

int wola_synthesis_create(int32_t channels, int type, wola_synthesis** out);
void wola_synthesis_free(wola_synthesis* s);
// in: channels x 2 hop packed spectra (left changed); out: channels x hop.
void wola_synthesis_process(wola_synthesis* s, const float_matrix* in, float_matrix* out);

}  // namespace redezur

#endif  // REDEZUR_AEC_COMMON_WOLA_BANK_H
