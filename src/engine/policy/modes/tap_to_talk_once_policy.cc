#include "engine/policy/modes/tap_to_talk_once_policy.h"

#include "engine/policy/framework/ws_policy_rows.h"

namespace redezur {

const TurnPolicyRow Tap2TalkOnceProcessPolicy::kRow =
    TurnPolicyRow(&ws_policy_rows::kTapToTalkOnce, "Tap2TalkOnceProcessPolicy")
        .HoldBackListening()
        .ContinueAction()
        .ManualVoiceStart();

}  // namespace redezur
