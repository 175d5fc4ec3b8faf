#include "engine/policy/modes/tap_to_talk_policy.h"

#include "engine/policy/framework/ws_policy_rows.h"

namespace redezur {

const TurnPolicyRow Tap2TalkProcessPolicy::kRow =
    TurnPolicyRow(&ws_policy_rows::kTapToTalk, "Tap2TalkProcessPolicy").ManualVoiceStart();

}  // namespace redezur
