#ifndef REDEZUR_ENGINE_POLICY_MODES_TAP_TO_TALK_POLICY_H
#define REDEZUR_ENGINE_POLICY_MODES_TAP_TO_TALK_POLICY_H

#include "engine/policy/framework/turn_policy.h"

namespace redezur {

// conv_mode 0 on the WebSocket chain: the local detector (or the host's
// VoiceDetectedBegin) opens each turn, the service's SpeechEnded ends it.
class Tap2TalkProcessPolicy : public TurnPolicy {
 public:
  explicit Tap2TalkProcessPolicy(ConvEngine* engine) : TurnPolicy(engine, kRow) {}

  static constexpr char kClassName[] = "Tap2TalkProcessPolicy";
  static const WsPolicyTraits kWsRow;
  static const TurnPolicyRow kRow;
};

}  // namespace redezur

#endif  // REDEZUR_ENGINE_POLICY_MODES_TAP_TO_TALK_POLICY_H
