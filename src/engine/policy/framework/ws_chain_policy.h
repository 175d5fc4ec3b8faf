#ifndef REDEZUR_ENGINE_POLICY_FRAMEWORK_WS_CHAIN_POLICY_H
#define REDEZUR_ENGINE_POLICY_FRAMEWORK_WS_CHAIN_POLICY_H

#include "engine/policy/framework/conv_process_policy.h"
#include "engine/policy/framework/ws_policy_traits.h"

namespace redezur {

// The service-event handling and debug recording that the WebSocket-chain
// policies share; a concrete policy passes its row of WsPolicyTraits and
// supplies its own dialog-state change.
class WsChainPolicy : public ConvProcessPolicy {
 public:
  // traits must outlive the policy (a static row).
  WsChainPolicy(ConvEngine* engine, const WsPolicyTraits& traits);

  // Turns the service's answer to a voice request to speak into
  // VoiceRequestAccepted / VoiceRequestDenied; a denial restores the
  // session state saved at the voice start. An acceptance that comes after
  // the service's Listening still answers a held voice turn.
  void HandleInterruptionReply(ConvEvent* event, int session_state_at_arrival) override;
  // Counters, identifiers, format, connection, dialog and session states,
  // status reports, and the recording of the service's audio.
  void TaskStateProcess(ConvEvent* event, int session_state_at_arrival) override;
  // An accepted interruption drops the synthesised audio still queued for
  // the host and owes the service human speech at its next Listening, or
  // opens it at once when the service listens already; Initialized decides
  // voice interruption.
  void TriggerInterruption(ConvEvent* event) override;
  // Closes the last turn's files, keeps the debug directory within its
  // budget and opens the new turn's files. Always 0.
  int OpenDebugRecording() override;
  // Opens and closes the server-audio files as the event requires.
  void RecordServerAudio(ConvEvent* event);

  const WsPolicyTraits& traits() const { return traits_; }

 protected:
  // A voice start asked for the floor and its turn waits for the answer:
  // the audio collects in the uplink ring, the uplink still closed.
  bool VoiceTurnHeld() const;
  // The policy's own dialog-state change, on the caller's copy.
  virtual void ChangeDialogState(ConvEvent* event) = 0;

 private:
  void EnforceBudget(const std::string& debug_path);
  const WsPolicyTraits& traits_;
};

}  // namespace redezur

#endif  // REDEZUR_ENGINE_POLICY_FRAMEWORK_WS_CHAIN_POLICY_H
