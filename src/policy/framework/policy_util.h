#ifndef REDEZUR_POLICY_FRAMEWORK_POLICY_UTIL_H
#define REDEZUR_POLICY_FRAMEWORK_POLICY_UTIL_H

#include <string>

#include "policy/framework/policy_types.h"
#include "runtime/util/text_utils.h"

namespace redezur {

// Small helpers every policy's log lines and state checks use.
namespace policy_util {

using ::redezur::BoolText;

// The session is going down or gone: late events no longer reach the host.
inline bool Stopping(int state) {
  return state == kStateConversationStopping || state == kStateConversationStopped;
}

// The service's outbound formats that arrive Opus-encoded.
inline bool IsOpusFormat(const std::string& format) {
  return format == "opu" || format == "opus" || format == "raw-opus";
}

}  // namespace policy_util

}  // namespace redezur

#endif  // REDEZUR_POLICY_FRAMEWORK_POLICY_UTIL_H
