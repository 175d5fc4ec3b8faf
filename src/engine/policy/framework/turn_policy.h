#ifndef REDEZUR_ENGINE_POLICY_FRAMEWORK_TURN_POLICY_H
#define REDEZUR_ENGINE_POLICY_FRAMEWORK_TURN_POLICY_H

#include <cstdint>
#include <string>
#include <vector>

#include "engine/policy/framework/turn_policy_row.h"
#include "engine/policy/framework/ws_chain_policy.h"

namespace redezur {

class AudioProcessHandler;

// The tap-to-talk behaviour that the WebSocket-chain policies share: the
// dispatch, the voice starts (detector and host), the protocol-event chain,
// the dialog-state changes, the final handling of events for the host and
// the two gates. A policy is this class with its TurnPolicyRow and, where
// it differs beyond the row, a few overrides of its own.
class TurnPolicy : public WsChainPolicy {
 public:
  // row must outlive the policy (a static row).
  TurnPolicy(ConvEngine* engine, const TurnPolicyRow& row);
  ~TurnPolicy() override;

  void HandleMessage(EasyMessage& message) override;
  // Starts "abs_callback_thread" and hands OnProtocolEvent to the protocol.
  int Init() override;
  int HandlePolicyCmdOnVoiceStart(EasyMessage& message) override;
  int TriggerVadStartManually(EasyMessage& message) override;
  int TriggerVadEndManually(EasyMessage& message) override;
  // With continue_action: from Idle to Listening, the held-back Listening
  // event delivered. Always 0.
  int ContinueAction(EasyMessage& message) override;
  void CallbackEventToUser(ConvEvent* event, int session_state_at_arrival) override;
  int CheckApiCall(const std::string& operation) override;
  bool CheckOperation(const std::string& operation) override;

  // The interaction protocol's event sink; user is the engine.
  static void OnProtocolEvent(ConvEvent* event, void* user);
  // One event through the chain, under event_mutex. The pointer form takes
  // the event over (its producer drops it after the call), the other copies.
  void ProcessProtocolEvent(ConvEvent* event);
  void ProcessProtocolEvent(const ConvEvent& event);

  const TurnPolicyRow& row() const { return row_; }

 protected:
  void ChangeDialogState(ConvEvent* event) override;
  // The work of entering a new dialog state, before dialog_state changes.
  virtual void ProcessDialogStateChanged(int new_state);
  // The start of every dialog change: logged, next_dialog_state set, the
  // host's player awaited, ProcessDialogStateChanged run.
  void BeginDialogStateChange(int next);
  // Listening held back: the host is told Idle (the event is changed) and
  // the rings are reset; last_dialog_event keeps the service's event.
  void HoldBackListening(ConvEvent* event);
  // Listening with the recordings open: nothing while stopping (false), else
  // a turn that ended already counts as started again.
  bool ResumeListening(bool stopping_now);
  // What the rings still hold when Listening begins.
  void LogListeningRings(AudioProcessHandler& handler);

  // The work of entering Listening: a new local_task_id and recordings, the
  // owed human speech, the detector's rings emptied, the round counters.
  void EnterListening(bool restart_detector);
  // Resets "mic_transfer", "ref_transfer", "mic", "ref", "asr", "orv" and
  // "orv_encoded" ("kws" is kept).
  void ResetAllRings();
  // Steps of the return to Idle by the policy itself: rings reset, Idle and
  // Started, and the DialogStateChanged Idle event the host will receive.
  ConvEvent MakeSimulatedIdleEvent();
  // The pending change of voice interruption, with a canceller reset.
  void ApplyVoiceInterruptChange();
  // Restarts the local detector with the canceller's data paused.
  void RestartDetector();
  // Ends the uplink of a turn (sentence end or failure).
  void StopUplink(ConvEvent* event, int session_state_at_arrival);
  const char* tag() const { return traits().tag; }
  // The gate and skip flag of a detector voice start; a refusal is logged
  // and restarts the detector (not while stopping).
  bool VoiceStartAllowed(EasyMessage& message);
  // Logs why a voice start is not taken: true when refused in a running
  // session, false when the session is stopping.
  bool LogVoiceStartRefused(const EasyMessage& message);
  // Moves the audio that preceded the voice start from "asr" to "orv".
  void MovePreSpeechAudio(const EasyMessage& message);

 private:
  // The host's voice start, without the pause around it.
  int StartTurnManually(EasyMessage& message);
  // The speech-opening decision of a voice start.
  void OpenTurn(EasyMessage& message, bool manual);
  void OpenHumanSpeech(EasyMessage& message);
  // Decodes the service's Opus audio and delivers it.
  void DeliverBinary(ConvEvent* event);

  const TurnPolicyRow& row_;
  std::vector<uint8_t> decode_buffer_;  // under event_mutex
};

}  // namespace redezur

#endif  // REDEZUR_ENGINE_POLICY_FRAMEWORK_TURN_POLICY_H
