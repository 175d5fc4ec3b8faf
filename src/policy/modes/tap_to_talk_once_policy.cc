#include "policy/modes/tap_to_talk_once_policy.h"

#include "policy/framework/ws_policy_rows.h"

namespace redezur {

// ws row, class name, hold back Listening, Continue, manual voice start,
// manual voice end.
const TurnPolicyRow Tap2TalkOnceProcessPolicy::kRow = {
    &ws_policy_rows::kTapToTalkOnce, "Tap2TalkOnceProcessPolicy", true, true, true, false};

}  // namespace redezur
