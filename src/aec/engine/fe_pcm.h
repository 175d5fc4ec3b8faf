#ifndef REDEZUR_AEC_ENGINE_FE_PCM_H
#define REDEZUR_AEC_ENGINE_FE_PCM_H

#include <cstdint>

namespace redezur {

// Full-scale float to 16 bits: x 32768, saturated, rounded half up.
void fe_float_to_s16(const float* in, int16_t* out, int32_t n);
// 16 bits to full-scale float, clamped to [-1, 1].
void fe_s16_to_float(const int16_t* in, float* out, int32_t n);
// Fade-in of one block: (gain x in + 1) >> 15, gain a Q15 value.
void fe_fade_block(const int16_t* in, int16_t* out, int32_t n, int32_t gain);
// Gain ramp at step k of n: g := max((k 0.99 / n + 0.01)^5, 0.01), each
// sample g x sample truncated toward zero.
void fe_gain_ramp(int16_t* block, int32_t n_samples, int32_t k, int32_t n);
// Each sample g x sample truncated toward zero.
void fe_scale_block(int16_t* block, int32_t n, float g);
// Largest magnitude of a block.
int32_t fe_peak(const int16_t* block, int32_t n);

}  // namespace redezur

#endif  // REDEZUR_AEC_ENGINE_FE_PCM_H
