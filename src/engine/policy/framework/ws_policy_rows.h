/*
 * Declares one constant WsPolicyTraits row for each WebSocket-chain policy. The rows have static
 * storage, as WsChainPolicy requires: it keeps a reference to its row and must not outlive it.
 */
#ifndef REDEZUR_ENGINE_POLICY_FRAMEWORK_WS_POLICY_ROWS_H
#define REDEZUR_ENGINE_POLICY_FRAMEWORK_WS_POLICY_ROWS_H

#include "engine/policy/framework/ws_policy_traits.h"

namespace redezur {

// One row per WebSocket-chain policy.
namespace ws_policy_rows {
extern const WsPolicyTraits kTapToTalk;
extern const WsPolicyTraits kTapToTalkOnce;
extern const WsPolicyTraits kPushToTalk;
extern const WsPolicyTraits kMixDuplex;
extern const WsPolicyTraits kCloudDuplex;
extern const WsPolicyTraits kFullDuplex;
extern const WsPolicyTraits kKwsDuplex;
}  // namespace ws_policy_rows

}  // namespace redezur

#endif  // REDEZUR_ENGINE_POLICY_FRAMEWORK_WS_POLICY_ROWS_H
