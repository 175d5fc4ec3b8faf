#ifndef REDEZUR_ENGINE_POLICY_MODES_BUILTIN_POLICIES_H
#define REDEZUR_ENGINE_POLICY_MODES_BUILTIN_POLICIES_H

#include <cstddef>

#include "engine/conversation/policy_factory.h"

namespace redezur {

// The library's own policies under their class names; the PolicyFactory
// starts with them, a later registration of a name replaces its entry.
struct BuiltinPolicy {
  const char* name;
  PolicyFactory::Creator creator;
};

const BuiltinPolicy* BuiltinPolicies(size_t* count);

}  // namespace redezur

#endif  // REDEZUR_ENGINE_POLICY_MODES_BUILTIN_POLICIES_H
