/*
 * Keeps the library's own policies in a fixed table that pairs each class name with a function
 * creating that policy for an engine, and hands the table out with its length. The WebSocket-chain
 * classes share one creator template, while the multimodal class brings its own Create.
 */
#include "engine/policy/modes/builtin_policies.h"

#include <memory>

#include "engine/policy/modes/cloud_duplex_policy.h"
#include "engine/policy/modes/full_duplex_policy.h"
#include "engine/policy/modes/mix_duplex_policy.h"
#include "engine/policy/modes/mix_kws_duplex_process_policy.h"
#include "engine/policy/modes/multimodal_duplex_process_policy.h"
#include "engine/policy/modes/push_to_talk_policy.h"
#include "engine/policy/modes/tap_to_talk_once_policy.h"
#include "engine/policy/modes/tap_to_talk_policy.h"

namespace redezur {

namespace {

// The WebSocket-chain policies decide voice interruption themselves.
template <typename Policy>
std::shared_ptr<ConvProcessPolicy> Make(ConvEngine* engine, bool) {
  // The unnamed bool is dropped here; it stays in the signature so that each instance fits the
  // table's creator type.
  return std::make_shared<Policy>(engine);
}

const BuiltinPolicy kBuiltins[] = {
    {"Tap2TalkProcessPolicy", &Make<Tap2TalkProcessPolicy>},
    {"Push2TalkProcessPolicy", &Make<Push2TalkProcessPolicy>},
    {"Tap2TalkOnceProcessPolicy", &Make<Tap2TalkOnceProcessPolicy>},
    {"MixDuplexProcessPolicy", &Make<MixDuplexProcessPolicy>},
    {"CloudDuplexProcessPolicy", &Make<CloudDuplexProcessPolicy>},
    {"FullDuplexProcessPolicy", &Make<FullDuplexProcessPolicy>},
    {"MixKwsDuplexProcessPolicy", &Make<MixKwsDuplexProcessPolicy>},
    {"MultiModalDuplexProcessPolicy", &MultiModalDuplexProcessPolicy::Create},
};

}  // namespace

// count must not be null, as it is written unconditionally. The table is static, so the caller
// must not free it.
const BuiltinPolicy* BuiltinPolicies(size_t* count) {
  *count = sizeof(kBuiltins) / sizeof(kBuiltins[0]);
  return kBuiltins;
}

}  // namespace redezur
