#ifndef REDEZUR_POLICY_MODES_TAP_TO_TALK_POLICY_H
#define REDEZUR_POLICY_MODES_TAP_TO_TALK_POLICY_H

#include "policy/framework/turn_policy.h"

namespace redezur {

// conv_mode 0 on the WebSocket chain: the local detector (or the host's
// VoiceDetectedBegin) opens each turn, the service's SpeechEnded ends it.
class Tap2TalkProcessPolicy : public TurnPolicy {
 public:
  explicit Tap2TalkProcessPolicy(ConvEngine* engine) : TurnPolicy(engine, kRow) {}

  static const TurnPolicyRow kRow;
};

}  // namespace redezur

#endif  // REDEZUR_POLICY_MODES_TAP_TO_TALK_POLICY_H
