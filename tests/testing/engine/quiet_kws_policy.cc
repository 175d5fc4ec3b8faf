/*
 * Swaps the factory's creator for the wake-word policy with one that passes quiet upload settings,
 * and puts the built-in one back when the scope ends.
 */
#include "testing/engine/quiet_kws_policy.h"

#include <memory>

#include "engine/conversation/policy_factory.h"
#include "engine/policy/modes/mix_kws_duplex_process_policy.h"
#include "engine/policy/modes/mode_table.h"
#include "redezur/conv_types.h"
#include "testing/engine/engine_doubles.h"

namespace redezur {
namespace testing {
namespace {

// The factory's bool argument is not used here.
std::shared_ptr<ConvProcessPolicy> MakeQuietKwsPolicy(ConvEngine* engine, bool) {
  return std::make_shared<MixKwsDuplexProcessPolicy>(engine, QuietTrackerSettings());
}

}  // namespace

EtMgrSettings QuietTrackerSettings() {
  EtMgrSettings settings;
  settings.upload_url = "http://127.0.0.1:9/api/gather";
  settings.upload_timeout_ms = 2000;
  return settings;
}

QuietKwsPolicyScope::QuietKwsPolicyScope() {
  PolicyFactory::Register(MixKwsDuplexProcessPolicy::kClassName, &MakeQuietKwsPolicy);
}

// The built-in creator is taken from the mode table, not from a saved copy. The doubles must be
// registered after it, or it would replace theirs.
QuietKwsPolicyScope::~QuietKwsPolicyScope() {
  const BuiltinPolicy& own = FindModeRow(kModeMixKwsDuplex)->websocket;
  PolicyFactory::Register(own.name, own.creator);
  if (DoublesInstalled()) RegisterDoubles();
}

}  // namespace testing
}  // namespace redezur
