#ifndef REDEZUR_ENGINE_POLICY_MODES_CLOUD_DUPLEX_POLICY_H
#define REDEZUR_ENGINE_POLICY_MODES_CLOUD_DUPLEX_POLICY_H

#include "engine/policy/framework/turn_policy.h"

namespace redezur {

// conv_mode 4 on the WebSocket chain: the mix duplex mode in which the
// service listens continuously. From the first Listening on the uplink is
// marked sending, so a voice start in Listening tells the service nothing;
// dialog changes leave the rings and the detector alone.
class CloudDuplexProcessPolicy : public TurnPolicy {
 public:
  explicit CloudDuplexProcessPolicy(ConvEngine* engine) : TurnPolicy(engine, kRow) {}

  static constexpr char kClassName[] = "CloudDuplexProcessPolicy";
  static const WsPolicyTraits kWsRow;
  static const TurnPolicyRow kRow;

 protected:
  void ProcessDialogStateChanged(int new_state) override;
};

}  // namespace redezur

#endif  // REDEZUR_ENGINE_POLICY_MODES_CLOUD_DUPLEX_POLICY_H
