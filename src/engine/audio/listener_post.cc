/*
 * Finds the policy and looper through the audio engine's conversation, holds both by shared
 * pointer so neither goes away during the send, and otherwise releases the two payloads, which
 * must come from malloc.
 */
#include "engine/audio/listener_post.h"

#include <cstdlib>

#include "engine/audio/audio_engine.h"
#include "engine/conversation/conv_engine.h"
#include "engine/policy/framework/conv_process_policy.h"

namespace redezur {

void PostToPolicy(AudioEngine* owner, EasyMessage& message) {
  ConvEngine* engine = owner != nullptr ? owner->owner() : nullptr;
  std::shared_ptr<ConvProcessPolicy> policy = engine != nullptr ? engine->policy : nullptr;
  std::shared_ptr<EasyLooper> looper = engine != nullptr ? engine->policy_looper : nullptr;
  if (policy == nullptr || looper == nullptr) {
    std::free(message.obj);
    std::free(message.obj2);
    return;
  }
  looper->SendMessage(policy, message);
}

}  // namespace redezur
