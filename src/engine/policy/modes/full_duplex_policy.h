#ifndef REDEZUR_ENGINE_POLICY_MODES_FULL_DUPLEX_POLICY_H
#define REDEZUR_ENGINE_POLICY_MODES_FULL_DUPLEX_POLICY_H

#include <string>

#include "engine/policy/framework/turn_policy.h"

namespace redezur {

// conv_mode 5 on the WebSocket chain: the local detector only opens the
// uplink; a voice start tells the service nothing and the service decides
// everything else. The detector is fed until it has fired.
class FullDuplexProcessPolicy : public TurnPolicy {
 public:
  explicit FullDuplexProcessPolicy(ConvEngine* engine) : TurnPolicy(engine, kRow) {}

  int HandlePolicyCmdOnVoiceStart(EasyMessage& message) override;
  bool CheckOperation(const std::string& operation) override;

  static constexpr char kClassName[] = "FullDuplexProcessPolicy";
  static const WsPolicyTraits kWsRow;
  static const TurnPolicyRow kRow;
};

}  // namespace redezur

#endif  // REDEZUR_ENGINE_POLICY_MODES_FULL_DUPLEX_POLICY_H
