#ifndef REDEZUR_TESTS_TESTING_ENGINE_QUIET_KWS_POLICY_H
#define REDEZUR_TESTS_TESTING_ENGINE_QUIET_KWS_POLICY_H

// The wake-word policy uploads its usage record when a conversation that
// heard a keyword ends; the build's default upload URL is outside the
// machine. Tests that make wake-word conversations through the engine hold
// this scope, so the policy they get uploads to a closed loopback port.

#include "transport/usage/et_mgr_settings.h"

namespace redezur {
namespace testing {

// Upload to a closed loopback port: refused at once, never the network.
EtMgrSettings QuietTrackerSettings();

// Registers, for its lifetime, a "MixKwsDuplexProcessPolicy" creator with
// QuietTrackerSettings(); the library's own comes back afterwards (and the
// engine doubles over it, when this process installed them).
class QuietKwsPolicyScope {
 public:
  QuietKwsPolicyScope();
  ~QuietKwsPolicyScope();
  QuietKwsPolicyScope(const QuietKwsPolicyScope&) = delete;
  QuietKwsPolicyScope& operator=(const QuietKwsPolicyScope&) = delete;
};

}  // namespace testing
}  // namespace redezur

#endif  // REDEZUR_TESTS_TESTING_ENGINE_QUIET_KWS_POLICY_H
