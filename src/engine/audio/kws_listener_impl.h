/*
 * Declares a spotter listener whose only state is a borrowed pointer to the audio engine, the
 * starting point from which its posts find the policy.
 */
#ifndef REDEZUR_ENGINE_AUDIO_KWS_LISTENER_IMPL_H
#define REDEZUR_ENGINE_AUDIO_KWS_LISTENER_IMPL_H

#include "engine/audio/kws.h"

namespace redezur {

class AudioEngine;

// Turns the spotter's notices into policy messages on "kws_callback".
class KwsListenerImpl : public voredurera::KwsListener {
 public:
  // Set the owner before notices can arrive: the pointer has no lock, and with null the posted
  // messages are dropped.
  void SetOwner(AudioEngine* owner) { owner_ = owner; }

  void OnKeywordSpotted(const voredurera::KwsKeywordInfo& info) override;
  void OnKeywordTrusted(const voredurera::KwsKeywordInfo& info) override;
  void OnKeywordStart() override;
  void OnKeywordData(const uint8_t* data, int32_t bytes) override;
  void OnKeywordEnd() override;
  void OnKeywordInfo(int32_t keyword_type, const char* debug_wav_path) override;
  void OnKeywordProactiveStopped() override;

 private:
  void PostKeyword(int32_t code, const voredurera::KwsKeywordInfo& info);
  AudioEngine* owner_ = nullptr;
};

}  // namespace redezur

#endif  // REDEZUR_ENGINE_AUDIO_KWS_LISTENER_IMPL_H
