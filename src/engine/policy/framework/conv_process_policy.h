#ifndef REDEZUR_ENGINE_POLICY_FRAMEWORK_CONV_PROCESS_POLICY_H
#define REDEZUR_ENGINE_POLICY_FRAMEWORK_CONV_PROCESS_POLICY_H

#include <json/forwards.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <set>
#include <string>

#include "engine/policy/framework/policy_types.h"
#include "engine/policy/framework/recording_budget.h"
#include "engine/protocol/protocol_event_callback.h"
#include "redezur/conv_event.h"
#include "runtime/looper/easy_handler.h"
#include "runtime/looper/easy_looper.h"
#include "runtime/looper/handler_thread.h"
#include "runtime/util/file_utils.h"

namespace redezur {

class CallbackAbsLayer;
class ConvEngine;

// The abstract interaction policy: one per conversation, the handler of the
// engine's "conv_policy_thread". It keeps the session, dialog and speech
// states and the flags the engine, the audio engine and the listeners read,
// forwards the host's requests to the interaction protocol and owns
// "abs_callback_thread", on which the host's callback runs.
//
// Fields that threads share without a common mutex are single atomic words;
// nothing relies on two of them changing together.
class ConvProcessPolicy : public EasyHandler {
 public:
  explicit ConvProcessPolicy(ConvEngine* engine);
  ~ConvProcessPolicy() override;
  ConvProcessPolicy(const ConvProcessPolicy&) = delete;
  ConvProcessPolicy& operator=(const ConvProcessPolicy&) = delete;

  // EasyHandler: concrete policies dispatch through DispatchMessage.
  void HandleMessage(EasyMessage& message) override = 0;
  // Frees the payloads of removed messages (keyword blocks, texts).
  void DropMessage(EasyMessage& message) override;
  // A message whose handling threw: the host gets a failure event.
  void HandleException(EasyMessage& message, const char* what) override;

  virtual int Init() = 0;
  virtual int HandlePolicyCmdDestroy(EasyMessage& message);
  virtual int HandlePolicyCmdOnVoiceStartKwsAsleep(EasyMessage& message);
  virtual int HandlePolicyCmdOnVoiceStartKwsAwake(EasyMessage& message);
  virtual int HandlePolicyCmdOnVoiceEndKwsAsleep(EasyMessage& message);
  virtual int HandlePolicyCmdOnVoiceTimeoutKwsAwake(EasyMessage& message);
  virtual int HandlePolicyCmdOnVoiceInterruptWhenResponding(EasyMessage& message);
  virtual int HandlePolicyCmdOnVoiceStart(EasyMessage& message);
  virtual int HandlePolicyCmdOnVoiceEnd(EasyMessage& message);
  virtual int HandlePolicyCmdOnVoiceTimeout(EasyMessage& message);
  virtual int HandlePolicyCmdOnKwsSpotted(EasyMessage& message);
  virtual int HandlePolicyCmdOnKwsTrusted(EasyMessage& message);
  virtual int HandlePolicyCmdOnKwsProactiveEnd(EasyMessage& message);
  virtual int HandlePolicyCmdOnKwsEnd(EasyMessage& message);
  virtual int ReturnToKwsListening(EasyMessage& message);
  virtual int HandlePolicyCmdPushData(EasyMessage& message);
  virtual int UpdateAudio(EasyMessage& message);
  virtual int HandlePolicyCmdPushDataToORV(EasyMessage& message);
  virtual int HandlePolicyCmdPushRef(EasyMessage& message);
  virtual int UpdateRef(EasyMessage& message);
  virtual int StartAudioEngine();
  virtual int StopAudioEngine();
  virtual int SendHumanSpeech(EasyMessage& message);
  virtual int StartHumanSpeechWithEvent(EasyMessage& message);
  virtual int StopHumanSpeech(EasyMessage& message);
  virtual int CancelHumanSpeech(EasyMessage& message);
  virtual int SendHumanRequestToSpeak(EasyMessage& message);
  virtual int SendHumanListeningStarted(EasyMessage& message);
  virtual int SendHumanListeningEnded(EasyMessage& message);
  virtual int SendAvatarStateChanged(EasyMessage& message);
  virtual int UpdateExtendParams(EasyMessage& message);
  virtual int UpdateCustomParams(EasyMessage& message);
  virtual int SendCustomMessage(EasyMessage& message);
  virtual int UpdateInfo(EasyMessage& message);
  virtual int UpdateLocalModules(EasyMessage& message);
  virtual int SendRequestToRespond(EasyMessage& message);
  virtual int GetResponseFromUser(EasyMessage& message);
  virtual int ContinueAction(EasyMessage& message);
  virtual int TriggerVadStartManually(EasyMessage& message);
  virtual int TriggerVadEndManually(EasyMessage& message);
  virtual int HandleKeywordTrusted(EasyMessage& message);
  virtual int RestartVadEngine(EasyMessage& message);
  virtual int EnableMonologue();
  virtual int DisableMonologue();
  virtual int OpenDebugRecording() = 0;
  virtual void PauseDataFromAec();
  virtual void ResumeDataFromAec();
  virtual void TaskStateProcess(ConvEvent* event, int session_state_at_arrival) = 0;
  virtual void HandleInterruptionReply(ConvEvent* event, int session_state_at_arrival) = 0;
  virtual void TriggerInterruption(ConvEvent* event) = 0;
  virtual void CallbackEventToUser(ConvEvent* event, int session_state) = 0;
  // Posts a heap copy of the event to "abs_callback_thread"; the caller keeps
  // its event. Without a callback looper the event is dropped. The service
  // event RunEventSteps hands to the host gives its text and bytes to the
  // copy instead (see ReadsTextAfterDelivery).
  virtual void Trigger(const ConvEvent* event, const char* function, int line);
  // Trigger for an event made only to be posted: it goes over as it is.
  virtual void TriggerTaking(std::unique_ptr<ConvEvent> event, const char* function, int line);
  virtual void PostProcessEvent(ConvEvent* event);
  virtual void UpdateSpeechContentFinished(ConvEvent* event);
  virtual std::string GetSessionStateString(int state = -1);
  virtual std::string GetDialogStateString(int state = -1);
  virtual std::string GetSpeechStateString(int state = -1);
  virtual std::string GetSubSpeechStateString(int state = -1);
  // 0 proceed, 56 already done, 58 skip, 64/65 interrupt denied/accepted,
  // 55 not allowed now.
  virtual int CheckApiCall(const std::string& operation) = 0;
  virtual bool CheckOperation(const std::string& operation) = 0;

  // How service events move the states (the events are the caller's copies
  // and may be changed). True: the event is not processed at all.
  virtual bool ShouldIgnoreEvent(ConvEvent* event, int session_state_at_arrival);
  virtual void UpdateConvState(ConvEvent* event, int session_state_at_arrival);
  virtual void UpdateConnectionState(ConvEvent* event);
  // The service's choice of outbound format and rate (Initialized only).
  virtual void UpdateOutboundFormat(ConvEvent* event);
  // True when an identifier of a Started event was stored.
  virtual bool UpdateIds(ConvEvent* event);
  // Before a barge-in turn: waits at most 800 ms for the host's player.
  virtual void WaitPlayerStopped(int new_dialog_state);
  // Adds the stream figures and states to the event's payload.
  virtual void BuildStreamStatusJson(ConvEvent* event);
  // Writes the "SdkStatus" report into out, with in's header.
  virtual void BuildSdkStatusJson(ConvEvent* out, ConvEvent* in);

  // Removes every queued Binary event of the callback layer, freeing them.
  void DropPendingBinaryCallbacks();

  // The destroy handshake of the engine's teardown, after it removed the
  // queued messages and posted DESTROY: true when handled within timeout_ms.
  // It does not take policy_mutex, which a blocked dispatch may hold.
  bool WaitDestroyed(int timeout_ms);

  // Whether the host was told that the connection ended (its
  // ConnectionDisconnected is on its way): nothing can act on it any more.
  bool ConnectionEnded() const { return disconnect_told_; }

  // Connect's last step: waits until the service's Started (or a failure)
  // has gone through every event step, so that a turn called next finds the
  // connection up. True when connected within timeout_ms.
  bool WaitConnectionSettled(int timeout_ms);

  std::atomic<int32_t> session_state{kStateConversationIdle};
  std::atomic<int32_t> vad_start_session_state{kStateConversationIdle};
  std::atomic<bool> tts_first_result_pending{true};
  std::atomic<bool> initialized{false};
  std::atomic<bool> audio_engine_started{false};
  std::atomic<bool> aec_created{false};
  std::atomic<bool> kws_created{false};
  std::atomic<bool> vad_created{false};
  std::atomic<bool> enable_voice_interrupt{false};
  std::atomic<bool> enable_voice_interrupt_future{false};
  std::atomic<bool> voice_interrupt_change_pending{false};
  std::atomic<bool> vad_started{false};
  std::atomic<bool> orv_sending{false};
  std::atomic<int64_t> human_speech_start_us{0};  // steady clock
  std::atomic<bool> should_send_human_speech{false};
  std::atomic<int32_t> speech_state{kSpeechSilent};
  std::atomic<int32_t> sub_speech_state{kSpeechSilent};
  std::atomic<int32_t> dialog_state{0};
  std::atomic<int32_t> next_dialog_state{0};
  std::atomic<int32_t> interruption_policy{0};
  std::atomic<int32_t> connection_state{0};
  std::atomic<int32_t> mic_state{1};
  std::atomic<int32_t> player_state{99};
  std::atomic<int32_t> app_state{5};
  std::atomic<bool> voice_mute{false};
  std::atomic<bool> stopping{false};
  std::atomic<bool> connection_failed{false};
  std::atomic<bool> pause_data_from_aec{false};
  std::atomic<bool> monologue{false};
  std::atomic<bool> return_to_kws_listening{false};
  ConvEvent last_dialog_event;
  std::atomic<bool> p2t_speech_active{false};
  std::atomic<bool> speech_content_finished{false};
  std::atomic<uint64_t> mic_round_bytes{0};
  std::atomic<uint64_t> ref_round_bytes{0};
  std::atomic<uint64_t> recv_round_pcm_bytes{0};
  std::atomic<uint64_t> orv_round_pcm_bytes{0};
  std::atomic<uint64_t> orv_encoded_round_bytes{0};
  std::atomic<uint64_t> aec_frame_count{0};
  std::atomic<bool> trace_frame{false};
  FileUtils ori_ref_file;
  FileUtils ori_mic_file;
  FileUtils to_vad_file;
  FileUtils to_orv_file;
  FileUtils encoded_to_orv_file;
  FileUtils recv_file;
  FileUtils decoded_file;
  // The paths of the recording files open now.
  std::set<std::string> OpenRecordingPaths();
  RecordingBudgetWorker recording_budget;
  std::shared_ptr<CallbackAbsLayer> callback_layer;
  std::shared_ptr<HandlerThread> callback_thread;
  std::shared_ptr<EasyLooper> callback_looper;
  std::mutex player_mutex;
  std::condition_variable player_stopped_cv;
  std::mutex event_mutex;
  std::mutex user_callback_mutex;
  std::mutex policy_mutex;
  std::atomic<int32_t> command_result{0};
  ConvEngine* engine;
  const void* handle = nullptr;

 protected:
  // The dispatch every concrete HandleMessage runs: policy_mutex held for
  // the whole message, the result stored. `accepts` says whether the
  // concrete policy takes the code; `tag` names the policy in its log lines.
  void DispatchMessage(EasyMessage& message, const char* tag, bool (*accepts)(int32_t code));
  // The part of Init every policy shares: starts "abs_callback_thread" and
  // initialises the interaction protocol with the policy's event sink. A
  // callback thread that does not start leaves callback_looper empty.
  // `init_line` is the policy's line between the two (none: it logs its own).
  enum class InitLine { kOrvAudioConversation, kInteractionProtocol, kNone };
  int InitCallbackAndProtocol(const char* tag, void (*sink)(ConvEvent* event, void* user),
                              InitLine init_line);
  // The steps one service event takes, each on its own copy where the step
  // may change it: the ignore check, the interruption reply, the states, the
  // host's copy, then `after_callback` and the interruption. False when the
  // event was ignored.
  bool RunEventSteps(ConvEvent* working, int session_state_at_arrival,
                     void (ConvProcessPolicy::*after_callback)(ConvEvent* event));
  // Whether a step after the host's delivery reads the event's text:
  // Initialized (the interruption step reads the service's mode). Unless it
  // does and has no reading of it, the event's text and bytes move to the
  // host's copy.
  virtual bool ReadsTextAfterDelivery(const ConvEvent& event) const;
  // The host's connection events: Started comes after ConnectionConnected,
  // Completed after ConnectionDisconnected, DataOutputStarted marks the next
  // audio as the first result. True when the event was delivered here; else
  // a terminating event has had its ConnectionDisconnected sent.
  bool DeliverConnectionEvents(ConvEvent* event, const char* caller);
  // Tells the host the connection ended: ConnectionDisconnected unless told,
  // then `completed` (when given) unless a completion was told already. The
  // service's Stopped on the protocol's thread and the teardown on the
  // engine's can end the same connection at the same moment.
  void TellEnding(const ConvEvent* completed, const char* caller, int line);
  // The event's text as a JSON object: the reading it was built from while
  // it is the service event in hand, else the text read into *own; null
  // when empty or not an object.
  const Json::Value* ReadResponse(const ConvEvent& event, Json::Value* own) const;
  // The reading of the service event in hand when `event` is it, else null.
  // A step that changes the event's text changes the reading with it, or
  // forgets it (ForgetReading).
  Json::Value* ReadingOf(const ConvEvent& event) const;
  void ForgetReading(const ConvEvent& event);
  // The service's outbound format and rate of an Initialized event's payload.
  bool ReadOutboundFormat(const ConvEvent& event, std::string* format, int* rate) const;
  // Sets one member of the "dialog_attributes" extension and hands the
  // whole object to the protocol.
  void SetDialogAttribute(const char* member, const Json::Value& value);
  // The answer every mode gives to the life-cycle calls (Initialize,
  // Uninitialize, Connect, Disconnect, Interrupt); false for other calls.
  bool CheckLifecycleCall(const std::string& operation, int session, int dialog, int* result);
  // The RTC chain's policy writes the dispatch, state-update, player-wait
  // and trigger lines under its own tag and without the handle.
  void WriteSharedLinesWithoutHandle(const char* tag);
  // "[<handle>] ", or empty for such a policy.
  const char* LineHandle() const { return line_handle_.c_str(); }
  // The tag of the shared lines: `base_tag` unless the policy has its own.
  const char* SharedLineTag(const char* base_tag) const {
    return shared_line_tag_ != nullptr ? shared_line_tag_ : base_tag;
  }
  bool SharedLinesWithoutHandle() const { return shared_line_tag_ != nullptr; }
  // The policy's own tag for the lines of Trigger; the framework's until a
  // policy names its own.
  void SetDeliveryTag(const char* tag) { delivery_tag_ = tag; }

 private:
  // The looper of "abs_callback_thread"; without one, says so (the event is
  // dropped).
  std::shared_ptr<EasyLooper> HostLooper();
  // Trigger's tail: the told flags, the line, the post of the host's event.
  void PostToHost(const std::shared_ptr<EasyLooper>& looper, ConvEvent* copy, const char* function,
                  int line);
  std::string line_handle_;
  const char* shared_line_tag_ = nullptr;
  const char* delivery_tag_ = "ConvPolicy";
  int ForwardText(EasyMessage& message, int (*forward)(ConvEngine* engine, const std::string&));
  std::mutex destroy_mutex_;
  std::condition_variable destroy_cv_;
  bool destroy_handled_ = false;  // under destroy_mutex_
  std::mutex connection_mutex_;
  std::condition_variable connection_cv_;
  // Whether the host's last connection event was ConnectionDisconnected, and
  // whether it has had the connection's completion, so that each is told
  // once; both are decided under ending_mutex_.
  std::mutex ending_mutex_;
  std::atomic<bool> disconnect_told_{false};
  std::atomic<bool> completion_told_{false};
  // Whether the host was told of the connection (ConnectionConnected): such
  // a conversation ends with a completion, also after a failure.
  std::atomic<bool> connection_told_{false};
  // The working event of RunEventSteps while its host delivery runs, when
  // nothing after the delivery reads its text or bytes; other threads'
  // events never match it.
  std::atomic<ConvEvent*> handing_over_{nullptr};
  // The working event of RunEventSteps and the reading its text was written
  // from, while the steps run (the reading only on that thread).
  std::atomic<const ConvEvent*> reading_event_{nullptr};
  Json::Value* reading_ = nullptr;
};

}  // namespace redezur

#endif  // REDEZUR_ENGINE_POLICY_FRAMEWORK_CONV_PROCESS_POLICY_H
