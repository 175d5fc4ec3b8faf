#ifndef REDEZUR_COMMON_ENGINE_CORE_KWS_SDK_COMMON_H
#define REDEZUR_COMMON_ENGINE_CORE_KWS_SDK_COMMON_H

#include <cstdint>

namespace voredurera {

// One 20-ms frame of the audio cache. The samples normally live in the
// cache's ring memory; owns_buffer marks a frame that owns them instead.
struct SdkCommon {
  static constexpr int kVadChannels = 16;

  int16_t* samples = nullptr;
  int32_t sample_count = 320;
  float vad_prob[kVadChannels] = {1.0f, 1.0f, 1.0f, 1.0f, 1.0f, 1.0f, 1.0f, 1.0f,
                                  1.0f, 1.0f, 1.0f, 1.0f, 1.0f, 1.0f, 1.0f, 1.0f};
  int32_t index = -1;
  int32_t vad_channels = kVadChannels;
  int32_t bytes_per_sample = 2;
  int32_t channels = 1;
  bool owns_buffer = false;

  void Init();
  void SetBuffer(int16_t* buffer);
  // Copies bytes into samples; the caller sized the buffer.
  void LoadSamples(const void* data, int32_t bytes);
  void SetSampleCount(int32_t count);
  void SetVadProb(int32_t channel, float prob);
  void Destroy();
  int32_t Bytes() const { return sample_count * bytes_per_sample; }
};

}  // namespace voredurera

#endif  // REDEZUR_COMMON_ENGINE_CORE_KWS_SDK_COMMON_H
