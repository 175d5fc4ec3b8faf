#ifndef REDEZUR_ENGINE_AUDIO_AUDIO_WORK_TYPE_H
#define REDEZUR_ENGINE_AUDIO_AUDIO_WORK_TYPE_H

namespace redezur {

// Which local processing applies to a microphone/reference pair, as the
// policy's gate answered before the pairing.
enum AudioWorkType {
  kAudioWorkNone = 0,
  kAudioWorkAecVad = 1,
  kAudioWorkOnlyVad = 2,
  kAudioWorkOnlyAec = 3,
};

}  // namespace redezur

#endif  // REDEZUR_ENGINE_AUDIO_AUDIO_WORK_TYPE_H
