#ifndef REDEZUR_ENGINE_AUDIO_VAD_LISTENER_IMPL_H
#define REDEZUR_ENGINE_AUDIO_VAD_LISTENER_IMPL_H

#include "engine/audio/vad.h"

namespace redezur {

class AudioEngine;

// Turns the detector's notices into policy messages; only posts, takes no
// lock and keeps no state but its owner.
class VadListenerImpl : public VadListener {
 public:
  void SetOwner(AudioEngine* owner) { owner_ = owner; }

  void OnVoiceStart(int32_t start_frame, int32_t total_frames, bool is_fake) override;
  void OnVoiceEnd(int32_t end_frame, bool is_fake) override;
  void OnVoiceData(const uint8_t* data, int32_t bytes) override;
  void OnVoiceDetected(int32_t frame) override;
  void OnVoiceTimeout(int32_t frame, int32_t total_frames) override;

 private:
  AudioEngine* owner_ = nullptr;
};

}  // namespace redezur

#endif  // REDEZUR_ENGINE_AUDIO_VAD_LISTENER_IMPL_H
