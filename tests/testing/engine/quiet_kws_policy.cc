#include "testing/engine/quiet_kws_policy.h"

#include <cstring>
#include <memory>

#include "engine/conversation/policy_factory.h"
#include "engine/policy/modes/builtin_policies.h"
#include "engine/policy/modes/mix_kws_duplex_process_policy.h"
#include "testing/engine/engine_doubles.h"

namespace redezur {
namespace testing {
namespace {

const char kKwsPolicyName[] = "MixKwsDuplexProcessPolicy";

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
  PolicyFactory::Register(kKwsPolicyName, &MakeQuietKwsPolicy);
}

QuietKwsPolicyScope::~QuietKwsPolicyScope() {
  size_t count = 0;
  const BuiltinPolicy* builtins = BuiltinPolicies(&count);
  for (size_t i = 0; i < count; ++i) {
    if (std::strcmp(builtins[i].name, kKwsPolicyName) == 0) {
      PolicyFactory::Register(builtins[i].name, builtins[i].creator);
    }
  }
  if (DoublesInstalled()) RegisterDoubles();
}

}  // namespace testing
}  // namespace redezur
