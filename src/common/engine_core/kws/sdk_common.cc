/*
 * Manages one audio frame whose samples are either borrowed or owned. While owns_buffer is set,
 * the pointer and the sample count cannot be changed through the setters. LoadSamples needs a
 * buffer in place first, or it logs and copies nothing.
 */
#include "common/engine_core/kws/sdk_common.h"

#include <cstring>

#include "runtime/log/log_macros.h"

namespace voredurera {

namespace {
constexpr const char* kTag = "PimSdk::SdkCommon";
}  // namespace

// Overwrites the pointer without freeing it, so a frame that owns its samples needs Destroy first.
void SdkCommon::Init() { *this = SdkCommon(); }

void SdkCommon::SetBuffer(int16_t* buffer) {
  if (owns_buffer) {
    RZ_LOGE(kTag, "not support setting when use inside buffer, %d", 48);
    return;
  }
  samples = buffer;
}

void SdkCommon::LoadSamples(const void* data, int32_t bytes) {
  if (samples == nullptr) {
    RZ_LOGE(kTag, "try load sample to empty buffer pointer");
    return;
  }
  if (data != nullptr && bytes > 0) memcpy(samples, data, static_cast<size_t>(bytes));
}

void SdkCommon::SetSampleCount(int32_t count) {
  if (owns_buffer) {
    RZ_LOGE(kTag, "not support setting when use inside buffer, %d", 72);
    return;
  }
  sample_count = count;
}

void SdkCommon::SetVadProb(int32_t channel, float prob) {
  if (channel < 0 || channel >= kVadChannels) {
    RZ_LOGE(kTag, "try set vad prob to illegal channel id %d", channel);
    return;
  }
  vad_prob[channel] = prob;
}

// Borrowed memory is only forgotten, not deleted. Both fields are reset, so a second call does
// nothing.
void SdkCommon::Destroy() {
  if (owns_buffer) {
    delete[] samples;
    owns_buffer = false;
  }
  samples = nullptr;
}

}  // namespace voredurera
