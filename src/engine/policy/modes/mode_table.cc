/*
 * Maps each conversation mode to the policy that serves it on the WebSocket or the RTC chain. One
 * constant table holds a creator per mode for the WebSocket chain plus two flags for the RTC
 * chain, which has a single policy of its own. Lookups by mode scan that table, while the flat
 * list of built-in policies is derived from it on first use, so a new row shows up in both.
 */
#include "engine/policy/modes/mode_table.h"

#include <memory>
#include <vector>

#include "engine/policy/modes/cloud_duplex_policy.h"
#include "engine/policy/modes/full_duplex_policy.h"
#include "engine/policy/modes/mix_duplex_policy.h"
#include "engine/policy/modes/mix_kws_duplex_process_policy.h"
#include "engine/policy/modes/multimodal_duplex_process_policy.h"
#include "engine/policy/modes/push_to_talk_policy.h"
#include "engine/policy/modes/tap_to_talk_once_policy.h"
#include "engine/policy/modes/tap_to_talk_policy.h"
#include "redezur/conv_types.h"

namespace redezur {

namespace {

// The WebSocket-chain policies decide voice interruption themselves.
template <typename Policy>
std::shared_ptr<ConvProcessPolicy> MakeWebsocketPolicy(ConvEngine* engine, bool) {
  return std::make_shared<Policy>(engine);
}

template <typename Policy>
constexpr BuiltinPolicy Websocket() {
  return {Policy::kClassName, &MakeWebsocketPolicy<Policy>};
}

// The two flags are RTC support and RTC voice interruption; kModeMixKwsDuplex is the one row the
// RTC chain does not take.
const ModeRow kModeRows[] = {
    {kModeTapToTalk, Websocket<Tap2TalkProcessPolicy>(), true, false, "TapToTalk"},
    {kModeMixDuplex, Websocket<MixDuplexProcessPolicy>(), true, true, "MixDuplex"},
    {kModePushToTalk, Websocket<Push2TalkProcessPolicy>(), true, false, "PushToTalk"},
    {kModeMixKwsDuplex, Websocket<MixKwsDuplexProcessPolicy>(), false, true, "MixKwsDuplex"},
    {kModeCloudDuplex, Websocket<CloudDuplexProcessPolicy>(), true, true, "CloudDuplex"},
    {kModeFullDuplex, Websocket<FullDuplexProcessPolicy>(), true, true, "FullDuplex"},
    {kModeTapToTalkOnce, Websocket<Tap2TalkOnceProcessPolicy>(), true, false, "TapToTalkOnce"},
};

const BuiltinPolicy kRtcChainPolicy = {MultiModalDuplexProcessPolicy::kClassName,
                                       &MultiModalDuplexProcessPolicy::Create};

}  // namespace

const ModeRow* FindModeRow(int conv_mode) {
  for (const ModeRow& row : kModeRows) {
    if (row.conv_mode == conv_mode) return &row;
  }
  return nullptr;
}

const BuiltinPolicy& RtcChainPolicy() { return kRtcChainPolicy; }

const BuiltinPolicy* BuiltinPolicies(size_t* count) {
  // Built once, under the language's guarded static initialisation, and never freed, so the
  // returned pointer stays valid even while other statics are destroyed at exit.
  static const std::vector<BuiltinPolicy>* all = [] {
    auto* made = new std::vector<BuiltinPolicy>();
    for (const ModeRow& row : kModeRows) {
      if (row.websocket.name != nullptr) made->push_back(row.websocket);
    }
    made->push_back(kRtcChainPolicy);
    return made;
  }();
  *count = all->size();
  return all->data();
}

}  // namespace redezur
