#ifndef REDEZUR_ENGINE_POLICY_FRAMEWORK_POLICY_UTIL_H
#define REDEZUR_ENGINE_POLICY_FRAMEWORK_POLICY_UTIL_H

#include <algorithm>
#include <cstdint>
#include <string>

#include "engine/policy/framework/policy_types.h"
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

// Milliseconds of a pre-speech ring a voice start keeps: the detector's
// span back from the ring's end stamp at its notice (`noticed_end`, -1 when
// not known), and whatever the ring took in since, which is speech too: a
// policy that reaches the notice late must not trade the utterance's start
// for its newest audio. Never more than the ring's end stamp `end`.
inline int64_t PreSpeechMs(int64_t span, int64_t noticed_end, int64_t end) {
  int64_t ms = std::max<int64_t>(0, span);
  if (noticed_end >= 0 && end > noticed_end) ms += end - noticed_end;
  return std::max<int64_t>(0, std::min(ms, end));
}

}  // namespace policy_util

}  // namespace redezur

#endif  // REDEZUR_ENGINE_POLICY_FRAMEWORK_POLICY_UTIL_H
