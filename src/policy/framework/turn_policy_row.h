#ifndef REDEZUR_POLICY_FRAMEWORK_TURN_POLICY_ROW_H
#define REDEZUR_POLICY_FRAMEWORK_TURN_POLICY_ROW_H

#include "policy/framework/ws_policy_traits.h"

namespace redezur {

// Where the WebSocket-chain policies built on TurnPolicy differ in their
// dispatch, dialog-state handling and gates. Each policy in src/policy/modes/
// supplies one static row; a member added at the end defaults to false for
// the rows that do not name it.
struct TurnPolicyRow {
  const WsPolicyTraits* ws;  // the shared event handling and recording
  const char* class_name;    // in the constructor's line
  // The service's Listening is told to the host as Idle and kept until the
  // host's Continue.
  bool hold_back_listening;
  // Takes MSG_POLICY_CMD_CONTINUE_ACTION.
  bool continue_action;
  // The gate knows "TriggerVadStartManually" (with the external detector).
  bool manual_voice_start;
  // The gate allows "TriggerVadEndManually" with the external detector.
  bool manual_voice_end;
  // The hands-free modes: the user may talk over the service from the start.
  bool voice_interrupt = false;
  // CallbackEventToUser under user_callback_mutex: the host's SetAction
  // reaches it besides the protocol's thread.
  bool lock_user_callback = false;
  // The continuous bidirectional data flag opens the uplink without a voice
  // start, keeps the detector unfed, and a Listening marks the uplink
  // sending instead of opening speech.
  bool continuous_uplink = false;
  // The host's voice start runs with the canceller's data paused.
  bool pause_manual_voice_start = false;
  // The verbose line before the uplink stops names the event type and has
  // no handle.
  bool stop_line_names_event = false;
};

}  // namespace redezur

#endif  // REDEZUR_POLICY_FRAMEWORK_TURN_POLICY_ROW_H
