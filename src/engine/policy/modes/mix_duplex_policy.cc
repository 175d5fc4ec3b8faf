/*
 * Holds only the two constant rows of the hands-free duplex mode; its behaviour comes from
 * TurnPolicy, which reads them.
 */
#include "engine/policy/modes/mix_duplex_policy.h"

namespace redezur {

const WsPolicyTraits MixDuplexProcessPolicy::kWsRow =
    WsPolicyTraits("DuplexPolicy")
        .OnStartedProtocolMode2(VoiceInterruptChoice::kOn)
        .OnInitializedModeByUser(VoiceInterruptChoice::kOn)
        .UpdateAecIds()
        .LogMicFileOpened()
        .LogRefFileOpened()
        .RefFileOnlyWithLocalAec()
        .InitLineInteractionProtocol();

// Unlike the cloud and full duplex rows, this one does not name PauseManualVoiceStart, so that
// option keeps its default.
const TurnPolicyRow MixDuplexProcessPolicy::kRow = TurnPolicyRow(&kWsRow, kClassName)
                                                       .ManualVoiceStart()
                                                       .ManualVoiceEnd()
                                                       .VoiceInterrupt()
                                                       .LockUserCallback()
                                                       .ContinuousUplink();

}  // namespace redezur
