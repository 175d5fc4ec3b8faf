// TurnPolicy: construction, dispatch, the voice starts and the two gates.
#include "engine/policy/framework/turn_policy.h"

#include <json/json.h>

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <string_view>
#include <vector>

#include "engine/audio/audio_engine.h"
#include "engine/audio/audio_process_handler.h"
#include "engine/conversation/conv_engine.h"
#include "engine/policy/framework/policy_util.h"
#include "runtime/json/json_helpers.h"
#include "runtime/log/log_macros.h"
#include "runtime/util/uuid_utils.h"

namespace redezur {

// Operation names are compared by length first: a frame asks several per hop.
using namespace std::string_view_literals;

namespace {

// Filter for the looper's messages. The default branch takes the whole numeric range 23 to 29, so
// a new command numbered inside it is accepted without a change here, while
// MSG_POLICY_CMD_CONTINUE_ACTION (30) lies just outside and needs the wider filter below.
bool AcceptsTurnCode(int32_t code) {
  switch (code) {
    case MSG_POLICY_CMD_DESTROY:
    case MSG_POLICY_CMD_VOICE_START:
    case MSG_POLICY_CMD_VOICE_END:
    case MSG_POLICY_CMD_PUSH_DATA:
    case MSG_POLICY_CMD_UPDATE_AUDIO:
    case MSG_POLICY_CMD_PUSH_DATA_TO_ORV: return true;
    default:
      return code >= MSG_POLICY_CMD_SEND_HUMAN_SPEECH &&
             code <= MSG_POLICY_CMD_AVATAR_STATE_CHANGED;
  }
}

bool AcceptsTurnCodeOrContinue(int32_t code) {
  return code == MSG_POLICY_CMD_CONTINUE_ACTION || AcceptsTurnCode(code);
}

// The host's audio copy belongs to the operation.
void FreeAudio(EasyMessage& message) {
  // The buffer must come from malloc, as it is released with free. Clearing the pointer and size
  // makes a second call on the same message do nothing.
  if (message.obj == nullptr) return;
  std::free(message.obj);
  message.obj = nullptr;
  message.size = 0;
}

}  // namespace

// row.ws is dereferenced for the base class, so a row must have it set.
TurnPolicy::TurnPolicy(ConvEngine* owner, const TurnPolicyRow& row)
    : WsChainPolicy(owner, *row.ws), row_(row) {
  // The row gives only the starting value; the checks read the member, not the row.
  enable_voice_interrupt = row_.voice_interrupt;
  RZ_LOGD(tag(), "[%p] new %s, enable_voice_interrupt:%s", handle, row_.class_name,
          policy_util::BoolText(enable_voice_interrupt));
}

// The base closes the seven recordings in the order the files were named.
TurnPolicy::~TurnPolicy() = default;

void TurnPolicy::HandleMessage(EasyMessage& message) {
  DispatchMessage(message, tag(),
                  row_.continue_action ? &AcceptsTurnCodeOrContinue : &AcceptsTurnCode);
}

int TurnPolicy::Init() {
  return InitCallbackAndProtocol(tag(), &TurnPolicy::OnProtocolEvent,
                                 traits().init_line_interaction_protocol
                                     ? InitLine::kInteractionProtocol
                                     : InitLine::kOrvAudioConversation);
}

// Opens a turn on the detector's notice. The pause spans the check, the move of the buffered audio
// and the opening, so that the rings are not refilled between these steps. Resuming happens on the
// refused path too, or input would stay paused; the held audio is posted only after an allowed
// start and only once input is running again.
int TurnPolicy::HandlePolicyCmdOnVoiceStart(EasyMessage& message) {
  PauseDataFromAec();
  const bool allowed = VoiceStartAllowed(message);
  if (allowed) {
    MovePreSpeechAudio(message);
    OpenTurn(message, false);
  }
  ResumeDataFromAec();
  if (allowed) engine->audio_handler->PostSendHeld(engine->audio_looper);
  return command_result;
}

// A true result also promises that engine and its audio_handler are set, which MovePreSpeechAudio
// and OpenTurn use unchecked. A param3 other than 0 refuses the start whatever the states say. On
// a refusal the detector is restarted, unless the session is stopping.
bool TurnPolicy::VoiceStartAllowed(EasyMessage& message) {
  std::shared_ptr<AudioProcessHandler> handler = engine ? engine->audio_handler : nullptr;
  if (CheckOperation("TriggerVadStart") && message.param3 == 0 && handler != nullptr) return true;
  if (LogVoiceStartRefused(message)) {
    std::shared_ptr<AudioEngine> audio = engine ? engine->audio_engine : nullptr;
    command_result = audio != nullptr ? audio->RestartVad(false, false) : 0;
  }
  return false;
}

// The result tells the caller whether restarting the detector makes sense: false while stopping,
// true otherwise. The manual path ignores it, since there the host detects the voice.
bool TurnPolicy::LogVoiceStartRefused(const EasyMessage& message) {
  const char* name = tag();
  const int state = session_state.load();
  if (policy_util::Stopping(state) || stopping) {
    RZ_LOGW(name, "[%p] %s skip HandlePolicyCmdOnVoiceStart", handle,
            GetSessionStateString(state).c_str());
    return false;
  }
  RZ_LOGD(name,
          "[%p] reject voice interrupt with %s and %s, and voice_interruption flag is %s, skip "
          "flag is %s, restart vad.",
          handle, GetDialogStateString().c_str(), GetSessionStateString(state).c_str(),
          policy_util::BoolText(enable_voice_interrupt),
          policy_util::BoolText(message.param3 == 1));
  return true;
}

// Hands the start of the utterance from the asr ring to the orv ring: it works out how much of the
// newest audio belongs to the speech, discards what is older, and copies the rest over. It relies
// on the caller having paused the input, since the sizes are read in several steps.
void TurnPolicy::MovePreSpeechAudio(const EasyMessage& message) {
  const char* name = tag();
  std::shared_ptr<AudioProcessHandler> handler = engine->audio_handler;
  const int start = message.param1;
  const int end = message.param2;
  // A negative span (never posted by the listener) moves nothing.
  const int span = end > start ? end - start : 0;
  const int64_t end_ts = handler->asr.GetEndTs();
  RZ_LOGD(name, "[%p] Trigging VoiceStart with valid data[%dms-%dms(%dms)] and end_ts(%lldms)",
          handle, start, end, span, static_cast<long long>(end_ts));
  // Leftovers of an earlier turn, raw or encoded, must be gone before the new speech is written,
  // or they would be sent ahead of it.
  handler->orv.Reset();
  handler->orv_encoded.Reset();
  engine->encoder.AudioEncoderSoftRestart();
  // The filled size before the stamp: a frame written in between only
  // keeps a little more of what came before the speech.
  const int filled = handler->asr.GetFilledSize();
  const int64_t now_ts = handler->asr.GetEndTs();
  // With a detector span of 200 to 500 ms, a notice stamp of 1000 and a ring now ending at 1080,
  // this keeps 300 + 80 = 380 ms. With an unknown stamp of -1 it keeps just the 300.
  const int ms = static_cast<int>(policy_util::PreSpeechMs(span, message.stamp, now_ts));
  // Bounded by what the ring holds: asking more would move nothing at all.
  const int len = std::min(handler->asr.BytesForMs(ms), filled & ~1);
  if (ms > span) {
    RZ_LOGD(
        name,
        "[%p] keep %dms of asr_ring_buffer from the voice start, %dms of it came after the notice.",
        handle, ms, ms - span);
  }
  RZ_LOGD(name, "[%p] asr_ring_buffer filled %dbytes, should write %dbytes, discard %dbytes first.",
          handle, filled, len, filled - len);
  // With 16000 bytes filled and 12160 to keep, the oldest 3840 go, so the read below begins near
  // the start of the speech.
  if (filled - len >= 1) handler->asr.Discard(filled - len);
  RZ_LOGD(name,
          "[%p] Trigging VoiceStart with remainder mic_ringbuf(%dbytes) ref_ringbuf(%dbytes) "
          "asr_ringbuf(%dbytes) orv_ringbuf(%dbytes) orv_encoded_ringbuf(%dbytes)",
          handle, handler->mic.GetFilledSize(), handler->ref.GetFilledSize(),
          handler->asr.GetFilledSize(), handler->orv.GetFilledSize(),
          handler->orv_encoded.GetFilledSize());
  // All the ring holds now: len, and a frame the canceller was still
  // passing on when the pause began.
  const int take = handler->asr.GetFilledSize();
  if (take > 0) {
    std::vector<uint8_t> buffer(static_cast<size_t>(take), 0);
    const int read = handler->asr.Read(buffer.data(), take);
    if (read > 0) {
      RZ_LOGD(name, "[%p] read %dbytes from asr_ring_buf and write into orv_ringbuf.", handle,
              read);
      // Writes the count really read, not the size asked for, so the zero padding of the buffer
      // never reaches the orv ring.
      const int written = handler->orv.Write(buffer.data(), read);
      RZ_LOGD(name,
              "[%p] write from %dms to %dms %d(should:%d)bytes in to ringbuffer of ORV when "
              "VAD_START, now orv_ring_buffer filled(%dbytes)",
              handle, start, end, written, len, handler->orv.GetFilledSize());
    }
  }
  // This audio now belongs to the turn; left here, it could be taken again as pre-speech of the
  // next one.
  handler->asr.Reset();
}

// The pause wraps the call from outside, so that every early return of StartTurnManually is
// followed by the resume.
int TurnPolicy::TriggerVadStartManually(EasyMessage& message) {
  if (!row_.pause_manual_voice_start) return StartTurnManually(message);
  PauseDataFromAec();
  const int result = StartTurnManually(message);
  ResumeDataFromAec();
  return result;
}

// Counterpart of the detector's start for a host that detects voice itself: the opening audio
// comes with the message instead of from the asr ring. The message's buffer is owned here, so each
// return path has to free it.
int TurnPolicy::StartTurnManually(EasyMessage& message) {
  const char* name = tag();
  std::shared_ptr<AudioProcessHandler> handler = engine ? engine->audio_handler : nullptr;
  // Only a host that detects voice itself may open the turn: otherwise the
  // call could never do anything, and says so.
  if (engine == nullptr || !engine->config.IsExternalVadEnabled()) {
    RZ_LOGE(name, "[%p] VoiceDetectedBegin needs enable_external_vad_module true, refused.",
            handle);
    FreeAudio(message);
    return kInvalidState;
  }
  if (!CheckOperation("TriggerVadStartManually") || message.param3 != 0 || handler == nullptr) {
    LogVoiceStartRefused(message);
    FreeAudio(message);
    return command_result;
  }
  RZ_LOGD(name, "[%p] Trigging VoiceStart with valid %d bytes data.", handle, message.size);
  handler->orv.Reset();
  handler->orv_encoded.Reset();
  engine->encoder.AudioEncoderSoftRestart();
  RZ_LOGD(name,
          "[%p] Trigging VoiceStart with remainder mic_ringbuf(%dbytes) ref_ringbuf(%dbytes) "
          "asr_ringbuf(%dbytes) orv_ringbuf(%dbytes) orv_encoded_ringbuf(%dbytes)",
          handle, handler->mic.GetFilledSize(), handler->ref.GetFilledSize(),
          handler->asr.GetFilledSize(), handler->orv.GetFilledSize(),
          handler->orv_encoded.GetFilledSize());
  // Written before OpenTurn, so the host's audio is already at the head of the ring when the
  // speech is announced. A start without audio is allowed and leaves the ring empty.
  if (message.size > 0 && message.obj != nullptr) handler->orv.Write(message.obj, message.size);
  // What the asr ring gathered is dropped, as the host's own buffer replaces it.
  handler->asr.Reset();
  OpenTurn(message, true);
  // Only now, because OpenTurn still passes the message on to the send calls.
  FreeAudio(message);
  return command_result;
}

// Marks the turn as started, tells the host, and picks how to open it with the service. Idle or
// listening sends the speech directly, and so does a response whose playback has stopped while
// listening comes next. Otherwise the service is asked for the floor first, except on a detector
// start in monologue mode, which sends the speech without asking.
void TurnPolicy::OpenTurn(EasyMessage& message, bool manual) {
  const char* name = tag();
  // From here on CheckOperation lets "SendDataToOrv" through.
  vad_started = true;
  // Keeps the state the turn started from, so it has to come before the overwrite on the next
  // line. The new state is not among those that let a listening dialog feed the detector, so
  // normally no further audio goes there during the sentence.
  vad_start_session_state.store(session_state.load());
  session_state = kStateSentenceBegin;
  // A missing listener costs only the event; the turn is still opened below.
  if (engine->event_callback == nullptr) {
    RZ_LOGE(name, "[%p] engine listener is null !!!", handle);
  } else if (engine->config.orv_config.GetWsProtocolVersion() == KESTRUM) {
    RZ_LOGD(name, "WS V3 ignore local VAD start event!");
  } else {
    const ConvConfig& config = engine->config;
    ConvEvent begin(ConvEvent::kSentenceBegin, config.orv_config.GetTaskId(), config.GetSessionId(),
                    config.GetLocalTaskId());
    Trigger(&begin,
            manual ? "HandlePolicyCmdExternalVoiceDetectedBegin" : "HandlePolicyCmdOnVoiceStart",
            __LINE__);
  }
  // Read once, so that all the branches and their log lines work on the same values even if
  // another thread changes the states meanwhile.
  const int dialog = dialog_state.load();
  const int next = next_dialog_state.load();
  const int player = player_state.load();
  if (dialog == kDialogIdle || dialog == kDialogListening) {
    // Speech is already open, and a second SendHumanSpeech would announce the same stream again.
    if (orv_sending) {
      RZ_LOGD(name, "[%p] current orv_sending_flag_(%s), skip SendHumanSpeech.", handle, "true");
      return;
    }
    RZ_LOGI(name, "[%p] In the process of %s to %s, and PLAYER (%d), should send SendHumanSpeech.",
            handle, GetDialogStateString(dialog).c_str(), GetDialogStateString(next).c_str(),
            player);
    OpenHumanSpeech(message);
    return;
  }
  // The answer is over for the user although the dialog state has not moved on, so there is
  // nothing to interrupt. With the player in another state, the same dialog falls through to the
  // branches below.
  if (dialog == kDialogResponding && next == kDialogListening && player == kPlayerStopped) {
    RZ_LOGI(name,
            "[%p] In the process of RESPONDING to LISTENING, and PLAYER stopped, should send "
            "SendHumanSpeech.",
            handle);
    OpenHumanSpeech(message);
    return;
  }
  // A manual start asks for the floor even in monologue mode.
  if (manual || !monologue) {
    RZ_LOGI(name, "[%p] In the process of %s to %s, and PLAYER (%d), should send RequestToSpeak.",
            handle, GetDialogStateString(dialog).c_str(), GetDialogStateString(next).c_str(),
            player);
    // Overwrites the message's text, which the request sends on as its kind.
    message.str = "Speak";
    command_result = SendHumanRequestToSpeak(message);
    return;
  }
  if (orv_sending) {
    RZ_LOGD(name, "[%p] current orv_sending_flag_(%s), skip SendHumanSpeech.", handle, "true");
    return;
  }
  RZ_LOGI(name,
          "[%p] In the process of %s to %s, and PLAYER (%d) and monologue enabled, should skip "
          "RequestToSpeak and send SendHumanSpeech.",
          handle, GetDialogStateString(dialog).c_str(), GetDialogStateString(next).c_str(), player);
  OpenHumanSpeech(message);
}

// Shared by the three branches that send speech. orv_sending is what makes a later OpenTurn skip
// the send while this stream is open.
void TurnPolicy::OpenHumanSpeech(EasyMessage& message) {
  command_result = SendHumanSpeech(message);
  orv_sending = true;
  should_send_human_speech = false;
}

// Ends the speech by building the SpeechEnded event in the service's own form and feeding it to
// OnProtocolEvent, so a host's voice end runs through the same handling as one from the service.
// The audio is freed before the check because no path here uses it. A refused call returns 0 as
// well.
int TurnPolicy::TriggerVadEndManually(EasyMessage& message) {
  FreeAudio(message);
  if (!CheckOperation("TriggerVadEndManually") || engine == nullptr) return 0;
  const ConvConfig& config = engine->config;
  Json::Value root(Json::objectValue);
  Json::Value& header = root["header"];
  Json::Value& payload = root["payload"];
  // The two protocols carry the event name in different places: under payload.output here, in the
  // header below. The dialog id moves along with it.
  if (config.orv_config.GetWsProtocolVersion() == KESTRUM) {
    header["request_id"] = GenerateUuidText();
    header["task_id"] = config.orv_config.GetTaskId();
    header["local_task_id"] = config.GetLocalTaskId();
    header["status_code"] = 200;
    header["status_name"] = "Success";
    header["status_message"] = "Success";
    payload["output"]["event"] = "SpeechEnded";
    payload["output"]["dialog_id"] = config.GetDialogId();
  } else {
    header["namespace"] = "VoiceChat";
    header["name"] = "SpeechEnded";
    header["message_id"] = GenerateUuidText();
    header["task_id"] = config.orv_config.GetTaskId();
    header["local_task_id"] = config.GetLocalTaskId();
    payload["dialog_id"] = config.GetDialogId();
  }
  ConvEvent event(config_json::WriteCompact(root));
  OnProtocolEvent(&event, engine);
  return 0;
}

// Moves an idle dialog to listening and delivers the last held dialog event. A repeated call finds
// the dialog no longer idle and returns 0 without delivering it again.
int TurnPolicy::ContinueAction(EasyMessage&) {
  if (!row_.continue_action || dialog_state != kDialogIdle) return 0;
  dialog_state = kDialogListening;
  // The protocol's thread writes the held event under event_mutex.
  ConvEvent held;
  {
    std::lock_guard<std::mutex> lock(event_mutex);
    held = last_dialog_event;
  }
  // Called after the lock is released, so a host that calls back into the policy cannot block on
  // event_mutex; the local copy keeps the event stable meanwhile.
  CallbackEventToUser(&held, session_state.load());
  return 0;
}

// Gate for the host's calls: 0 lets a call go on, kActionSkipped drops it and kInvalidState
// refuses it. A name not listed passes, the opposite of CheckOperation, so a call that needs a
// restriction must be named here.
int TurnPolicy::CheckApiCall(const std::string& operation) {
  const char* name = tag();
  const int s = session_state.load();
  const int d = dialog_state.load();
  int lifecycle = 0;
  // Asked first: when it returns true, its verdict is final and the rules below are not reached.
  if (CheckLifecycleCall(operation, s, d, &lifecycle)) return lifecycle;
  if (operation == "UpdateAudioData"sv || operation == "UpdateRefData"sv) {
    // Relies on the enum's order: idle, connecting, connected and starting are 0 to 3. Started (4)
    // and running (9) take audio, while stopping (5) and stopped (6) lie above the limit and need
    // the second test.
    const bool closed = s <= kStateConversationStarting || policy_util::Stopping(s);
    if (closed || !initialized || !audio_engine_started || voice_mute || d == kDialogIdle) {
      return kActionSkipped;
    }
    // With external echo cancelling the reference signal has no use here, while microphone audio
    // still passes.
    if (operation == "UpdateRefData"sv && engine != nullptr &&
        engine->config.IsExternalAecEnabled()) {
      return kActionSkipped;
    }
    return 0;
  }
  if (operation == "UpdateResponseData"sv) return 0;
  if (operation == "SetAction"sv) {
    RZ_LOGD(name, "[%p] set action with session_state %s:%s, stopping flag:%s", handle,
            GetSessionStateString(s).c_str(), GetDialogStateString(d).c_str(),
            policy_util::BoolText(stopping));
    if (policy_util::Stopping(s) || stopping) {
      RZ_LOGW(name, "[%p] skip this action!", handle);
      return kActionSkipped;
    }
    return 0;
  }
  // Muting is accepted only once a voice start has opened a turn.
  if (operation == "VoiceMute"sv) return vad_started ? 0 : kActionSkipped;
  // These modes open and close speech through the voice start and end, so the explicit calls are
  // refused in any state.
  if (operation == "StartHumanSpeech"sv) return kInvalidState;
  if (operation == "StopHumanSpeech"sv || operation == "CancelHumanSpeech"sv) {
    RZ_LOGD(name, "[%p] current conversation mode is %s, return kInvalidState.", handle,
            engine != nullptr ? engine->config.GetConvModeName(-1) : "");
    return kInvalidState;
  }
  // Player reports belong to a response; once the dialog is listening, they come too late to
  // count.
  if (operation == "PlayerStarted"sv) {
    if (d != kDialogListening) return 0;
    RZ_LOGW(name, "[%p] current dialog state is LISTENING, skip this PlayerStarted.", handle);
    return kInvalidState;
  }
  if (operation == "PlayerStopped"sv) {
    if (d != kDialogListening) return 0;
    RZ_LOGW(name, "[%p] current dialog state is LISTENING, skip this PlayerStopped.", handle);
    return kInvalidState;
  }
  if (operation == "EnableMonologue"sv) {
    if (!monologue) return 0;
    RZ_LOGW(name, "[%p] current monologue is enabled, skip ...", handle);
    return kInvalidState;
  }
  if (operation == "DisableMonologue"sv) {
    if (monologue) return 0;
    RZ_LOGW(name, "[%p] current monologue is disabled, skip ...", handle);
    return kInvalidState;
  }
  return 0;
}

// Gate for the policy's own steps, asked again for each audio frame, so it reads the states afresh
// and traces refusals only on traced frames. An unknown name is refused.
bool TurnPolicy::CheckOperation(const std::string& operation) {
  const char* name = tag();
  const int s = session_state.load();
  const int d = dialog_state.load();
  // Needs both the row and the configuration; either alone leaves the voice-gated uplink in place.
  const bool continuous = row_.continuous_uplink && engine != nullptr &&
                          engine->config.orv_config.GetContinuousBidirectionalData();
  if (operation == "SendDataToOrv"sv) {
    if (vad_started || continuous) return true;
    if (TraceOn(trace_frame)) {
      RZ_LOGV(name, "[%p] reject to push audio data to ASR, with %s and %s", handle,
              GetDialogStateString(d).c_str(), GetSessionStateString(s).c_str());
    }
    return false;
  }
  if (operation == "SendDataToVad"sv) {
    // Continuous mode sends audio without waiting for a voice start, so the detector is given
    // nothing.
    if (continuous) {
      if (TraceOn(trace_frame)) {
        RZ_LOGV(name,
                "[%p] reject to push audio data to VAD, with continuous bidirectional data "
                "mode.",
                handle);
      }
      return false;
    }
    // During a response the detector listens only if the user may interrupt it.
    if (d == kDialogResponding && enable_voice_interrupt) return true;
    if (d == kDialogListening &&
        (s == kStateConversationStarted || s == kStateConversationInterrupting ||
         s == kStateDataOutputCompleted)) {
      return true;
    }
    if (d == kDialogListening && connection_failed && connection_state == 1) return true;
    if (TraceOn(trace_frame)) {
      RZ_LOGV(name, "[%p] reject to push audio data to VAD, with %s and %s, voice_interrupt %s",
              handle, GetDialogStateString(d).c_str(), GetSessionStateString(s).c_str(),
              policy_util::BoolText(enable_voice_interrupt));
    }
    return false;
  }
  if (operation == "StartVadEngine"sv || operation == "StopVadEngine"sv) return vad_created;
  if (operation == "StartAecEngine"sv || operation == "StopAecEngine"sv) return aec_created;
  // The three routes exclude each other: with at least one engine created exactly one holds, and
  // with none all are false.
  if (operation == "UpdateDataOnlyVad"sv) return vad_created && !aec_created;
  if (operation == "UpdateDataOnlyAec"sv) return aec_created && !vad_created;
  if (operation == "UpdateDataAecVad"sv) return aec_created && vad_created;
  const bool manual = operation == "TriggerVadStartManually"sv;
  // Both kinds of start share the interruption rule. A manual start whose row lacks
  // manual_voice_start skips this block and ends at the final false.
  if (operation == "TriggerVadStart"sv || (manual && row_.manual_voice_start)) {
    if (manual && (engine == nullptr || !engine->config.IsExternalVadEnabled())) return false;
    // A running session in the responding state, for example, passes only with
    // enable_voice_interrupt set, while a listening dialog passes regardless.
    if (s == kStateConversationInterrupting || d == kDialogListening || enable_voice_interrupt) {
      return true;
    }
    RZ_LOGD(name, "[%p] reject voice interrupt!!", handle);
    return false;
  }
  if (operation == "TriggerVadEndManually"sv && row_.manual_voice_end) {
    return engine != nullptr && engine->config.IsExternalVadEnabled();
  }
  return false;
}

}  // namespace redezur
