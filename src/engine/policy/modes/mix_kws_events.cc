// The wake-word policy's event path: the service's events through the
// shared chain, what the host receives, and the local events it makes.
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "engine/audio/audio_engine.h"
#include "engine/audio/audio_process_handler.h"
#include "engine/conversation/conv_engine.h"
#include "engine/policy/framework/policy_util.h"
#include "engine/policy/modes/kws_local_event.h"
#include "engine/policy/modes/mix_kws_duplex_process_policy.h"
#include "runtime/log/log_macros.h"
#include "transport/net/version_utils.h"

namespace redezur {

namespace {

// Service events enter at OnProtocolEvent, run the shared steps one at a time under event_mutex,
// and are shaped for the host by the hooks overridden here. ChangeDialogState moves the dialog in
// two stages, so that voice handlers can see a change under way. CallbackEventToUser decodes Opus
// audio, and clears the uplink after a failure or a sentence end. Local events are built as text
// by DeliverLocal and go straight to Trigger, without those steps. A change to Listening adds such
// an event, telling the host whether the policy waits for the wake word or recognises speech.
constexpr const char* kTag = "KwsDuplexPolicy";
// The highest type number passed to the host: an event of type 40 goes on, one of type 41 is
// dropped without a log line.
constexpr int kMaxEventType = 40;

}  // namespace

// The user pointer has to be the ConvEngine, as it is cast without a check. HandleKeywordTrusted
// also calls this directly, so it must not be called with event_mutex held: a std::mutex cannot be
// locked twice by one thread.
void MixKwsDuplexProcessPolicy::OnProtocolEvent(ConvEvent* event, void* user) {
  ConvEngine* engine = static_cast<ConvEngine*>(user);
  if (engine == nullptr) {
    RZ_LOGE(kTag, "conv_engine pointer in ORV is nullptr");
    return;
  }
  // The local reference keeps the policy alive until the event is done, even if the engine lets go
  // of it meanwhile. Being declared before the lock, it is also released after it, so the mutex is
  // not destroyed while held. Another kind of policy makes the cast give null, and the event is
  // dropped.
  std::shared_ptr<MixKwsDuplexProcessPolicy> policy =
      std::dynamic_pointer_cast<MixKwsDuplexProcessPolicy>(engine->policy);
  if (policy == nullptr || event == nullptr) return;
  std::lock_guard<std::mutex> lock(policy->event_mutex);
  if (engine->event_callback == nullptr) {
    RZ_LOGE(kTag, "[%p] conv_engine_callback is nullptr", policy->handle);
    return;
  }
  // Read before the steps run, because they may change session_state. Later code compares this
  // value to learn what the session was doing when the event came in.
  const int arrival = policy->session_state.load(std::memory_order_acquire);
  // The producer drops its event after this call: it is taken, not copied.
  ConvEvent working(std::move(*event), engine->config.orv_config.GetTaskId(),
                    engine->config.GetSessionId());
  // PostProcessEvent is virtual, so the pointer to the base member still calls this class's
  // override.
  if (!policy->RunEventSteps(&working, arrival, &ConvProcessPolicy::PostProcessEvent)) return;
  const int type = working.GetMsgType();
  if (type != ConvEvent::kDialogStateChanged && type != ConvEvent::kBinary) {
    RZ_LOGV(kTag, "[%p] Updated session state from %s to %s when %s", policy->handle,
            policy->GetSessionStateString(arrival).c_str(), policy->GetSessionStateString().c_str(),
            working.GetMsgTypeString(-1));
  }
}

// While a change is under way, next_dialog_state holds the new state and dialog_state the old one.
// The interrupt handlers test for just that pair, Responding with Listening next, so the two must
// not be assigned together.
void MixKwsDuplexProcessPolicy::ChangeDialogState(ConvEvent* event) {
  if (event == nullptr || event->GetMsgType() != ConvEvent::kDialogStateChanged) return;
  const int next = event->GetDialogStateChanged();
  if (next != dialog_state) {
    RZ_LOGD(kTag, "[%p] ready to change dialog state %s to %s", handle,
            GetDialogStateString().c_str(), GetDialogStateString(next).c_str());
    next_dialog_state = next;
    // The old state stays in dialog_state throughout this wait, which is the window the interrupt
    // handlers look for.
    WaitPlayerStopped(next);
    ProcessDialogStateChanged(event, next);
    if (voice_interrupt_change_pending) {
      RZ_LOGD(kTag, "[%p] ready to reset AEC engine (%s) with enable_voice_interrupt_future:%s ->",
              handle, GetSessionStateString().c_str(),
              policy_util::BoolText(enable_voice_interrupt_future));
      // A requested switch of voice interruption is put off until a dialog change and takes effect
      // here. The canceller is reset before the flag changes, and the pending mark is cleared
      // last. The flag changes whatever the reset returns.
      std::shared_ptr<AudioEngine> audio = engine != nullptr ? engine->audio_engine : nullptr;
      const int result = audio != nullptr ? audio->ResetAec(false) : 0;
      enable_voice_interrupt = enable_voice_interrupt_future.load();
      RZ_LOGD(kTag, "[%p] reset AEC engine done, ret:%d, change enable_voice_interrupt to %s",
              handle, result, policy_util::BoolText(enable_voice_interrupt));
      voice_interrupt_change_pending = false;
    }
    dialog_state = next;
    RZ_LOGD(kTag, "[%p] current dialog state is %s", handle, GetDialogStateString().c_str());
  }
  // Taken from the event even when the dialog state stays the same.
  interruption_policy = event->GetInterruptionPolicy();
}

// Returns 0 for an empty event and the decoder's negative code on failure, leaving pcm untouched
// in both cases. The engine must not be null, which the caller checks first.
int32_t MixKwsDuplexProcessPolicy::DecodeServerAudio(const ConvEvent& event,
                                                     std::vector<uint8_t>* pcm) {
  // Read in place: the event's bytes are not copied to be decoded.
  const int size = event.GetBinaryDataSize();
  if (size == 0) return 0;
  const auto* data = reinterpret_cast<const unsigned char*>(event.GetBinaryDataInChar());
  // Kept between events and sized by the decoder (120 ms per packet), so a
  // stream of packets stops allocating once it has reached its largest size.
  const int decoded = engine->decoder.AudioDecoding(data, size, &decode_buffer_);
  if (decoded < 0) {
    RZ_LOGW(kTag, "[%p] drop %dbytes of service audio: not decoded (ret:%d).", handle, size,
            decoded);
    return decoded;
  }
  // A copy, because the caller moves pcm into the event for the host, while decode_buffer_ has to
  // keep its memory for the next packet.
  pcm->assign(decode_buffer_.begin(), decode_buffer_.end());
  return decoded;
}

void MixKwsDuplexProcessPolicy::CallbackEventToUser(ConvEvent* event, int arrival) {
  if (event == nullptr) return;
  // Reached from the protocol's thread and from the host's SetAction.
  std::lock_guard<std::mutex> lock(user_callback_mutex);
  const int type = event->GetMsgType();
  if (type > kMaxEventType) return;
  const char* caller = "CallbackEventToUser";
  if (DeliverConnectionEvents(event, caller)) return;
  if (type == ConvEvent::kBinary) {
    const std::string local_task_id = engine != nullptr ? engine->config.GetLocalTaskId() : "";
    // The first audio after the flag was raised restarts the byte count, which therefore covers
    // one round of decoded sound.
    if (tts_first_result_pending) {
      tts_first_result_pending = false;
      recv_round_pcm_bytes = 0;
      RZ_LOGI(kTag, "%s", BuildKeypointLog("TTSFirstResult", "turnbyturn", local_task_id).c_str());
    }
    // This file gets the bytes as received, before decoding. The decoded sound goes to
    // decoded_file further down.
    if (recv_file.IsOpen()) {
      recv_file.Write(event->GetBinaryDataInChar(), event->GetBinaryDataSize());
    }
    if (engine == nullptr ||
        !policy_util::IsOpusFormat(engine->config.orv_config.GetOutboundFormat())) {
      Trigger(event, caller, __LINE__);
      return;
    }
    std::vector<uint8_t> pcm;
    const int32_t decoded = DecodeServerAudio(*event, &pcm);
    // An empty or undecodable packet ends here, so the host gets no event for it and the byte
    // count stays as it was.
    if (decoded <= 0) return;
    recv_round_pcm_bytes += static_cast<uint64_t>(decoded);
    if (decoded_file.IsOpen()) decoded_file.Write(pcm.data(), static_cast<int>(pcm.size()));
    // Building a std::string from a null pointer is undefined, hence the empty text. The samples
    // are moved out of pcm, so the file write has to come first.
    ConvEvent audio(std::move(pcm), event->GetAllResponse() ? event->GetAllResponse() : "",
                    local_task_id);
    RZ_LOGV(kTag, "[%p] decoding %dbytes to %d(write:%d)bytes pcm, total %llubytes pcm.", handle,
            event->GetBinaryDataSize(), decoded, audio.GetBinaryDataSize(),
            static_cast<unsigned long long>(recv_round_pcm_bytes.load()));
    Trigger(&audio, caller, __LINE__);
    return;
  }
  if (type == ConvEvent::kConversationFailed || type == ConvEvent::kSentenceEnd) {
    // Judged by the state at arrival. If the session was already stopping or stopped then, the
    // rings, flags and encoder are left alone.
    if (arrival != kStateConversationStopping && arrival != kStateConversationStopped) {
      RZ_LOGV(kTag,
              "[%p] event_type is kConversationFailed or kSentenceEnd, will stop AudioEngine, "
              "with state(%s - %s).",
              handle, GetSessionStateString(arrival).c_str(), GetSessionStateString().c_str());
      std::shared_ptr<AudioProcessHandler> rings =
          engine != nullptr ? engine->audio_handler : nullptr;
      if (rings != nullptr) {
        rings->asr.Reset();
        rings->orv.Reset();
        rings->orv_encoded.Reset();
        rings->ClearQueuedMessages(engine->audio_looper);
      }
      vad_started = false;
      orv_sending = false;
      should_send_human_speech = false;
      if (engine != nullptr) engine->encoder.AudioEncoderSoftRestart();
    }
    if (type == ConvEvent::kConversationFailed) {
      // The shared steps may have moved the state since the event arrived. A failure that came in
      // during a stop must not undo it, so Stopping is put back.
      if (arrival == kStateConversationStopping) session_state = kStateConversationStopping;
      if (event->GetTerminate() && arrival != kStateConversationIdle &&
          arrival != kStateConversationStarting) {
        RZ_LOGW(kTag,
                "[%p] terminate is true, should disconnect by user with current state(%s - %s).",
                handle, GetSessionStateString(arrival).c_str(), GetSessionStateString().c_str());
      }
    }
  }
  Trigger(event, caller, __LINE__);
}

void MixKwsDuplexProcessPolicy::PostProcessEvent(ConvEvent* event) {
  if (event == nullptr || event->GetMsgType() != ConvEvent::kDialogStateChanged) return;
  if (event->GetDialogStateChanged() != kDialogListening) return;
  // Two empty names make the callback derive the event from the speech state.
  CallbackKwsStateEventToUser(std::string(), std::string());
}

void MixKwsDuplexProcessPolicy::CallbackKwsStateEventToUser(const std::string& name_in,
                                                            const std::string& stage_in) {
  RZ_LOGD(kTag, "Current speech state is %s/%s.", GetSpeechStateString().c_str(),
          GetSubSpeechStateString().c_str());
  std::string name = name_in;
  std::string stage = stage_in;
  if (name.empty() && stage.empty()) {
    // A state outside both branches leaves the name empty and sends nothing: kSpeechKwsAwake, for
    // example, where the keyword was heard but no speech has started. kSpeechKwsAsleep counts as
    // waiting only while sub_speech_state is silent.
    const int32_t speech = speech_state.load();
    if (speech == kSpeechKwsAwakeNew || speech == kSpeechRecognition) {
      name = "SpeechRecognizing";
      stage = "kws_awake";
    } else if (speech == kSpeechSilent ||
               (speech == kSpeechKwsAsleep && sub_speech_state == kSpeechSilent)) {
      name = "WaitingForWakeUp";
      stage = "kws_asleep";
    }
  }
  // HasHostCallback also proves that engine is not null, which the lines below rely on.
  if (name.empty() || !HasHostCallback()) return;
  Json::Value fields(Json::objectValue);
  fields["stage"] = stage;
  fields["dialog_id"] = engine->config.GetDialogId();
  DeliverLocal(name, true, fields, "CallbackKwsStateEventToUser");
}

void MixKwsDuplexProcessPolicy::DeliverLocal(const std::string& name, bool with_local_task_id,
                                             const Json::Value& fields, const char* function) {
  if (engine == nullptr) return;
  const ConvConfig& config = engine->config;
  const std::string text = BuildKwsLocalEventText(
      config.orv_config.GetWsProtocolVersion(), name, config.orv_config.GetTaskId(),
      with_local_task_id, with_local_task_id ? config.GetLocalTaskId() : std::string(), fields);
  ConvEvent event(text);
  Trigger(&event, function, __LINE__);
}

}  // namespace redezur
