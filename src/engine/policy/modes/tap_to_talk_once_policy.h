#ifndef REDEZUR_ENGINE_POLICY_MODES_TAP_TO_TALK_ONCE_POLICY_H
#define REDEZUR_ENGINE_POLICY_MODES_TAP_TO_TALK_ONCE_POLICY_H

#include "engine/policy/framework/turn_policy.h"

namespace redezur {

// conv_mode 6 on the WebSocket chain: tap-to-talk that never listens on its
// own. The service's Listening is told to the host as Idle and the next
// turn waits for the host's Continue.
class Tap2TalkOnceProcessPolicy : public TurnPolicy {
 public:
  explicit Tap2TalkOnceProcessPolicy(ConvEngine* engine) : TurnPolicy(engine, kRow) {}

  static constexpr char kClassName[] = "Tap2TalkOnceProcessPolicy";
  static const WsPolicyTraits kWsRow;
  static const TurnPolicyRow kRow;
};

}  // namespace redezur

#endif  // REDEZUR_ENGINE_POLICY_MODES_TAP_TO_TALK_ONCE_POLICY_H
