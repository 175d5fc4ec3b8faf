/*
 * Configures a tap-to-talk mode through two option rows, with no handling code of its own; the
 * second row refers to the first by pointer.
 */
#include "engine/policy/modes/tap_to_talk_once_policy.h"

namespace redezur {

const WsPolicyTraits Tap2TalkOnceProcessPolicy::kWsRow =
    WsPolicyTraits("Tap2TalkOncePolicy")
        .OnStartedProtocolMode2(VoiceInterruptChoice::kOff)
        .OnInitializedModeByUser(VoiceInterruptChoice::kOff)
        .UpdateAecIds();

const TurnPolicyRow Tap2TalkOnceProcessPolicy::kRow =
    TurnPolicyRow(&kWsRow, kClassName).HoldBackListening().ContinueAction().ManualVoiceStart();

}  // namespace redezur
