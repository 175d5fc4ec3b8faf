#ifndef REDEZUR_ENGINE_POLICY_FRAMEWORK_TURN_POLICY_ROW_H
#define REDEZUR_ENGINE_POLICY_FRAMEWORK_TURN_POLICY_ROW_H

#include "engine/policy/framework/ws_policy_traits.h"

namespace redezur {

// Where the WebSocket-chain policies built on TurnPolicy differ in their
// dispatch, dialog-state handling and gates. Each policy in src/engine/policy/modes/
// supplies one static row, written as the flags it turns on:
//   TurnPolicyRow(&kWsRow, kClassName).ManualVoiceStart()
// Every flag is off unless the row names it. The setters are constexpr so
// that a row stays a constant, set before any constructor runs.
struct TurnPolicyRow {
  constexpr TurnPolicyRow(const WsPolicyTraits* ws_row, const char* name)
      : ws(ws_row), class_name(name) {}

  constexpr TurnPolicyRow HoldBackListening() const {
    return With(&TurnPolicyRow::hold_back_listening);
  }
  constexpr TurnPolicyRow ContinueAction() const { return With(&TurnPolicyRow::continue_action); }
  constexpr TurnPolicyRow ManualVoiceStart() const {
    return With(&TurnPolicyRow::manual_voice_start);
  }
  constexpr TurnPolicyRow ManualVoiceEnd() const { return With(&TurnPolicyRow::manual_voice_end); }
  constexpr TurnPolicyRow VoiceInterrupt() const { return With(&TurnPolicyRow::voice_interrupt); }
  constexpr TurnPolicyRow LockUserCallback() const {
    return With(&TurnPolicyRow::lock_user_callback);
  }
  constexpr TurnPolicyRow ContinuousUplink() const {
    return With(&TurnPolicyRow::continuous_uplink);
  }
  constexpr TurnPolicyRow PauseManualVoiceStart() const {
    return With(&TurnPolicyRow::pause_manual_voice_start);
  }
  constexpr TurnPolicyRow StopLineNamesEvent() const {
    return With(&TurnPolicyRow::stop_line_names_event);
  }

  const WsPolicyTraits* ws;  // the shared event handling and recording
  const char* class_name;    // in the constructor's line
  // The service's Listening is told to the host as Idle and kept until the
  // host's Continue.
  bool hold_back_listening = false;
  // Takes MSG_POLICY_CMD_CONTINUE_ACTION.
  bool continue_action = false;
  // The gate knows "TriggerVadStartManually" (with the external detector).
  bool manual_voice_start = false;
  // The gate allows "TriggerVadEndManually" with the external detector.
  bool manual_voice_end = false;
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

 private:
  constexpr TurnPolicyRow With(bool TurnPolicyRow::*flag) const {
    TurnPolicyRow row = *this;
    row.*flag = true;
    return row;
  }
};

}  // namespace redezur

#endif  // REDEZUR_ENGINE_POLICY_FRAMEWORK_TURN_POLICY_ROW_H
