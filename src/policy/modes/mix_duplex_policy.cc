#include "policy/modes/mix_duplex_policy.h"

#include "policy/framework/ws_policy_rows.h"

namespace redezur {

// ws row, class name, hold back Listening, Continue, manual voice start,
// manual voice end, voice interruption, serialised host delivery,
// continuous uplink, paused manual voice start.
const TurnPolicyRow MixDuplexProcessPolicy::kRow = {&ws_policy_rows::kMixDuplex,
                                                    "MixDuplexProcessPolicy",
                                                    false,
                                                    false,
                                                    true,
                                                    true,
                                                    true,
                                                    true,
                                                    true,
                                                    false};

}  // namespace redezur
