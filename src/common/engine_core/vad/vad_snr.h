#ifndef REDEZUR_COMMON_ENGINE_CORE_VAD_VAD_SNR_H
#define REDEZUR_COMMON_ENGINE_CORE_VAD_VAD_SNR_H

#include <cstdint>
#include <vector>

#include "common/engine_core/vad/pim_vad.h"

namespace deradudo {

// Levels are RMS amplitudes of 200-sample blocks; blocks beyond the kept
// audio are not read.
constexpr int32_t kVadSnrBlock = 200;

// Mean level of the n blocks from sample `first`, or of the quiet ones when
// they dominate.
float VadNoiseLevel(const std::vector<int16_t>& audio, int64_t first, int64_t n);
float VadSpeechLevel(const std::vector<int16_t>& audio, int64_t first, int64_t n);

// Noise and speech levels gathered over the results of one engine.
class VadSnrEstimate {
 public:
  // Fills result->snr from the voice pieces of result and the gaps between
  // them in the audio kept since the last reset (r samples per ms).
  void Update(const std::vector<int16_t>& audio, int32_t samples_per_ms, int32_t snr_mode,
              bool final, PimVadResult* result);
  void Clear();

 private:
  void AddNoise(float level);
  void AddSpeech(float level);

  float noise_sum_ = 0.0f;
  int32_t noise_count_ = 0;
  float speech_sum_ = 0.0f;
  int32_t speech_count_ = 0;
};

}  // namespace deradudo

#endif  // REDEZUR_COMMON_ENGINE_CORE_VAD_VAD_SNR_H
