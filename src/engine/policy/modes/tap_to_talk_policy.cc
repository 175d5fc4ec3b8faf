/*
 * Configures the basic tap-to-talk mode through two option rows; unlike Tap2TalkOnceProcessPolicy,
 * it sets neither the Listening hold-back nor the continue option.
 */
#include "engine/policy/modes/tap_to_talk_policy.h"

namespace redezur {

const WsPolicyTraits Tap2TalkProcessPolicy::kWsRow =
    WsPolicyTraits("Tap2TalkPolicy")
        .OnStartedProtocolMode2(VoiceInterruptChoice::kOff)
        .OnInitializedModeByUser(VoiceInterruptChoice::kOff)
        .UpdateAecIds()
        .LogMicFileOpened()
        .LogRefFileOpened();

const TurnPolicyRow Tap2TalkProcessPolicy::kRow =
    TurnPolicyRow(&kWsRow, kClassName).ManualVoiceStart();

}  // namespace redezur
