#include "policy/modes/tap_to_talk_policy.h"

#include "policy/framework/ws_policy_rows.h"

namespace redezur {

// ws row, class name, hold back Listening, Continue, manual voice start,
// manual voice end.
const TurnPolicyRow Tap2TalkProcessPolicy::kRow = {
    &ws_policy_rows::kTapToTalk, "Tap2TalkProcessPolicy", false, false, true, false};

}  // namespace redezur
