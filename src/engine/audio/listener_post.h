#ifndef REDEZUR_ENGINE_AUDIO_LISTENER_POST_H
#define REDEZUR_ENGINE_AUDIO_LISTENER_POST_H

#include "runtime/looper/easy_message.h"

namespace redezur {

class AudioEngine;

// Posts a message to the owner's policy on "conv_policy_thread"; frees the
// payloads when there is no policy or looper to take them.
void PostToPolicy(AudioEngine* owner, EasyMessage& message);

}  // namespace redezur

#endif  // REDEZUR_ENGINE_AUDIO_LISTENER_POST_H
