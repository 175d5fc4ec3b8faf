#ifndef REDEZUR_ENGINE_POLICY_MODES_MIX_DUPLEX_POLICY_H
#define REDEZUR_ENGINE_POLICY_MODES_MIX_DUPLEX_POLICY_H

#include "engine/policy/framework/turn_policy.h"

namespace redezur {

// conv_mode 1 on the WebSocket chain, hands-free: the local detector opens
// each turn, the service ends it, and a voice start while the service
// answers asks for the floor. With the continuous bidirectional data flag
// the uplink runs without waiting for the detector.
class MixDuplexProcessPolicy : public TurnPolicy {
 public:
  explicit MixDuplexProcessPolicy(ConvEngine* engine) : TurnPolicy(engine, kRow) {}

  static constexpr char kClassName[] = "MixDuplexProcessPolicy";
  static const WsPolicyTraits kWsRow;
  static const TurnPolicyRow kRow;
};

}  // namespace redezur

#endif  // REDEZUR_ENGINE_POLICY_MODES_MIX_DUPLEX_POLICY_H
