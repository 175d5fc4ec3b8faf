#ifndef REDEZUR_AEC_DELAY_TDE_H
#define REDEZUR_AEC_DELAY_TDE_H

#include <cstdint>

#include "aec/delay/delay_line.h"

namespace redezur {

struct tde_fft;

enum TdeMode : int {
  kTdeOff = 0,
  kTdeFixedOnly = 1,
  kTdeEstimate = 2,
};

// Time-delay estimator: a fixed offset, then the reference delayed by the
// lag of the GCC-PHAT peak between long windowed frames of microphone and
// reference. The long FFTs and the cross-spectrum update are spread over a
// cycle of `steps` blocks.
struct tde {
  int32_t mic_channels;
  int32_t ref_channels;
  int32_t block;
  int32_t mode;
  int32_t half;
  int32_t fixed_offset;  // > 0 delays the microphone, < 0 the reference
  delay_line* fixed_mic_line;
  delay_line* fixed_ref_line;
  tde_fft* fft;
  float* bins;    // the transforms' work arrays (tde_fft_work_floats)
  int16_t* ring;  // ring_len microphone samples, then ring_len reference samples
  int32_t ring_len;
  int32_t write_pos;
  int32_t read_pos;
  // Spectra here are [X0, Re X1, Im X1, ..., X(N/2)]; bin 0 is X0 + i X(N/2).
  float* spectra;  // N microphone floats, then N reference floats
  int32_t steps;
  int32_t step;
  int32_t* partition;
  int32_t bin_cursor;
  float energy;
  float* smoothed;  // half complex values
  float* phat;      // N floats
  int32_t last_lag;
  int32_t estimate;  // 0 or at most -81
  delay_line* mic_line;
  delay_line* ref_line;
  float* window;
  float* ifft_out;  // lent work memory
  float* frame;     // lent work memory
  int32_t wide;     // 1: the AVX2/FMA forms (platform::CpuHasAvx2Fma() at creation)
};

// tail: longest delay searched, in samples; negative: no estimation.
// 0, kFeNoMemory, kFeFftSetupFailed or a delay line's error.
int tde_create(int32_t mic_channels, int32_t ref_channels, int32_t block, int32_t fixed_offset,
               int32_t tail, tde** out);
int tde_work_size(const tde* t);  // bytes: half x 16
void tde_set_work(tde* t, void* memory);
// samples: mic_channels x block, then ref_channels x block; in place.
// Without lent work memory an estimating estimator applies the fixed delay only.
void tde_process(tde* t, int16_t* samples);
int tde_delay(const tde* t);
void tde_free(tde* t);

}  // namespace redezur

#endif  // REDEZUR_AEC_DELAY_TDE_H
