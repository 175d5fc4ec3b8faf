#ifndef REDEZUR_ENGINE_POLICY_MODES_MIX_KWS_DUPLEX_PROCESS_POLICY_H
#define REDEZUR_ENGINE_POLICY_MODES_MIX_KWS_DUPLEX_PROCESS_POLICY_H

#include <json/json.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "engine/policy/framework/ws_chain_policy.h"
#include "transport/usage/et_mgr.h"

namespace redezur {

// The hands-free policy that sleeps until the local spotter hears a wake
// word. The wake-word flow lives in speech_state, or in sub_speech_state
// while a host's return to keyword listening waits for the next Listening
// (the "tracked" state). Besides the service's events it tells the host
// about keywords and time-outs with local events in the service's message
// shape, and counts wake-ups with the usage tracker.
class MixKwsDuplexProcessPolicy : public WsChainPolicy {
 public:
  explicit MixKwsDuplexProcessPolicy(ConvEngine* engine);
  // Tests point the usage tracker at their own receiver.
  MixKwsDuplexProcessPolicy(ConvEngine* engine, const EtMgrSettings& tracker);
  ~MixKwsDuplexProcessPolicy() override;

  void HandleMessage(EasyMessage& message) override;
  int Init() override;

  int HandlePolicyCmdOnVoiceStartKwsAsleep(EasyMessage& message) override;
  int HandlePolicyCmdOnVoiceStartKwsAwake(EasyMessage& message) override;
  int HandlePolicyCmdOnVoiceEndKwsAsleep(EasyMessage& message) override;
  int HandlePolicyCmdOnVoiceTimeoutKwsAwake(EasyMessage& message) override;
  int HandlePolicyCmdOnVoiceInterruptWhenResponding(EasyMessage& message) override;
  int HandlePolicyCmdOnVoiceTimeout(EasyMessage& message) override;
  int HandlePolicyCmdOnKwsSpotted(EasyMessage& message) override;
  int HandlePolicyCmdOnKwsTrusted(EasyMessage& message) override;
  int HandlePolicyCmdOnKwsProactiveEnd(EasyMessage& message) override;
  int HandlePolicyCmdOnKwsEnd(EasyMessage& message) override;
  int ReturnToKwsListening(EasyMessage& message) override;
  int UpdateLocalModules(EasyMessage& message) override;
  int ContinueAction(EasyMessage& message) override;
  int TriggerVadStartManually(EasyMessage& message) override;
  int TriggerVadEndManually(EasyMessage& message) override;
  int HandleKeywordTrusted(EasyMessage& message) override;
  int RestartVadEngine(EasyMessage& message) override;
  void CallbackEventToUser(ConvEvent* event, int session_state_at_arrival) override;
  void PostProcessEvent(ConvEvent* event) override;
  int CheckApiCall(const std::string& operation) override;
  bool CheckOperation(const std::string& operation) override;

  // The protocol-event callback: the service's events, and the host's
  // KeywordTrusted as if the service had sent it.
  static void OnProtocolEvent(ConvEvent* event, void* user);

  // Builds and delivers WaitingForWakeUp or SpeechRecognizing; with an
  // empty name and stage both are derived from the speech state.
  void CallbackKwsStateEventToUser(const std::string& name, const std::string& stage);

  static constexpr char kClassName[] = "MixKwsDuplexProcessPolicy";
  static const WsPolicyTraits kWsRow;

  std::atomic<bool> hold_on_after_kws{false};

  // What the tracker has been given so far (for diagnostics).
  Json::Value TrackerSettings();
  const EtMgr& event_tracker() const { return *event_tracker_; }

 protected:
  void ChangeDialogState(ConvEvent* event) override;
  void ProcessDialogStateChanged(ConvEvent* event, int new_dialog_state);

 private:
  // The state the wake-word flow is tracked in.
  int32_t TrackedState() const;
  void SetTrackedState(int32_t state);
  bool HasHostCallback() const;
  // Moves "asr" from the detector's start on (policy_util::PreSpeechMs)
  // through transfer_buffer_ into "orv"; the lines carry `what`.
  void MovePreSpeechFromAsr(const EasyMessage& message, const char* what);
  int SendOwedHumanSpeech(EasyMessage& message);
  int TriggerVoiceStartWithData(EasyMessage& message);
  int TriggerVoiceInterruptWithData(EasyMessage& message);
  int RequestToSpeakWhenResponding();
  int StopKwsIfEnabled();
  // A local event in the protocol mode's shape, delivered through Trigger.
  void DeliverLocal(const std::string& name, bool with_local_task_id, const Json::Value& fields,
                    const char* function);
  Json::Value KeywordFields(const EasyMessage& message) const;
  // The end of a wake-up: the detector restarted when asked, the keyword
  // and recognition rings emptied, the uplink closed, the canceller resumed.
  // Returns the restart's result, else `result`.
  // keyword_rest: the spotter's keyword woke the policy, and what it left
  // in the "kws" ring after the keyword goes to the awake path.
  int ListenAfterWake(bool restart_vad, int result, bool keyword_rest = false);
  // What both voice time-outs do first: nothing once stopping (false), else
  // the host's VoiceTimeout for `stage` (WaitingForWakeUp after it when
  // awake), the canceller paused and the states logged.
  bool BeginVoiceTimeout(EasyMessage& message, const char* stage, const char* caller, bool awake);
  int32_t DecodeServerAudio(const ConvEvent& event, std::vector<uint8_t>* pcm);

  std::vector<uint8_t> transfer_buffer_;
  std::vector<uint8_t> decode_buffer_;
  std::mutex tracker_mutex_;
  Json::Value tracker_settings_;  // under tracker_mutex_
  std::unique_ptr<EtMgr> event_tracker_;
};

}  // namespace redezur

#endif  // REDEZUR_ENGINE_POLICY_MODES_MIX_KWS_DUPLEX_PROCESS_POLICY_H
