// Base bodies of the policy operations that move audio and forward the
// host's requests to the interaction protocol.
#include <cstdlib>
#include <string>

#include "engine/audio/audio_engine.h"
#include "engine/audio/audio_process_handler.h"
#include "engine/conversation/conv_engine.h"
#include "engine/policy/framework/conv_process_policy.h"
#include "engine/policy/framework/policy_operations.h"
#include "runtime/log/log_macros.h"

namespace redezur {

namespace {

constexpr const char* kTag = "ConvPolicy";
// Upper bound on how long a pushing thread is held by one frame; UpdateAudio and UpdateRef share
// it.
constexpr int kAudioWaitMs = 2000;

// Takes over a malloc'd text payload: the copy is returned, the payload
// freed and cleared. False when there is none.
bool TakeText(EasyMessage& message, std::string* text) {
  // The output string is left as it was when there is no payload. Otherwise the payload must be
  // NUL-terminated, because the copy runs to the first zero byte.
  if (message.obj == nullptr) return false;
  text->assign(static_cast<const char*>(message.obj));
  std::free(message.obj);
  // Clearing the pointer marks the block as gone, so whoever handles the message next cannot free
  // it a second time.
  message.obj = nullptr;
  return true;
}

}  // namespace

// An empty frame is warned about but answered with 0, so the caller sees no error. Any other frame
// gets the result of UpdateAudio.
int ConvProcessPolicy::HandlePolicyCmdPushData(EasyMessage& message) {
  if (TraceOn(trace_frame)) {
    RZ_LOGV(kTag, "[%p] HandlePolicyCmdPushData trigger in %s", handle,
            GetSessionStateString().c_str());
  }
  if (message.size == 0) {
    RZ_LOGW(kTag, "[%p] push emtpy data!!!", handle);
    return 0;
  }
  return UpdateAudio(message);
}

// Runs the update on the audio looper and waits for its result. The local shared_ptr copies keep
// the handler and the looper alive during the wait even if the engine lets go of its own. Without
// an engine, handler or looper the frame is dropped and 0 is returned, which the caller cannot
// tell from a processed frame.
int ConvProcessPolicy::UpdateAudio(EasyMessage& message) {
  std::shared_ptr<AudioProcessHandler> handler = engine ? engine->audio_handler : nullptr;
  std::shared_ptr<EasyLooper> looper = engine ? engine->audio_looper : nullptr;
  if (handler == nullptr || looper == nullptr) return 0;
  const int result = handler->PostAndWait(looper, AudioProcessHandler::MSG_AUDIO_CMD_UPDATE_AUDIO,
                                          message, kAudioWaitMs);
  // A timeout is logged here and still returned, so the caller receives kWaitTimeout as the
  // result.
  if (result == kWaitTimeout) {
    RZ_LOGE(kTag, "[%p] wait MSG_AUDIO_CMD_UPDATE_AUDIO timeout with %s", handle,
            GetSessionStateString().c_str());
  }
  return result;
}

int ConvProcessPolicy::HandlePolicyCmdPushRef(EasyMessage& message) {
  if (TraceOn(trace_frame)) {
    RZ_LOGV(kTag, "[%p] HandlePolicyCmdPushRef trigger in %s", handle,
            GetSessionStateString().c_str());
  }
  // Unlike the empty frame in HandlePolicyCmdPushData, an empty reference frame is dropped without
  // a warning, also with 0.
  if (message.size == 0) return 0;
  return UpdateRef(message);
}

// Same path as UpdateAudio with the reference message: missing parts give 0, and a timeout is
// logged and passed on.
int ConvProcessPolicy::UpdateRef(EasyMessage& message) {
  std::shared_ptr<AudioProcessHandler> handler = engine ? engine->audio_handler : nullptr;
  std::shared_ptr<EasyLooper> looper = engine ? engine->audio_looper : nullptr;
  if (handler == nullptr || looper == nullptr) return 0;
  const int result = handler->PostAndWait(looper, AudioProcessHandler::MSG_AUDIO_CMD_UPDATE_REF,
                                          message, kAudioWaitMs);
  if (result == kWaitTimeout) {
    RZ_LOGE(kTag, "[%p] wait MSG_AUDIO_CMD_UPDATE_REF timeout with %s", handle,
            GetSessionStateString().c_str());
  }
  return result;
}

int ConvProcessPolicy::HandlePolicyCmdPushDataToORV(EasyMessage& message) {
  if (TraceOn(trace_frame)) RZ_LOGV(kTag, "[%p] HandlePolicyCmdPushDataToORV -->", handle);
  int result = 0;
  // The gate is asked again for every frame, so a change of state takes effect at the next one. A
  // refused frame is skipped with a warning and 0, not an error code.
  if (CheckOperation(policy_operation::kSendDataToOrv)) {
    std::shared_ptr<AudioProcessHandler> handler = engine ? engine->audio_handler : nullptr;
    if (handler != nullptr) {
      // The new message carries only param1, obj and size. The obj pointer is shared with the
      // incoming message rather than its data copied, so that buffer has to stay valid throughout
      // SendDataToServer.
      EasyMessage send(4);
      send.param1 = message.param1;
      send.obj = message.obj;
      send.size = message.size;
      result = handler->SendDataToServer(send);
    }
  } else {
    RZ_LOGW(kTag, "[%p] skip this audio frame, donnot send audio to ORV with current state %s",
            handle, GetSessionStateString().c_str());
  }
  if (TraceOn(trace_frame)) RZ_LOGV(kTag, "[%p] HandlePolicyCmdPushDataToORV done", handle);
  return result;
}

// Guarded by audio_engine_started, so a repeated call returns 0 without starting anything. A
// policy whose engine has no AudioEngine also counts as started, because the result then stays 0.
int ConvProcessPolicy::StartAudioEngine() {
  if (audio_engine_started) {
    RZ_LOGI(kTag, "[%p] Audio Engine has started.", handle);
    return 0;
  }
  std::shared_ptr<AudioEngine> audio = engine ? engine->audio_engine : nullptr;
  const int result = audio != nullptr ? audio->StartEngines() : 0;
  if (result != 0) {
    RZ_LOGE(kTag, "[%p] AudioEngine start failed(%d)", handle, result);
  } else {
    audio_engine_started = true;
    RZ_LOGI(kTag, "[%p] AudioEngine start success.", handle);
  }
  // The buffers are emptied whether or not the start succeeded, so a new run does not begin with
  // audio from the last one. The early return above skips this, which keeps a repeated start from
  // discarding audio in use.
  RZ_LOGI(kTag, "[%p] ready to reset ringbuffer of mic&ref&vad&asr", handle);
  std::shared_ptr<AudioProcessHandler> handler = engine ? engine->audio_handler : nullptr;
  if (handler != nullptr) {
    handler->mic.Reset();
    handler->ref.Reset();
    handler->asr.Reset();
  }
  return result;
}

int ConvProcessPolicy::StopAudioEngine() {
  if (!audio_engine_started) {
    RZ_LOGV(kTag, "[%p] AudioEngine has stopped.", handle);
    return 0;
  }
  std::shared_ptr<AudioEngine> audio = engine ? engine->audio_engine : nullptr;
  const int result = audio != nullptr ? audio->StopEngines() : 0;
  if (result != 0) {
    RZ_LOGE(kTag, "[%p] AudioEngine stop failed(%d)", handle, result);
  } else {
    // The flag is cleared only on success. After a failed stop it stays true, so the next
    // StopAudioEngine call tries again instead of returning early.
    audio_engine_started = false;
  }
  return result;
}

int ConvProcessPolicy::SendHumanSpeech(EasyMessage&) {
  // Set before the request: the service's SpeechStarted, which clears it,
  // may be handled before the request call returns.
  int64_t start = SteadyNowUs();
  // The exchange stores the new start and fetches the old one in a single step, so a failed
  // request can put the old value back.
  const int64_t previous = human_speech_start_us.exchange(start);
  const int result = engine ? engine->protocol.SendHumanSpeech() : kNoInteractionProtocol;
  // Undo only if the field still holds this call's start. With previous 0 and start 5000000, a
  // failure puts 0 back; if another thread has changed the field meanwhile, the comparison fails
  // and the newer value stays. A failed comparison also writes the value it found into start,
  // which is why start is not const.
  if (result != 0) human_speech_start_us.compare_exchange_strong(start, previous);
  RZ_LOGI(kTag, "[%p] SendHumanSpeech done, ret:%d.", handle, result);
  return result;
}

int ConvProcessPolicy::StopHumanSpeech(EasyMessage&) {
  const int result = engine ? engine->protocol.StopHumanSpeech() : kNoInteractionProtocol;
  RZ_LOGI(kTag, "[%p] StopHumanSpeech done, ret:%d.", handle, result);
  return result;
}

int ConvProcessPolicy::CancelHumanSpeech(EasyMessage&) {
  const int result = engine ? engine->protocol.CancelHumanSpeech() : kNoInteractionProtocol;
  RZ_LOGI(kTag, "[%p] CancelHumanSpeech done, ret:%d.", handle, result);
  return result;
}

int ConvProcessPolicy::SendHumanRequestToSpeak(EasyMessage& message) {
  const std::string action = message.str;
  const int result =
      engine ? engine->protocol.SendHumanRequestToSpeak(action) : kNoInteractionProtocol;
  RZ_LOGI(kTag, "[%p] SendHumanRequestToSpeak done, ret:%d, action:%s", handle, result,
          action.c_str());
  // Only an accepted "Push2Talk" request resets the two flags. After a failure or another action,
  // voice detection and sending carry on as they were.
  if (result == 0 && action == "Push2Talk") {
    vad_started = false;
    orv_sending = false;
  }
  return result;
}

int ConvProcessPolicy::SendHumanListeningStarted(EasyMessage&) {
  const int result = engine ? engine->protocol.SendHumanListeningStarted() : kNoInteractionProtocol;
  RZ_LOGI(kTag, "[%p] SendHumanListeningStarted done, ret:%d.", handle, result);
  return result;
}

int ConvProcessPolicy::SendHumanListeningEnded(EasyMessage&) {
  const int result = engine ? engine->protocol.SendHumanListeningEnded() : kNoInteractionProtocol;
  RZ_LOGI(kTag, "[%p] SendHumanListeningEnded done, ret:%d.", handle, result);
  return result;
}

// Common body of the text operations below. The payload is taken and freed before the engine is
// checked, so it is consumed on every path and the caller must not use it afterwards. Returns
// kNullPointer without a payload and kNoInteractionProtocol without an engine. Since forward is a
// plain function pointer, the lambdas passed in cannot capture anything and receive the engine as
// an argument.
int ConvProcessPolicy::ForwardText(EasyMessage& message,
                                   int (*forward)(ConvEngine* engine, const std::string&)) {
  std::string text;
  if (!TakeText(message, &text)) return kNullPointer;
  if (engine == nullptr) return kNoInteractionProtocol;
  return forward(engine, text);
}

int ConvProcessPolicy::SendAvatarStateChanged(EasyMessage& message) {
  return ForwardText(message, [](ConvEngine* e, const std::string& text) {
    return e->protocol.SendAvatarStateChanged(text);
  });
}

int ConvProcessPolicy::UpdateExtendParams(EasyMessage& message) {
  return ForwardText(message, [](ConvEngine* e, const std::string& text) {
    return e->protocol.SetExtendParams(text);
  });
}

int ConvProcessPolicy::UpdateCustomParams(EasyMessage& message) {
  return ForwardText(message, [](ConvEngine* e, const std::string& text) {
    return e->protocol.SetCustomParams(text);
  });
}

int ConvProcessPolicy::SendCustomMessage(EasyMessage& message) {
  return ForwardText(message, [](ConvEngine* e, const std::string& text) {
    return e->protocol.SendCustomMessage(text);
  });
}

int ConvProcessPolicy::UpdateInfo(EasyMessage& message) {
  return ForwardText(
      message, [](ConvEngine* e, const std::string& text) { return e->protocol.UpdateInfo(text); });
}

int ConvProcessPolicy::SendRequestToRespond(EasyMessage& message) {
  return ForwardText(message, [](ConvEngine* e, const std::string& text) {
    return e->protocol.RequestToRespond(text);
  });
}

void ConvProcessPolicy::PauseDataFromAec() {
  RZ_LOGI(kTag, "Pause data from AEC");
  // The flag is set before the audio engine is told and also holds when there is none;
  // BuildSdkStatusJson reports it.
  pause_data_from_aec = true;
  std::shared_ptr<AudioEngine> audio = engine ? engine->audio_engine : nullptr;
  if (audio != nullptr) audio->PauseAec();
}

void ConvProcessPolicy::ResumeDataFromAec() {
  RZ_LOGI(kTag, "Resume data from AEC");
  pause_data_from_aec = false;
  std::shared_ptr<AudioEngine> audio = engine ? engine->audio_engine : nullptr;
  if (audio != nullptr) audio->ResumeAec();
}

}  // namespace redezur
