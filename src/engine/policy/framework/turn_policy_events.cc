// TurnPolicy: the protocol-event chain, the dialog-state changes and the
// final handling of events for the host.
#include <json/json.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "engine/audio/audio_engine.h"
#include "engine/audio/audio_process_handler.h"
#include "engine/conversation/conv_engine.h"
#include "engine/policy/framework/policy_util.h"
#include "engine/policy/framework/turn_policy.h"
#include "runtime/json/json_helpers.h"
#include "runtime/log/log_macros.h"
#include "transport/net/version_utils.h"

namespace redezur {

namespace {

// Carries interaction-protocol events through the policy and on to the host. OnProtocolEvent finds
// the engine's current policy, and ProcessProtocolEvent takes the event over and runs it through
// the steps under event_mutex. ChangeDialogState does the work of entering a dialog state while
// dialog_state still holds the old one, and CallbackEventToUser ends the uplink or decodes audio
// before the host is told. The flags vad_started, orv_sending and should_send_human_speech tie
// these together: a voice start was taken, its audio is going out, speech is still owed to the
// service.
constexpr const char* kBaseTag = "ConvPolicy";

}  // namespace

void TurnPolicy::OnProtocolEvent(ConvEvent* event, void* user) {
  ConvEngine* owner = static_cast<ConvEngine*>(user);
  if (owner == nullptr) {
    RZ_LOGE(kBaseTag, "conv_engine pointer in ORV is nullptr");
    return;
  }
  // This copy of the shared pointer keeps the policy alive until the event is done, even if the
  // engine's policy is replaced meanwhile.
  std::shared_ptr<ConvProcessPolicy> policy = owner->policy;
  // A null policy also casts to null, so an event that comes without a policy, or with one not
  // built on TurnPolicy, is dropped without a log line.
  TurnPolicy* turn = dynamic_cast<TurnPolicy*>(policy.get());
  if (turn == nullptr || event == nullptr) return;
  turn->ProcessProtocolEvent(event);
}

// The pointer form moves out of its argument, so the caller's event is protected by giving it a
// copy.
void TurnPolicy::ProcessProtocolEvent(const ConvEvent& event) {
  ConvEvent copy(event);
  ProcessProtocolEvent(&copy);
}

// The event must not be null here; OnProtocolEvent checks that. event_mutex is a plain std::mutex,
// so a step that came back into this method on the same thread would deadlock.
void TurnPolicy::ProcessProtocolEvent(ConvEvent* event) {
  std::lock_guard<std::mutex> lock(event_mutex);
  const char* name = tag();
  if (engine->event_callback == nullptr) {
    RZ_LOGE(name, "[%p] conv_engine_callback is nullptr", handle);
    return;
  }
  // The state at arrival is kept because the steps may change session_state. Later decisions, such
  // as whether a stop was already under way, need the earlier value.
  const int s0 = session_state.load();
  const ConvConfig& config = engine->config;
  // The producer drops its event after this call: it is taken, not copied.
  ConvEvent working(std::move(*event), config.orv_config.GetTaskId(), config.GetSessionId());
  if (!RunEventSteps(&working, s0, &ConvProcessPolicy::UpdateSpeechContentFinished)) return;
  // Read after the steps, since a step may have renamed the event, as HandleInterruptionReply does
  // with kRequestAccepted.
  const int type = working.GetMsgType();
  if (type != ConvEvent::kDialogStateChanged && type != ConvEvent::kBinary &&
      type != ConvEvent::kNetworkStatus && logsdk::Log::IsLoggable(logsdk::Log::kVerbose)) {
    RZ_LOGV(name, "[%p] Updated session state from %s to %s when %s", handle,
            GetSessionStateString(s0).c_str(), GetSessionStateString().c_str(),
            working.GetMsgTypeString(-1));
  }
}

// A repeated state does no entry work, but the interruption policy is taken from the event in
// either case. With Listening held back dialog_state stays Idle, so a further Listening from the
// service counts as a change and runs the work again.
void TurnPolicy::ChangeDialogState(ConvEvent* event) {
  if (event == nullptr || event->GetMsgType() != ConvEvent::kDialogStateChanged) return;
  const char* name = tag();
  const int next = event->GetDialogStateChanged();
  if (next != dialog_state) {
    BeginDialogStateChange(next);
    const bool hold = row_.hold_back_listening && next == kDialogListening;
    if (hold) {
      HoldBackListening(event);
    }
    // Comes after the entry work, so EnterListening still sees the old flag beside the pending one
    // when it decides whether to keep the rings.
    ApplyVoiceInterruptChange();
    // HoldBackListening has already stored Idle; storing next here would undo the hold.
    if (!hold) dialog_state = next;
    RZ_LOGD(name, "[%p] current dialog state is %s", handle, GetDialogStateString().c_str());
  }
  interruption_policy = event->GetInterruptionPolicy();
}

// dialog_state keeps the old state through all of these steps; the caller stores the new one
// afterwards. ProcessDialogStateChanged is virtual, so a derived policy can replace the entry work
// and keep this order.
void TurnPolicy::BeginDialogStateChange(int next) {
  const char* name = tag();
  RZ_LOGD(name, "[%p] ready to change dialog state %s to %s", handle,
          GetDialogStateString().c_str(), GetDialogStateString(next).c_str());
  next_dialog_state = next;
  WaitPlayerStopped(next);
  ProcessDialogStateChanged(next);
}

void TurnPolicy::HoldBackListening(ConvEvent* event) {
  const char* name = tag();
  // Copied before the event is rewritten below; the other way round, the saved event would say
  // Idle and the service's Listening would be lost.
  last_dialog_event = *event;
  dialog_state = kDialogIdle;
  event->SetDialogStateChanged(kDialogIdle, ReadingOf(*event));
  RZ_LOGI(name, "[%p] Simulating DialogStateChanged-IDLE(%s), event:%s, response:%s", handle,
          GetSessionStateString().c_str(),
          GetDialogStateString(event->GetDialogStateChanged()).c_str(), event->GetAllResponse());
  RZ_LOGI(name, "[%p] Reset all ringbuf of audio.", handle);
  ResetAllRings();
}

// Does nothing unless a change is pending. The reset result is logged but does not decide
// anything: the new flag takes effect after a failed reset or without an audio engine too.
void TurnPolicy::ApplyVoiceInterruptChange() {
  if (!voice_interrupt_change_pending) return;
  const char* name = tag();
  PauseDataFromAec();
  RZ_LOGD(name, "[%p] ready to reset AEC engine (%s) with enable_voice_interrupt_future:%s ->",
          handle, GetSessionStateString().c_str(),
          policy_util::BoolText(enable_voice_interrupt_future));
  std::shared_ptr<AudioEngine> audio = engine->audio_engine;
  const int result = audio != nullptr ? audio->ResetAec(false) : 0;
  enable_voice_interrupt = enable_voice_interrupt_future.load();
  RZ_LOGD(name, "[%p] reset AEC engine done, ret:%d, change enable_voice_interrupt to %s", handle,
          result, policy_util::BoolText(enable_voice_interrupt));
  voice_interrupt_change_pending = false;
  // Must pair with the pause above; a return added between them would leave the canceller's data
  // paused.
  ResumeDataFromAec();
}

void TurnPolicy::RestartDetector() {
  const char* name = tag();
  PauseDataFromAec();
  RZ_LOGD(name, "[%p] ready to restart VAD engine (%s) ->", handle,
          GetSessionStateString().c_str());
  std::shared_ptr<AudioEngine> audio = engine->audio_engine;
  const int result = audio != nullptr ? audio->RestartVad(false, false) : 0;
  RZ_LOGD(name, "[%p] restart VAD engine done, ret:%d", handle, result);
  ResumeDataFromAec();
}

// Thinking and Responding both close the user's turn by clearing its three flags, and Responding
// also restarts the detector. States without a case, Idle among them, need no entry work.
void TurnPolicy::ProcessDialogStateChanged(int new_state) {
  const char* name = tag();
  const ConvConfig& config = engine->config;
  switch (new_state) {
    case kDialogThinking:
      // In a monologue the user's turn outlives the service's reply, so its flags stay as they are
      // and the uplink remains marked as sending.
      if (monologue) {
        RZ_LOGW(name, "[%p] Enable monologue, skip work when THINKING", handle);
        return;
      }
      vad_started = false;
      orv_sending = false;
      should_send_human_speech = false;
      return;
    case kDialogResponding:
      if (monologue) {
        RZ_LOGW(name, "[%p] Enable monologue, skip work when RESPONDING", handle);
        return;
      }
      vad_started = false;
      orv_sending = false;
      should_send_human_speech = false;
      // Checked after the flags are cleared: a stopping session still loses its turn, and just the
      // detector restart is skipped.
      if (policy_util::Stopping(session_state) || stopping) {
        RZ_LOGW(name, "[%p] %s skip ProcessDialogStateChanged", handle,
                GetSessionStateString().c_str());
        return;
      }
      if (config.IsVadEnabled()) RestartDetector();
      return;
    case kDialogListening: EnterListening(config.IsVadEnabled()); return;
    default: return;
  }
}

// A false return makes EnterListening leave before it touches the speech flags, the rings or the
// counters. The move from SentenceEnd to Started lets the next turn begin without another start
// event from the service.
bool TurnPolicy::ResumeListening(bool stopping_now) {
  const char* name = tag();
  if (stopping_now) {
    RZ_LOGW(name, "[%p] %s skip ProcessDialogStateChanged", handle,
            GetSessionStateString().c_str());
    return false;
  }
  if (session_state == kStateSentenceEnd) {
    RZ_LOGW(name,
            "[%p] current session state is kStateSentenceEnd and dialog state is "
            "kDialogListening, changes to kStateConversationStarted",
            handle);
    session_state = kStateConversationStarted;
  }
  return true;
}

void TurnPolicy::LogListeningRings(AudioProcessHandler& handler) {
  RZ_LOGD(tag(),
          "[%p] Trigging DialogStateChanged-Listening with remainder mic_ringbuf(%dbytes) "
          "ref_ringbuf(%dbytes) asr_ringbuf(%dbytes) orv_ringbuf(%dbytes) "
          "orv_encoded_ringbuf(%dbytes)",
          handle, handler.mic.GetFilledSize(), handler.ref.GetFilledSize(),
          handler.asr.GetFilledSize(), handler.orv.GetFilledSize(),
          handler.orv_encoded.GetFilledSize());
}

void TurnPolicy::EnterListening(bool restart_detector) {
  const char* name = tag();
  // This and the recordings come before the stopping check, so they happen even when the rest of
  // the entry is skipped.
  engine->config.UpdateConvConfig(nullptr, nullptr, true);
  OpenDebugRecording();
  if (!ResumeListening(policy_util::Stopping(session_state) || stopping)) return;
  // A turn opened before this Listening and held until it (a barge-in)
  // already has the user's audio in the rings: they are kept for the turn.
  const bool held_turn = vad_started && !orv_sending;
  if (row_.continuous_uplink && engine->config.orv_config.GetContinuousBidirectionalData()) {
    // The uplink runs on; no speech command.
    should_send_human_speech = false;
    orv_sending = true;
  } else if (should_send_human_speech && !orv_sending) {
    // Speech is owed when TriggerInterruption accepted a voice request before this Listening came.
    // Clearing the flag afterwards keeps the next Listening from sending the command again.
    EasyMessage message(MSG_POLICY_CMD_SEND_HUMAN_SPEECH);
    SendHumanSpeech(message);
    should_send_human_speech = false;
    orv_sending = true;
  } else if (logsdk::Log::IsLoggable(logsdk::Log::kVerbose)) {
    RZ_LOGV(name,
            "[%p] Trigging DialogStateChanged-Listening (%s) with should_send_human_speech(%s) "
            "and orv_sending_flag(%s)",
            handle, GetSessionStateString().c_str(),
            policy_util::BoolText(should_send_human_speech), policy_util::BoolText(orv_sending));
  }
  std::shared_ptr<AudioProcessHandler> handler = engine->audio_handler;
  if (handler != nullptr) {
    // Logged before the reset, so the line shows how much audio is about to be dropped.
    LogListeningRings(*handler);
    // The captured audio survives if voice interruption is on both now and after the pending
    // change, or if a held turn needs it. With the current flag on and the future one off, and no
    // held turn, the rings are emptied. "orv" and "orv_encoded" are left alone here.
    if (!(enable_voice_interrupt && enable_voice_interrupt_future) && !held_turn) {
      RZ_LOGI(name, "[%p] reset mic_ringbuf&asr_ringbuf&ref_ringbuf.", handle);
      handler->asr.Reset();
      handler->mic.Reset();
      handler->ref.Reset();
    }
  }
  if (restart_detector) RestartDetector();
  mic_round_bytes = 0;
  ref_round_bytes = 0;
  recv_round_pcm_bytes = 0;
}

void TurnPolicy::ResetAllRings() {
  std::shared_ptr<AudioProcessHandler> handler = engine->audio_handler;
  if (handler == nullptr) return;
  handler->mic_transfer.Reset();
  handler->ref_transfer.Reset();
  handler->mic.Reset();
  handler->ref.Reset();
  handler->asr.Reset();
  handler->orv.Reset();
  handler->orv_encoded.Reset();
}

// Sets both states directly instead of going through ChangeDialogState, so there is no wait for
// the player and no entry work. The caller has to deliver the returned event.
ConvEvent TurnPolicy::MakeSimulatedIdleEvent() {
  RZ_LOGI(tag(), "[%p] Reset all ringbuf of audio.", handle);
  ResetAllRings();
  dialog_state = kDialogIdle;
  session_state = kStateConversationStarted;
  // Written with the JSON writer: an identifier is a value, never text that
  // can change the event's members, and nothing is cut.
  const ConvConfig& config = engine->config;
  Json::Value root(Json::objectValue);
  Json::Value& header = root["header"];
  header["attributes"] = Json::Value(Json::objectValue);
  header["event"] = "result-generated";
  header["local_task_id"] = config.GetLocalTaskId();
  header["task_id"] = config.orv_config.GetTaskId();
  Json::Value& output = root["payload"]["output"];
  output["dialog_id"] = config.GetSessionId();
  output["event"] = "DialogStateChanged";
  output["state"] = "Idle";
  ConvEvent event(config_json::WriteCompact(root));
  RZ_LOGI(tag(), "[%p] Simulating DialogStateChanged-IDLE(%s), event:%s, response:%s", handle,
          GetSessionStateString().c_str(),
          GetDialogStateString(event.GetDialogStateChanged()).c_str(), event.GetAllResponse());
  return event;
}

// Judged by the state at arrival: if the session was already stopping, the rings, flags and
// encoder are left untouched.
void TurnPolicy::StopUplink(ConvEvent* event, int session_state_at_arrival) {
  if (policy_util::Stopping(session_state_at_arrival)) return;
  if (logsdk::Log::IsLoggable(logsdk::Log::kVerbose) && row_.stop_line_names_event) {
    RZ_LOGV(tag(), "event_type is %s, will stop AudioEngine, with state(%s - %s).",
            event->GetMsgTypeString(-1), GetSessionStateString(session_state_at_arrival).c_str(),
            GetSessionStateString().c_str());
  } else if (logsdk::Log::IsLoggable(logsdk::Log::kVerbose)) {
    RZ_LOGV(tag(),
            "[%p] event_type is kConversationFailed or kSentenceEnd, will stop AudioEngine, with "
            "state(%s - %s).",
            handle, GetSessionStateString(session_state_at_arrival).c_str(),
            GetSessionStateString().c_str());
  }
  std::shared_ptr<AudioProcessHandler> handler = engine->audio_handler;
  if (handler != nullptr) {
    // The rings on the way to the service are emptied together with the queued messages, so no
    // audio of the ended turn goes out in the next one. "mic" and "ref" keep their content.
    handler->asr.Reset();
    handler->orv.Reset();
    handler->orv_encoded.Reset();
    handler->ClearQueuedMessages(engine->audio_looper);
  }
  vad_started = false;
  orv_sending = false;
  should_send_human_speech = false;
  // Runs once the rings are empty, so the next turn's first audio does not meet encoder state from
  // this one.
  engine->encoder.AudioEncoderSoftRestart();
}

void TurnPolicy::CallbackEventToUser(ConvEvent* event, int session_state_at_arrival) {
  if (event == nullptr) return;
  std::unique_lock<std::mutex> lock(user_callback_mutex, std::defer_lock);
  // The lock is deferred, so it is held just for rows that ask for it; its destructor releases it
  // on every return path.
  if (row_.lock_user_callback) lock.lock();
  const char* caller = "CallbackEventToUser";
  const int type = event->GetMsgType();
  // Relies on the order of the event types: one numbered above kAvatarStateChanged does not reach
  // the host through here.
  if (type > ConvEvent::kAvatarStateChanged) return;
  if (DeliverConnectionEvents(event, caller)) return;
  if (type == ConvEvent::kBinary) {
    DeliverBinary(event);
    return;
  }
  if (type == ConvEvent::kConversationFailed || type == ConvEvent::kSentenceEnd) {
    StopUplink(event, session_state_at_arrival);
    if (type == ConvEvent::kConversationFailed) {
      // The earlier steps may have moved the state on a failure; a stop that was under way has to
      // stay a stop.
      if (session_state_at_arrival == kStateConversationStopping) {
        session_state = kStateConversationStopping;
      }
      // This is a warning and nothing more: the connection is not closed here, that is left to the
      // host.
      if (event->GetTerminate() && session_state_at_arrival != kStateConversationIdle &&
          session_state_at_arrival != kStateConversationStarting) {
        RZ_LOGW(tag(),
                "[%p] terminate is true, should disconnect by user with current state(%s - %s).",
                handle, GetSessionStateString(session_state_at_arrival).c_str(),
                GetSessionStateString().c_str());
      }
    }
  }
  // Sentence end and failure reach the host after the uplink has been stopped and its flags
  // cleared.
  Trigger(event, caller, __LINE__);
}

void TurnPolicy::DeliverBinary(ConvEvent* event) {
  const char* name = tag();
  const ConvConfig& config = engine->config;
  // The exchange reads and clears the flag in one step, so one binary event per arming restarts
  // the byte count and writes the log line.
  if (tts_first_result_pending.exchange(false)) {
    recv_round_pcm_bytes = 0;
    RZ_LOGI(name, "%s",
            BuildKeypointLog("TTSFirstResult", "turnbyturn", config.GetLocalTaskId()).c_str());
  }
  const int size = event->GetBinaryDataSize();
  const char* bytes = event->GetBinaryDataInChar();
  // Written before decoding, so this recording holds the service's bytes as received, even those
  // that fail to decode.
  if (recv_file.IsOpen() && size > 0) recv_file.Write(bytes, size);
  // Audio in another format goes to the host unchanged and is not added to recv_round_pcm_bytes.
  if (!policy_util::IsOpusFormat(config.orv_config.GetOutboundFormat())) {
    Trigger(event, "CallbackEventToUser", __LINE__);
    return;
  }
  if (bytes == nullptr || size < 1) return;
  // Sized by the decoder (120 ms per packet): a few bytes of low-bitrate
  // Opus can hold a whole 120 ms packet.
  const int decoded = engine->decoder.AudioDecoding(reinterpret_cast<const unsigned char*>(bytes),
                                                    size, &decode_buffer_);
  if (decoded < 0) {
    RZ_LOGW(name, "[%p] drop %dbytes of service audio: not decoded (ret:%d).", handle, size,
            decoded);
  }
  // Zero is dropped silently, a negative result after the warning above.
  if (decoded <= 0) return;
  // Counts decoded bytes, not received ones: 80 bytes that decode to 1920 add 1920.
  recv_round_pcm_bytes += static_cast<uint64_t>(decoded);
  // Copies just the decoded part, since the buffer may be longer than this result. The buffer
  // itself is kept for the next packet.
  std::vector<uint8_t> pcm(decode_buffer_.begin(), decode_buffer_.begin() + decoded);
  const char* text = event->GetAllResponse();
  ConvEvent audio(std::move(pcm), text != nullptr ? text : "", config.GetLocalTaskId());
  if (logsdk::Log::IsLoggable(logsdk::Log::kVerbose)) {
    RZ_LOGV(name, "[%p] decoding %dbytes to %d(write:%d)bytes pcm, total %llubytes pcm.", handle,
            size, decoded, audio.GetBinaryDataSize(),
            static_cast<unsigned long long>(recv_round_pcm_bytes.load()));
  }
  if (decoded_file.IsOpen()) decoded_file.Write(audio.GetBinaryDataInChar(), decoded);
  // The host gets this new event in place of the service's, with the original response text and
  // the local task id.
  Trigger(&audio, "CallbackEventToUser", __LINE__);
}

}  // namespace redezur
