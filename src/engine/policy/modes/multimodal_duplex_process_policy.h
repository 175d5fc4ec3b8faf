#ifndef REDEZUR_ENGINE_POLICY_MODES_MULTIMODAL_DUPLEX_PROCESS_POLICY_H
#define REDEZUR_ENGINE_POLICY_MODES_MULTIMODAL_DUPLEX_PROCESS_POLICY_H

#include <memory>
#include <string>

#include "engine/policy/framework/conv_process_policy.h"

namespace redezur {

// The one policy of the RTC chain, for every mode but the wake-word one.
// Commands leave as RTCMessage events for the host's own channel, the
// service's messages come back through GetResponse, and the echo-cancelled
// microphone audio goes to the host as UserBinary events. The service's
// audio is passed on undecoded. In push-to-talk (mode 2) the host opens and
// closes each turn and the service's Listening is held back as Idle.
class MultiModalDuplexProcessPolicy : public ConvProcessPolicy {
 public:
  MultiModalDuplexProcessPolicy(ConvEngine* engine, bool enable_voice_interrupt);

  static constexpr char kClassName[] = "MultiModalDuplexProcessPolicy";

  // The factory's creator.
  static std::shared_ptr<ConvProcessPolicy> Create(ConvEngine* engine, bool enable_voice_interrupt);

  void HandleMessage(EasyMessage& message) override;
  int Init() override;
  // The audio update's own result, its time-out (63) included.
  int HandlePolicyCmdPushData(EasyMessage& message) override;
  int HandlePolicyCmdPushRef(EasyMessage& message) override;
  int SendHumanSpeech(EasyMessage& message) override;
  int StopHumanSpeech(EasyMessage& message) override;
  // A service message the host handed back: to the interaction protocol.
  int GetResponseFromUser(EasyMessage& message) override;
  int CheckApiCall(const std::string& operation) override;
  bool CheckOperation(const std::string& operation) override;

  int OpenDebugRecording() override;
  void TaskStateProcess(ConvEvent* event, int session_state_at_arrival) override;
  void HandleInterruptionReply(ConvEvent* event, int session_state_at_arrival) override;
  void TriggerInterruption(ConvEvent* event) override;
  void CallbackEventToUser(ConvEvent* event, int session_state_at_arrival) override;
  void UpdateOutboundFormat(ConvEvent* event) override;
  bool UpdateIds(ConvEvent* event) override;

  // The protocol's event sink; user is the ConvEngine.
  static void OnProtocolEvent(ConvEvent* event, void* user);
  void ChangeDialogState(ConvEvent* event);
  void ProcessDialogStateChanged(int dialog_state);
  void RecordServerAudio(ConvEvent* event);

 private:
  int ConvMode() const;
  // Opens human speech from the event side (owed speech, interruption).
  void OpenOwedSpeech();
};

}  // namespace redezur

#endif  // REDEZUR_ENGINE_POLICY_MODES_MULTIMODAL_DUPLEX_PROCESS_POLICY_H
