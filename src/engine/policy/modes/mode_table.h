#ifndef REDEZUR_ENGINE_POLICY_MODES_MODE_TABLE_H
#define REDEZUR_ENGINE_POLICY_MODES_MODE_TABLE_H

#include <cstddef>

#include "engine/conversation/policy_factory.h"

namespace redezur {

// A policy the library builds, under its class name.
struct BuiltinPolicy {
  const char* name;
  PolicyFactory::Creator creator;
};

// One interaction mode and the chains that take it: the WebSocket chain's
// policy (no name: the chain refuses the mode), whether the RTC chain's
// policy takes it and with voice interruption on, and the mode's name in
// the refusal lines. A new mode is one more row.
struct ModeRow {
  int conv_mode;  // a ConvMode
  BuiltinPolicy websocket;
  bool rtc_supported;
  bool rtc_voice_interrupt;
  const char* name;
};

// The row of conv_mode; null for a mode the library does not know.
const ModeRow* FindModeRow(int conv_mode);

// The RTC chain's one policy, for every mode whose row takes that chain.
const BuiltinPolicy& RtcChainPolicy();

// Every policy of the rows once, the RTC chain's last; the PolicyFactory
// starts with them, a later registration of a name replaces its entry.
const BuiltinPolicy* BuiltinPolicies(size_t* count);

}  // namespace redezur

#endif  // REDEZUR_ENGINE_POLICY_MODES_MODE_TABLE_H
