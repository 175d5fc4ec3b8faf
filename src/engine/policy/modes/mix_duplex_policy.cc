#include "engine/policy/modes/mix_duplex_policy.h"

#include "engine/policy/framework/ws_policy_rows.h"

namespace redezur {

const TurnPolicyRow MixDuplexProcessPolicy::kRow =
    TurnPolicyRow(&ws_policy_rows::kMixDuplex, "MixDuplexProcessPolicy")
        .ManualVoiceStart()
        .ManualVoiceEnd()
        .VoiceInterrupt()
        .LockUserCallback()
        .ContinuousUplink();

}  // namespace redezur
