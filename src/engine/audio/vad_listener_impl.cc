/*
 * Translates voice-activity notices into messages for the conversation policy. Each handler logs
 * the notice; the start, end and time-out handlers then choose a message code from the policy's
 * current state, convert frames to milliseconds and post the result, while the data and detected
 * handlers stop at the log. Starts and time-outs must first pass a shared check of the session and
 * connection, which an end does not go through.
 */
#include "engine/audio/vad_listener_impl.h"

#include <memory>

#include "engine/audio/audio_engine.h"
#include "engine/audio/audio_process_handler.h"
#include "engine/audio/listener_post.h"
#include "engine/conversation/conv_engine.h"
#include "engine/policy/framework/conv_process_policy.h"
#include "runtime/log/log_macros.h"
#include "runtime/util/text_utils.h"

namespace redezur {

namespace {

constexpr const char* kTag = "AudioEngine";

// Walks from the audio engine to its conversation engine to the policy, giving null if any link is
// absent. The pointer is borrowed; the conversation engine keeps the policy.
ConvProcessPolicy* PolicyOf(AudioEngine* owner) {
  ConvEngine* engine = owner != nullptr ? owner->owner() : nullptr;
  return engine != nullptr ? engine->policy.get() : nullptr;
}

const void* HandleOf(AudioEngine* owner) { return owner != nullptr ? owner->handle() : nullptr; }

// The checks before a voice start or time-out is posted; false: post nothing.
bool MayPost(AudioEngine* owner, ConvProcessPolicy* policy) {
  const void* handle = HandleOf(owner);
  // Tested before the state reads below, which dereference the policy. Callers rely on this too:
  // once MayPost returns true they use the policy without another null check.
  if (policy == nullptr) {
    RZ_LOGW(kTag, "[%p] invalid state, handler is nullptr.", handle);
    return false;
  }
  const int32_t session = policy->session_state.load();
  if (session == kStateConversationStopping || session == kStateConversationStopped ||
      policy->stopping || policy->connection_state == 0) {
    RZ_LOGW(kTag,
            "[%p] invalid state or stopping flag(%s) or disconnected flag(%s), skip this fake VAD "
            "start.",
            handle, BoolText(policy->stopping), BoolText(policy->connection_state == 0));
    return false;
  }
  return true;
}

bool IsKwsMode(AudioEngine* owner) {
  ConvEngine* engine = owner != nullptr ? owner->owner() : nullptr;
  // A missing owner or engine counts as not being in this mode, so callers keep their general
  // message code.
  return engine != nullptr && engine->config.GetConvMode() == kModeMixKwsDuplex;
}

}  // namespace

void VadListenerImpl::OnVoiceStart(int32_t start_frame, int32_t total_frames, bool is_fake) {
  ConvProcessPolicy* policy = PolicyOf(owner_);
  const void* handle = HandleOf(owner_);
  // Logged ahead of the checks so that a refused start still leaves a trace of the states that led
  // to it. A null policy is reported by MayPost instead.
  if (policy != nullptr) {
    RZ_LOGI(kTag,
            "[%p] voice start at %f s, total %f s, is_fake(%s) when %s/%s and "
            "return_to_kws_listening(%s). sesseion_state is %s, dialog_state is %s and "
            "player_state:%d(2:Started,3:Stopped).",
            handle, start_frame * 0.01, total_frames * 0.01, BoolText(is_fake),
            policy->GetSpeechStateString().c_str(), policy->GetSubSpeechStateString().c_str(),
            BoolText(policy->return_to_kws_listening), policy->GetSessionStateString().c_str(),
            policy->GetDialogStateString().c_str(), policy->player_state.load());
  }
  if (!MayPost(owner_, policy)) return;
  // All three conditions must hold: with the player not yet stopped, a start during a response
  // still goes through.
  if (policy->session_state == kStateDataOutputCompleted &&
      policy->dialog_state == kDialogResponding && policy->player_state == kPlayerStopped) {
    RZ_LOGW(kTag,
            "[%p] Invalid state! TTS data output completed and player stopped when Responding, "
            "skip this VAD start.",
            handle);
    return;
  }
  EasyMessage message(MSG_POLICY_CMD_VOICE_START);
  // A fake start is still posted, marked by param3, whereas OnVoiceEnd drops a fake end.
  if (is_fake) {
    RZ_LOGW(kTag, "[%p] skip this fake vad-start, occurs vad-stop.", handle);
    message.param3 = 1;
  }
  // Frames are 10 ms long, and the start is moved back 10 frames, or 100 ms, without going below
  // zero: frame 150 gives 1400, frame 8 gives 0. The total is converted without a shift.
  message.param1 = start_frame > 10 ? (start_frame - 10) * 10 : 0;
  message.param2 = total_frames * 10;
  if (IsKwsMode(owner_)) {
    // While return_to_kws_listening is set, the sub-state decides the message in place of the main
    // speech state.
    const int32_t tracked = policy->return_to_kws_listening ? policy->sub_speech_state.load()
                                                            : policy->speech_state.load();
    switch (tracked) {
      case kSpeechSilent: message.what = MSG_POLICY_CMD_VOICE_START_KWS_ASLEEP; break;
      case kSpeechKwsAwake:
      case kSpeechKwsAwakeNew:
        message.what = MSG_POLICY_CMD_VOICE_START_KWS_AWAKE;
        // Both states travel with the message: param4 holds the one that chose this case, param5
        // the main one. They can differ when return_to_kws_listening is set.
        message.param4 = tracked;
        message.param5 = policy->speech_state.load();
        break;
      case kSpeechRecognition: message.what = MSG_POLICY_CMD_VOICE_INTERRUPT_WHEN_RESPONDING; break;
      default: message.what = MSG_POLICY_CMD_VOICE_START; break;
    }
  }
  // Where the detector stands in the ring the policy will take the
  // pre-speech audio from: the policy may reach the notice only after more
  // audio came in, and must still find the utterance's start.
  ConvEngine* engine = owner_ != nullptr ? owner_->owner() : nullptr;
  // The shared_ptr copy keeps the rings alive while the end position is read.
  std::shared_ptr<AudioProcessHandler> rings = engine != nullptr ? engine->audio_handler : nullptr;
  if (rings != nullptr) {
    // Has to follow the switch, since the final message code decides which ring's position is
    // taken: kws for an asleep start, asr for the others. Without rings the stamp keeps its
    // initial value.
    message.stamp = message.what == MSG_POLICY_CMD_VOICE_START_KWS_ASLEEP ? rings->kws.GetEndTs()
                                                                          : rings->asr.GetEndTs();
  }
  PostToPolicy(owner_, message);
}

void VadListenerImpl::OnVoiceEnd(int32_t end_frame, bool is_fake) {
  ConvProcessPolicy* policy = PolicyOf(owner_);
  const void* handle = HandleOf(owner_);
  RZ_LOGI(kTag, "[%p] voice end at %f s, is_fake(%s) when %s/%s", handle, end_frame * 0.01,
          BoolText(is_fake), policy ? policy->GetSpeechStateString().c_str() : "",
          policy ? policy->GetSubSpeechStateString().c_str() : "");
  // Fake ends go no further than the log.
  if (is_fake) return;
  EasyMessage message(MSG_POLICY_CMD_VOICE_END);
  // MayPost is not called here, so the policy may still be null and is tested before its state is
  // read. Outside this mode, or in any other speech state, the plain voice-end code is kept.
  if (IsKwsMode(owner_) && policy != nullptr) {
    if (policy->speech_state == kSpeechKwsAsleep) {
      message.what = MSG_POLICY_CMD_VOICE_END_KWS_ASLEEP;
    } else if (policy->speech_state == kSpeechRecognition) {
      message.what = MSG_POLICY_CMD_VOICE_END_RECOGNIZING;
    }
  }
  PostToPolicy(owner_, message);
}

// The samples are ignored and only the byte count is logged.
void VadListenerImpl::OnVoiceData(const uint8_t*, int32_t bytes) {
  RZ_LOGV(kTag, "[%p] voice data %dbytes", HandleOf(owner_), bytes);
}

void VadListenerImpl::OnVoiceDetected(int32_t frame) {
  RZ_LOGV(kTag, "[%p] voice detected at %f s", HandleOf(owner_), frame * 0.01);
}

void VadListenerImpl::OnVoiceTimeout(int32_t frame, int32_t total_frames) {
  ConvProcessPolicy* policy = PolicyOf(owner_);
  RZ_LOGI(kTag, "[%p] voice timeout at %f s, total %f s, when %s/%s", HandleOf(owner_),
          frame * 0.01, total_frames * 0.01, policy ? policy->GetSpeechStateString().c_str() : "",
          policy ? policy->GetSubSpeechStateString().c_str() : "");
  if (!MayPost(owner_, policy)) return;
  EasyMessage message(MSG_POLICY_CMD_VOICE_TIMEOUT);
  // Looks at the main speech state alone, without the mode test or the sub-state that OnVoiceStart
  // uses.
  if (policy->speech_state == kSpeechKwsAwake || policy->speech_state == kSpeechKwsAwakeNew) {
    message.what = MSG_POLICY_CMD_VOICE_TIMEOUT_KWS_AWAKE;
  }
  // Plain conversion to milliseconds, with no shift back as for a start: frame 300 gives 3000.
  message.param1 = frame * 10;
  message.param2 = total_frames * 10;
  message.param3 = 1;
  PostToPolicy(owner_, message);
}

}  // namespace redezur
