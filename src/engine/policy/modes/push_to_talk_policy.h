#ifndef REDEZUR_ENGINE_POLICY_MODES_PUSH_TO_TALK_POLICY_H
#define REDEZUR_ENGINE_POLICY_MODES_PUSH_TO_TALK_POLICY_H

#include <string>

#include "engine/policy/framework/turn_policy.h"

namespace redezur {

// conv_mode 2 on the WebSocket chain: the host starts, stops and cancels
// each utterance. The service's Listening is told to the host as Idle until
// the host starts a turn, and a turn that ends without an answer returns
// to Idle by itself.
class Push2TalkProcessPolicy : public TurnPolicy {
 public:
  explicit Push2TalkProcessPolicy(ConvEngine* engine) : TurnPolicy(engine, kRow) {}

  // No detector decides a turn here.
  int HandlePolicyCmdOnVoiceStart(EasyMessage& message) override;
  int SendHumanSpeech(EasyMessage& message) override;
  int StopHumanSpeech(EasyMessage& message) override;
  int CancelHumanSpeech(EasyMessage& message) override;
  // The host's barge-in while the service thinks or responds: the new
  // turn's audio is buffered from now until the service's Listening.
  int SendHumanRequestToSpeak(EasyMessage& message) override;
  // An empty final recognition while Listening returns to Idle.
  void UpdateSpeechContentFinished(ConvEvent* event) override;
  // SpeechContent too: UpdateSpeechContentFinished reads its payload.
  bool ReadsTextAfterDelivery(const ConvEvent& event) const override;
  int CheckApiCall(const std::string& operation) override;

  static constexpr char kClassName[] = "Push2TalkProcessPolicy";
  static const WsPolicyTraits kWsRow;
  static const TurnPolicyRow kRow;

 protected:
  void ChangeDialogState(ConvEvent* event) override;
  void ProcessDialogStateChanged(int new_state) override;

 private:
  void DeliverSimulatedIdle(const char* caller);
};

}  // namespace redezur

#endif  // REDEZUR_ENGINE_POLICY_MODES_PUSH_TO_TALK_POLICY_H
