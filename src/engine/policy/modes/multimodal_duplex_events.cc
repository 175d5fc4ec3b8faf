// The RTC chain's policy: what it does with each event of the RTC protocol
// and of the audio engine, its dialog states, delivery to the host and its
// debug recordings.
#include <json/json.h>

#include <memory>
#include <string>
#include <utility>

#include "engine/audio/audio_engine.h"
#include "engine/audio/audio_process_handler.h"
#include "engine/conversation/conv_engine.h"
#include "engine/policy/framework/policy_util.h"
#include "engine/policy/framework/recording_budget.h"
#include "engine/policy/framework/recording_names.h"
#include "engine/policy/modes/multimodal_duplex_process_policy.h"
#include "redezur/log.h"
#include "runtime/json/json_helpers.h"
#include "runtime/log/log_macros.h"
#include "transport/net/version_utils.h"

namespace redezur {

namespace {

constexpr const char* kTag = "MultiModalDuplexPolicy";
// 64 bits wide so that a configured limit such as 4096 MB becomes 4294967296 bytes without
// overflowing an int.
constexpr int64_t kBytesPerMegabyte = 1048576;
constexpr int kMaxRemovalsPerTurn = 500;
constexpr int kRingRebuildWaitMs = 2000;
// CallbackEventToUser drops types above this one, so a type numbered after kAvatarStateChanged
// needs this bound moved before it can be delivered there.
constexpr int kLastEventType = ConvEvent::kAvatarStateChanged;

// Lets the recording steps close a file without knowing whether an earlier step ever opened it.
void CloseIfOpen(FileUtils* file) {
  if (file->IsOpen()) file->Close();
}

}  // namespace

// Works on the policy found through the engine in user. The contents of the event are moved out,
// so the caller must not read it afterwards. Canceller frames take a short path without
// event_mutex; everything else is handled one event at a time under it.
void MultiModalDuplexProcessPolicy::OnProtocolEvent(ConvEvent* event, void* user) {
  ConvEngine* owner = static_cast<ConvEngine*>(user);
  if (owner == nullptr) {
    RZ_LOGE(kTag, "conv_engine pointer in orv is null");
    return;
  }
  if (event == nullptr) return;
  // This copy of the shared pointer keeps the policy alive until the call returns, even if the
  // engine's own pointer is replaced meanwhile.
  std::shared_ptr<ConvProcessPolicy> current = owner->policy;
  auto* policy = dynamic_cast<MultiModalDuplexProcessPolicy*>(current.get());
  // The cast gives null both for an engine without a policy and for one running another kind of
  // policy; either way the event is dropped.
  if (policy == nullptr) return;
  if (event->GetMsgType() == ConvEvent::kUserBinary) {
    // One per canceller frame, from inside the audio engine's locks. No
    // state step looks at it, so it skips the event chain and its mutex: a
    // service event holding that mutex may be waiting for those locks
    // (canceller ids, reset).
    if (owner->event_callback == nullptr) return;
    // The producer drops its event after this call: it is taken, not copied.
    ConvEvent working(std::move(*event), owner->config.orv_config.GetTaskId(),
                      owner->config.GetDialogId());
    const int arrival = policy->session_state.load(std::memory_order_acquire);
    policy->TaskStateProcess(&working, arrival);
    policy->CallbackEventToUser(&working, arrival);
    return;
  }
  // Held until the event is fully handled, host callback for kRTCMessage included. Code reached
  // from here must not wait for another thread that needs event_mutex.
  std::lock_guard<std::mutex> lock(policy->event_mutex);
  if (owner->event_callback == nullptr) {
    RZ_LOGE(kTag, "conv_engine_callback is null");
    return;
  }
  // Taken before any step runs. Later steps compare this value with session_state, which they may
  // already have changed, to learn what the conversation was doing when the event came in.
  const int arrival = policy->session_state.load(std::memory_order_acquire);
  ConvEvent working(std::move(*event), owner->config.orv_config.GetTaskId(),
                    owner->config.GetDialogId());
  const int type = working.GetMsgType();
  if (type == ConvEvent::kRTCMessage) {
    // Commands for the host's channel change no state.
    policy->CallbackEventToUser(&working, arrival);
    return;
  }
  if (!policy->RunEventSteps(&working, arrival, &ConvProcessPolicy::UpdateSpeechContentFinished))
    return;
  // Read again because a step may have rewritten the type, as HandleInterruptionReply does when it
  // turns kRequestDenied into kVoiceRequestDenied.
  const int final_type = working.GetMsgType();
  if (final_type != ConvEvent::kDialogStateChanged && final_type != ConvEvent::kBinary &&
      final_type != ConvEvent::kNetworkStatus && logsdk::Log::IsLoggable(logsdk::Log::kVerbose)) {
    RZ_LOGV(kTag, "Updated session state from %s to %s when %s",
            policy->GetSessionStateString(arrival).c_str(), policy->GetSessionStateString().c_str(),
            working.GetMsgTypeString(-1));
  }
}

// Handles the event in two parts: first a reaction particular to its type, then a fixed series of
// update steps that each pick out the types they care about. Canceller frames leave after the
// first part.
void MultiModalDuplexProcessPolicy::TaskStateProcess(ConvEvent* event,
                                                     int session_state_at_arrival) {
  if (event == nullptr || engine == nullptr) return;
  ConvConfig& config = engine->config;
  switch (event->GetMsgType()) {
    case ConvEvent::kConversationStarted: {
      const int mode = config.GetConvMode();
      // Both tap modes force voice interruption off and kModeMixDuplex forces it on. In the other
      // modes the flag keeps the value it had, for example the one TriggerInterruption derived
      // from the service's reply.
      if (mode == kModeTapToTalk || mode == kModeTapToTalkOnce) {
        enable_voice_interrupt = false;
      } else if (mode == kModeMixDuplex) {
        enable_voice_interrupt = true;
      }
      RZ_LOGD(kTag, "set %s current voice_interruption flag %s.", config.GetConvModeName(-1),
              policy_util::BoolText(enable_voice_interrupt));
      break;
    }
    case ConvEvent::kSentenceBegin:
      human_speech_start_us = 0;
      RZ_LOGI(kTag, "[%p] trigger event:%s", handle, event->GetMsgTypeString(-1));
      break;
    case ConvEvent::kSentenceEnd:
      RZ_LOGI(kTag, "trigger event:SentenceEnd, orv send %llubytes to server.",
              static_cast<unsigned long long>(orv_round_pcm_bytes.load()));
      // Cleared only after the log line above has printed the total, so the next sentence counts
      // from zero.
      orv_round_pcm_bytes = 0;
      break;
    case ConvEvent::kBinary:
      RZ_LOGV(kTag, "trigger event:%s recv %dbytes", event->GetMsgTypeString(-1),
              event->GetBinaryDataSize());
      break;
    case ConvEvent::kUserBinary:
      if (logsdk::Log::IsLoggable(logsdk::Log::kVerbose)) {
        RZ_LOGV(kTag, "trigger event:%s push %dbytes", event->GetMsgTypeString(-1),
                event->GetBinaryDataSize());
      }
      return;  // no state, format, id or recording step acts on it
    case ConvEvent::kNetworkStatus: {
      RZ_LOGI(kTag, "trigger event:%s", event->GetMsgTypeString(-1));
      // The status event is filled in first because the report is built from it. The report goes
      // out at once as a separate kOtherMessage event, ahead of the remaining steps for the status
      // event itself.
      BuildStreamStatusJson(event);
      ConvEvent report(ConvEvent::kOtherMessage);
      BuildSdkStatusJson(&report, event);
      Trigger(&report, "TaskStateProcess", __LINE__);
      break;
    }
    default: RZ_LOGI(kTag, "trigger event:%s", event->GetMsgTypeString(-1)); break;
  }
  // The steps below but ChangeDialogState only read the event.
  UpdateOutboundFormat(event);
  UpdateConnectionState(event);
  // May rewrite a Listening event to Idle in push-to-talk, so the steps after it, and the delivery
  // to the host, see the rewritten state.
  ChangeDialogState(event);
  UpdateConvState(event, session_state_at_arrival);
  bool ids_stored = false;
  ids_stored = UpdateIds(event);
  // The audio engine is told the dialog id only when UpdateIds has just stored one, which must
  // happen first because the id is read back from the config.
  if (ids_stored) {
    std::shared_ptr<AudioEngine> audio = engine->audio_engine;
    if (audio != nullptr) audio->UpdateAecIds(config.GetDialogId());
  }
  RecordServerAudio(event);
}

// Moves the policy to the dialog state the service announced. The old dialog_state stays visible
// while the player is waited for and the per-state work runs, and is replaced only at the end. A
// repeated state skips all of that and just refreshes interruption_policy.
void MultiModalDuplexProcessPolicy::ChangeDialogState(ConvEvent* event) {
  if (event == nullptr || event->GetMsgType() != ConvEvent::kDialogStateChanged) return;
  const int next = event->GetDialogStateChanged();
  // Published before the wait below, so the coming state can be read while dialog_state still
  // holds the old one.
  next_dialog_state = next;
  if (next != dialog_state.load()) {
    RZ_LOGD(kTag, "ready to change dialog state %s to %s", GetDialogStateString().c_str(),
            GetDialogStateString(next).c_str());
    WaitPlayerStopped(next);
    ProcessDialogStateChanged(next);
    // A requested switch of voice interruption is held back until a dialog state change. The
    // canceller is reset and the flag swapped between pause and resume, so that its data does not
    // flow while the two disagree.
    if (voice_interrupt_change_pending) {
      PauseDataFromAec();
      RZ_LOGD(kTag, "ready to reset aec engine (%s) with enable_voice_interrupt_future:%s ->",
              GetSessionStateString().c_str(),
              policy_util::BoolText(enable_voice_interrupt_future));
      std::shared_ptr<AudioEngine> audio = engine != nullptr ? engine->audio_engine : nullptr;
      // The result is used for the log alone: the flag below is switched whatever it is, and a
      // missing audio engine counts as 0.
      const int reset = audio != nullptr ? audio->ResetAec(false) : 0;
      enable_voice_interrupt = enable_voice_interrupt_future.load();
      RZ_LOGD(kTag, "reset aec engine done, ret:%d, change enable_voice_interrupt_ to %s", reset,
              policy_util::BoolText(enable_voice_interrupt));
      voice_interrupt_change_pending = false;
      ResumeDataFromAec();
    }
    // Read after ProcessDialogStateChanged, which may itself have moved session_state from
    // kStateSentenceEnd to kStateConversationStarted.
    const bool interrupting =
        session_state.load(std::memory_order_acquire) == kStateConversationInterrupting;
    // One combination is held back: push-to-talk, Listening, and no interruption by the host under
    // way. In kStateConversationStarted that Listening takes the else branch; in
    // kStateConversationInterrupting the host has already asked for its turn, so it passes
    // unchanged.
    if (ConvMode() != kModePushToTalk || next != kDialogListening || interrupting) {
      dialog_state = next;
      if (ConvMode() == kModePushToTalk && interrupting) OpenOwedSpeech();
    } else {
      // Push-to-talk: the host opens the turn; until then the host is told
      // Idle and the held Listening is replayed at StartHumanSpeech.
      last_dialog_event = *event;
      // The copy above is made before the event is rewritten, so it still says Listening, as does
      // next_dialog_state, while dialog_state and the event passed on say Idle.
      dialog_state = kDialogIdle;
      event->SetDialogStateChanged(kDialogIdle);
      RZ_LOGI(kTag, "Simulating DialogStateChanged-IDLE(%s), event:%s, response:%s",
              GetSessionStateString().c_str(),
              GetDialogStateString(event->GetDialogStateChanged()).c_str(),
              event->GetAllResponse());
      RZ_LOGI(kTag, "Reset all ringbuf of audio.");
      std::shared_ptr<AudioProcessHandler> handler =
          engine != nullptr ? engine->audio_handler : nullptr;
      if (handler != nullptr) {
        // Transfer buffers and rings are all emptied, so that sound captured before the host opens
        // its turn does not end up at the start of it.
        handler->mic_transfer.Reset();
        handler->ref_transfer.Reset();
        handler->mic.Reset();
        handler->ref.Reset();
        handler->asr.Reset();
        handler->orv.Reset();
      }
    }
    RZ_LOGD(kTag, "current dialog state is %s", GetDialogStateString().c_str());
  }
  // Outside the comparison on purpose: a repeated dialog state can still carry a different
  // interruption policy.
  interruption_policy = event->GetInterruptionPolicy();
}

// Sends the human speech command and records that it went out. Clearing should_send_human_speech
// and setting orv_sending together is what keeps ProcessDialogStateChanged from sending it again
// on a later Listening.
void MultiModalDuplexProcessPolicy::OpenOwedSpeech() {
  EasyMessage message(MSG_POLICY_CMD_SEND_HUMAN_SPEECH);
  SendHumanSpeech(message);
  should_send_human_speech = false;
  orv_sending = true;
}

// Resets the per-turn flags and buffers for the state being entered. ChangeDialogState calls it
// before it stores the new value, so dialog_state still reads as the old state in here. States
// other than the three below need no work.
void MultiModalDuplexProcessPolicy::ProcessDialogStateChanged(int state) {
  switch (state) {
    case kDialogThinking:
      // In a monologue the user's speech goes on while the service thinks or responds, so the
      // speech and sending flags must survive both states.
      if (monologue) {
        RZ_LOGW(kTag, "Enable monologue, skip work when THINKING");
        return;
      }
      // The turn has been handed to the service: push-to-talk speech, detected voice, sending and
      // any owed speech all end here. Responding repeats this except for p2t_speech_active, which
      // it leaves alone.
      p2t_speech_active = false;
      vad_started = false;
      orv_sending = false;
      should_send_human_speech = false;
      return;
    case kDialogResponding: {
      if (monologue) {
        RZ_LOGW(kTag, "Enable monologue, skip work when RESPONDING");
        return;
      }
      vad_started = false;
      orv_sending = false;
      should_send_human_speech = false;
      const int s = session_state.load(std::memory_order_acquire);
      if (policy_util::Stopping(s) || stopping) {
        RZ_LOGW(kTag, "%s skip ProcessDialogStateChanged", GetSessionStateString(s).c_str());
      }
      return;
    }
    case kDialogListening: {
      if (engine != nullptr) engine->config.UpdateConvConfig(nullptr, nullptr, true);
      // Closes the previous turn's microphone and reference recordings and opens this turn's. It
      // comes before the stopping check, so it also happens when the rest of the work is skipped.
      OpenDebugRecording();
      const int s = session_state.load(std::memory_order_acquire);
      if (policy_util::Stopping(s) || stopping) {
        RZ_LOGW(kTag, "%s skip ProcessDialogStateChanged", GetSessionStateString(s).c_str());
        return;
      }
      // Listening after a finished sentence means a new turn. The state is moved on before
      // OpenOwedSpeech, so the new speech does not start out from the ended sentence.
      if (s == kStateSentenceEnd) {
        RZ_LOGW(kTag,
                "current session state is kStateSentenceEnd and dialog state is kDialogListening, "
                "changes to kStateConversationStarted");
        session_state.store(kStateConversationStarted, std::memory_order_release);
      }
      // Example: an accepted voice interruption sets should_send_human_speech while orv_sending is
      // false, so this Listening sends the command. The flags are then false and true, and a
      // second Listening goes to the else branch without sending.
      if (should_send_human_speech && !orv_sending) {
        OpenOwedSpeech();
      } else {
        RZ_LOGV(kTag,
                "Trigging DialogStateChanged-Listening (%s) with should_send_human_speech(%s) and "
                "orv_sending_flag(%s)",
                GetSessionStateString().c_str(), policy_util::BoolText(should_send_human_speech),
                policy_util::BoolText(orv_sending));
      }
      std::shared_ptr<AudioProcessHandler> handler =
          engine != nullptr ? engine->audio_handler : nullptr;
      if (handler != nullptr) {
        RZ_LOGD(kTag,
                "Trigging DialogStateChanged-Listening with remainder mic_ringbuf(%dbytes) "
                "ref_ringbuf(%dbytes) asr_ringbuf(%dbytes) orv_ringbuf(%dbytes)",
                handler->mic.GetFilledSize(), handler->ref.GetFilledSize(),
                handler->asr.GetFilledSize(), handler->orv.GetFilledSize());
        // With voice interruption on, the rings may already hold the start of what the user is
        // saying, so they are kept. Both flags must be on because a pending switch is applied only
        // after this method returns: on now but off next still empties them. The orv ring is left
        // as it is in either case.
        if (!(enable_voice_interrupt && enable_voice_interrupt_future)) {
          RZ_LOGI(kTag, "reset mic_ringbuf&asr_ringbuf&ref_ringbuf.");
          handler->asr.Reset();
          handler->mic.Reset();
          handler->ref.Reset();
        }
      }
      // The byte counters are per round, and a round begins with Listening.
      mic_round_bytes = 0;
      ref_round_bytes = 0;
      recv_round_pcm_bytes = 0;
      return;
    }
    default: return;
  }
}

// Tells the answer to an interruption begun by the user's voice from the answer to one the host
// asked for, by giving the former its own event type. A denial also undoes the session state
// change that the attempt caused.
void MultiModalDuplexProcessPolicy::HandleInterruptionReply(ConvEvent* event,
                                                            int session_state_at_arrival) {
  if (event == nullptr) return;
  // The answer to the host's own Interrupt, or one while the service
  // listens, stays as the service sent it.
  if (session_state_at_arrival == kStateConversationInterrupting ||
      dialog_state == kDialogListening) {
    return;
  }
  switch (event->GetMsgType()) {
    case ConvEvent::kRequestAccepted:
      RZ_LOGI(kTag,
              "trigger voice interruption accept. current dialog state %s, session state %s, old "
              "session state %s",
              GetDialogStateString().c_str(), GetSessionStateString().c_str(),
              GetSessionStateString(session_state_at_arrival).c_str());
      // The new type is what makes TriggerInterruption mark a human speech command as owed; a
      // plain kRequestAccepted does not.
      event->SetMsgType(ConvEvent::kVoiceRequestAccepted);
      break;
    case ConvEvent::kRequestDenied: {
      // The session state saved for the moment voice was detected, which is where a refused
      // interruption has to return to.
      const int saved = vad_start_session_state.load(std::memory_order_acquire);
      RZ_LOGI(kTag,
              "trigger voice interruption denied. current session state %s, vad_start session "
              "state %s, old session state %s",
              GetSessionStateString().c_str(), GetSessionStateString(saved).c_str(),
              GetSessionStateString(session_state_at_arrival).c_str());
      const int current = session_state.load(std::memory_order_acquire);
      // The service's output has already started or finished in the current state, so the saved
      // one is older and must not overwrite it. In any other state, the saved value is put back.
      if (current == kStateDataOutputStarted || current == kStateDataOutputCompleted) {
        RZ_LOGI(kTag, "skip updating session state, current state %s",
                GetSessionStateString(current).c_str());
      } else {
        RZ_LOGI(kTag, "update session state from %s to %s when RequestDenied.",
                GetSessionStateString(current).c_str(), GetSessionStateString(saved).c_str());
        session_state.store(saved, std::memory_order_release);
      }
      event->SetMsgType(ConvEvent::kVoiceRequestDenied);
      break;
    }
    default: break;
  }
}

// Acts on interruption answers under their final type, and sets the initial voice interruption
// flag when the conversation is initialized.
void MultiModalDuplexProcessPolicy::TriggerInterruption(ConvEvent* event) {
  if (event == nullptr) return;
  switch (event->GetMsgType()) {
    case ConvEvent::kConversationInitialized: {
      Json::Value own;
      const Json::Value* root = ReadResponse(*event, &own);
      if (root == nullptr) return;
      const Json::Value* payload = config_json::FindObject(*root, "payload");
      const Json::Value* mode =
          payload != nullptr ? config_json::FindMember(*payload, "mode") : nullptr;
      // Without a mode in the payload the flag keeps its value, even when the host chose the mode
      // itself.
      if (mode == nullptr) return;
      // A mode chosen by the host outranks the service's. For host modes other than the two tap
      // modes and kModeMixDuplex, neither side changes the flag here.
      if (engine != nullptr && engine->config.IsModeSetByUser()) {
        const int conv_mode = engine->config.GetConvMode();
        if (conv_mode == kModeTapToTalk || conv_mode == kModeTapToTalkOnce) {
          enable_voice_interrupt = false;
        } else if (conv_mode == kModeMixDuplex) {
          enable_voice_interrupt = true;
        }
        RZ_LOGD(kTag, "set current voice_interruption flag %s by user.",
                policy_util::BoolText(enable_voice_interrupt));
      } else {
        // Just the exact string "tap2talk" turns interruption off. Another string, or a value that
        // is not a string, turns it on.
        enable_voice_interrupt = !(mode->isString() && mode->asString() == "tap2talk");
        RZ_LOGD(kTag, "set current voice_interruption flag %s by server.",
                policy_util::BoolText(enable_voice_interrupt));
      }
      break;
    }
    case ConvEvent::kRequestDenied: RZ_LOGW(kTag, "reject this interruption!!!"); break;
    // The user is already talking, so a human speech command is owed and goes out at the next
    // Listening. The rest is shared with an interruption requested by the host, hence the
    // fallthrough.
    case ConvEvent::kVoiceRequestAccepted: should_send_human_speech = true; [[fallthrough]];
    case ConvEvent::kRequestAccepted: {
      std::shared_ptr<AudioProcessHandler> handler =
          engine != nullptr ? engine->audio_handler : nullptr;
      RZ_LOGD(kTag,
              "Trigging Interruption(%s) with remainder mic_ringbuf(%dbytes) ref_ringbuf(%dbytes) "
              "asr_ringbuf(%dbytes) orv_ringbuf(%dbytes)",
              event->GetMsgTypeString(-1), handler ? handler->mic.GetFilledSize() : 0,
              handler ? handler->ref.GetFilledSize() : 0,
              handler ? handler->asr.GetFilledSize() : 0,
              handler ? handler->orv.GetFilledSize() : 0);
      // Binary callbacks still waiting belong to the answer that was just cut off; left in place,
      // they would reach the host after the interruption.
      DropPendingBinaryCallbacks();
      break;
    }
    case ConvEvent::kVoiceRequestDenied: RZ_LOGW(kTag, "reject this voice interruption!!!"); break;
    default: break;
  }
}

// Last stage before the host. user_callback_mutex is needed besides event_mutex because canceller
// frames arrive here without the latter and could otherwise run alongside a service event. On the
// service path the order is event_mutex first, then this one.
void MultiModalDuplexProcessPolicy::CallbackEventToUser(ConvEvent* event,
                                                        int session_state_at_arrival) {
  if (event == nullptr) return;
  std::lock_guard<std::mutex> lock(user_callback_mutex);
  const int type = event->GetMsgType();
  if (type > kLastEventType) return;
  constexpr const char* kCaller = "CallbackEventToUser";
  // A true result means the event has been dealt with, so it must not be triggered a second time
  // below.
  if (DeliverConnectionEvents(event, kCaller)) return;
  if (type == ConvEvent::kBinary) {
    // The exchange reads and clears the flag in one step, so only the first audio chunk after it
    // was set restarts the byte count and writes the key point line.
    if (tts_first_result_pending.exchange(false)) {
      recv_round_pcm_bytes = 0;
      const std::string task_id = engine != nullptr ? engine->config.orv_config.GetTaskId() : "";
      RZ_LOGI(kTag, "%s", BuildKeypointLog("TTSFirstResult", "turnbyturn", task_id).c_str());
    }
    // Open between kDataOutputStarted and the end of the output when recording is on; see
    // RecordServerAudio.
    if (recv_file.IsOpen()) {
      recv_file.Write(event->GetBinaryDataInChar(), event->GetBinaryDataSize());
    }
    // This chain never decodes: the host gets the service's bytes.
    Trigger(event, kCaller, __LINE__);
    return;
  }
  if (type == ConvEvent::kConversationFailed || type == ConvEvent::kSentenceEnd) {
    // A failure or sentence end closes the sending side: captured audio and queued frames are
    // discarded and the sending flags cleared. If the conversation was already stopping when the
    // event arrived, this is left out.
    if (!policy_util::Stopping(session_state_at_arrival)) {
      RZ_LOGV(kTag,
              "event_type is kConversationFailed or kSentenceEnd, will stop AudioEngine, with "
              "state(%s - %s).",
              GetSessionStateString(session_state_at_arrival).c_str(),
              GetSessionStateString().c_str());
      std::shared_ptr<AudioProcessHandler> handler =
          engine != nullptr ? engine->audio_handler : nullptr;
      std::shared_ptr<EasyLooper> looper = engine != nullptr ? engine->audio_looper : nullptr;
      if (handler != nullptr) {
        handler->asr.Reset();
        handler->orv.Reset();
        // The posters of the removed frames are answered now, not after
        // their wait runs out.
        handler->ClearQueuedMessages(looper);
      }
      vad_started = false;
      orv_sending = false;
      should_send_human_speech = false;
    }
    if (type == ConvEvent::kConversationFailed) {
      // An earlier step may have changed the state because of the failure. It is set back to
      // stopping, so that the stop in progress still finds the state it set.
      if (session_state_at_arrival == kStateConversationStopping) {
        session_state.store(kStateConversationStopping, std::memory_order_release);
      }
      // Writes a log line and nothing more; the disconnect is left to the host.
      if (event->GetTerminate() && session_state_at_arrival != kStateConversationIdle &&
          session_state_at_arrival != kStateConversationStarting) {
        RZ_LOGW(kTag, "terminate is true, should disconnect by user with current state(%s - %s).",
                GetSessionStateString(session_state_at_arrival).c_str(),
                GetSessionStateString().c_str());
      }
    }
  }
  // Comes after the cleanup, so a host that reacts to the end or failure at once finds the rings
  // already emptied and the flags cleared.
  Trigger(event, kCaller, __LINE__);
}

// Adopts the audio format and sample rate the service reports at initialization in place of the
// configured ones. Each changed value goes to the config, the protocol parameters and the dialog
// attributes, which have to stay in step.
void MultiModalDuplexProcessPolicy::UpdateOutboundFormat(ConvEvent* event) {
  if (event == nullptr || engine == nullptr ||
      event->GetMsgType() != ConvEvent::kConversationInitialized) {
    return;
  }
  std::string format;
  int rate = 0;
  if (!ReadOutboundFormat(*event, &format, &rate)) return;
  OrvConfig& orv = engine->config.orv_config;
  RZ_LOGI(kTag,
          "Current outbound format(%s) and sample_rate(%d), the outbound format(%s) and "
          "sample_rate(%d) from server.",
          orv.GetOutboundFormat().c_str(), orv.GetOutboundSampleRate(), format.c_str(), rate);
  // The two values are compared separately so that the costly part runs only when needed: going
  // from pcm at 16000 to mp3 at 16000 updates the format and leaves the rings alone.
  const bool format_changed = format != orv.GetOutboundFormat();
  const bool rate_changed = rate != orv.GetOutboundSampleRate();
  if (format_changed) {
    RZ_LOGI(kTag, "reset outbound format %s", format.c_str());
    {
      // The lock covers the setter alone. It is not held over the protocol call or the ring
      // rebuild, which may wait up to kRingRebuildWaitMs.
      std::lock_guard<std::mutex> lock(engine->orv_config_mutex);
      orv.SetOutboundFormat(format);
    }
    engine->protocol.SetParam("OutboundFormat", format);
    SetDialogAttribute("outbound_format", Json::Value(format));
  }
  if (rate_changed) {
    RZ_LOGI(kTag, "reset outbound sample rate %d", rate);
    {
      std::lock_guard<std::mutex> lock(engine->orv_config_mutex);
      orv.SetOutboundSampleRate(rate);
    }
    engine->protocol.SetParam("OutboundSampleRate", std::to_string(rate));
    SetDialogAttribute("outbound_sample_rate", Json::Value(rate));
    // The rings are sized by the rate; rebuilt on the audio thread so that
    // no frame in progress loses its buffers.
    std::shared_ptr<AudioProcessHandler> handler = engine->audio_handler;
    // Runs after the new rate has been stored, since the rebuilt rings take their size from it.
    if (handler != nullptr) handler->RebuildRingBuffers(engine->audio_looper, kRingRebuildWaitMs);
  }
  if (format_changed || rate_changed) {
    RZ_LOGI(kTag, "reset all about outbound_format and outbound_sample_rate");
  }
}

// Stores the dialog id from the header of the kConversationStarted reply. Returns true only if a
// non-empty id was stored; an unreadable reply or a missing id leaves the old one in place.
bool MultiModalDuplexProcessPolicy::UpdateIds(ConvEvent* event) {
  if (event == nullptr || engine == nullptr ||
      event->GetMsgType() != ConvEvent::kConversationStarted) {
    return false;
  }
  Json::Value own;
  const Json::Value* root = ReadResponse(*event, &own);
  if (root == nullptr) return false;
  const Json::Value* header = config_json::FindObject(*root, "header");
  if (header == nullptr) return false;
  std::string id;
  // Both spellings of the key are accepted; the second is tried only when the first cannot be
  // read.
  if (!config_json::GetString(*header, "dialog_id", &id)) {
    config_json::GetString(*header, "dialogId", &id);
  }
  if (id.empty()) return false;
  engine->config.SetDialogId(id);
  return true;
}

// Starts the microphone and reference recordings of a turn and asks for old ones to be cleared
// away. Recording is optional, so each outcome returns 0 and a file that will not open costs a
// warning, not the turn.
int MultiModalDuplexProcessPolicy::OpenDebugRecording() {
  if (engine == nullptr || !engine->config.GetSaveWavFlag()) return 0;
  const ConvConfig& config = engine->config;
  const std::string debug_path = config.GetDebugPath();
  // Without a directory there is nowhere safe to write.
  if (debug_path.empty()) return 0;
  const std::string task_id = config.orv_config.GetTaskId();
  const std::string dialog_id = config.GetDialogId();
  // The same two file objects serve every turn, so the previous turn's files have to be closed
  // before they are opened under new names.
  CloseIfOpen(&ori_mic_file);
  CloseIfOpen(&ori_ref_file);
  // Off the turn's path, once this turn's files are open: they count but
  // are never deleted.
  const void* owner = handle;
  // The outer lambda borrows locals by reference and may only be called within this method. The
  // inner one copies the path and the handle, because it may run after the method has returned;
  // the handle is merely printed there.
  const auto request_budget = [this, &config, &debug_path, owner] {
    recording_budget.Request(
        debug_path, static_cast<int64_t>(config.GetAudioSaveSizeMb()) * kBytesPerMegabyte,
        kMaxRemovalsPerTurn, OpenRecordingPaths(),
        [owner, debug_path](const RecordingBudgetResult& budget) {
          RZ_LOGD(kTag, "debug path:%s space usage:%llukbytes, info size:%zu", debug_path.c_str(),
                  static_cast<unsigned long long>(budget.usage_before / 1024),
                  budget.entries_before);
          RZ_LOGD(kTag,
                  "[%p] debug path:%s space usage:%llukbytes and info size:%zu after governance.",
                  owner, debug_path.c_str(),
                  static_cast<unsigned long long>(budget.usage_after / 1024), budget.entries_after);
        });
  };
  // No id means no file name, so nothing is recorded, but the directory is still kept within its
  // size limit.
  if (dialog_id.empty() && task_id.empty()) {
    request_budget();
    return 0;
  }
  // The KESTRUM protocol names files by task id, the others by dialog id. The prefix shows which
  // was used: ori_mic_ti_ for a task, ori_mic_si_ for a dialog.
  const bool by_task = config.orv_config.GetWsProtocolVersion() == KESTRUM;
  const std::string& id = by_task ? task_id : dialog_id;
  const std::string mic_name =
      recording_names::Build(debug_path, by_task ? "ori_mic_ti_" : "ori_mic_si_", id, "pcm");
  // Opened for appending, so if the same name comes up again the earlier audio is kept and the new
  // bytes follow it.
  if (ori_mic_file.Open(mic_name, "ab") == 0) {
    RZ_LOGD(kTag, "[%p] open %s for recording mic data.", handle, mic_name.c_str());
  } else {
    RZ_LOGW(kTag, "[%p] open %s for recording mic data failed.", handle, mic_name.c_str());
  }
  const std::string ref_name =
      recording_names::Build(debug_path, by_task ? "ori_ref_ti_" : "ori_ref_si_", id, "pcm");
  if (ori_ref_file.Open(ref_name, "ab") == 0) {
    RZ_LOGD(kTag, "[%p] open %s for recording reference data.", handle, ref_name.c_str());
  } else {
    RZ_LOGW(kTag, "[%p] open %s for recording reference data failed.", handle, ref_name.c_str());
  }
  request_budget();
  return 0;
}

// Controls the lifetime of recv_file: opened when the service starts its output, filled by
// CallbackEventToUser, and closed when the output or the conversation ends.
void MultiModalDuplexProcessPolicy::RecordServerAudio(ConvEvent* event) {
  if (event == nullptr) return;
  switch (event->GetMsgType()) {
    case ConvEvent::kDataOutputStarted: {
      if (engine == nullptr || !engine->config.GetSaveWavFlag()) return;
      const ConvConfig& config = engine->config;
      const std::string debug_path = config.GetDebugPath();
      if (debug_path.empty()) return;
      // Covers an output that starts before the previous one was reported as completed.
      CloseIfOpen(&recv_file);
      // The bytes are written undecoded, so the format doubles as the file extension: mp3 output
      // gives an mp3 file, and an empty format falls back to pcm.
      const std::string outbound = config.orv_config.GetOutboundFormat();
      const std::string name = recording_names::Build(
          debug_path, "recv_", config.orv_config.GetTaskId(), outbound.empty() ? "pcm" : outbound);
      if (recv_file.Open(name, "ab") != 0) {
        RZ_LOGW(kTag, "open %s for recording audio from server failed.", name.c_str());
      }
      return;
    }
    // A failure closes the file as well, keeping what had been received up to then.
    case ConvEvent::kDataOutputCompleted:
    case ConvEvent::kConversationFailed:
    case ConvEvent::kConversationCompleted: CloseIfOpen(&recv_file); return;
    default: return;
  }
}

}  // namespace redezur
