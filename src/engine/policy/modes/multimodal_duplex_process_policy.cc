// The RTC chain's policy: construction, dispatch, the host's speech calls
// and the two gates.
#include "engine/policy/modes/multimodal_duplex_process_policy.h"

#include <cstdlib>
#include <string>
#include <string_view>

#include "engine/conversation/conv_engine.h"
#include "engine/conversation/conv_engine_codes.h"
#include "engine/policy/framework/policy_operations.h"
#include "engine/policy/framework/policy_util.h"
#include "redezur/log.h"
#include "runtime/log/log_macros.h"

namespace redezur {

// Operation names are compared by length first: a frame asks several per hop.
using namespace std::string_view_literals;

namespace {

// Turns host commands into calls on the interaction protocol and the audio path, and decides from
// the session state, dialog state and engine flags which calls and audio steps may go ahead. A
// message enters through HandleMessage and a code filter; pushed audio goes on to UpdateAudio or
// UpdateRef, speech calls to the engine's protocol. CheckApiCall answers with a result code where
// 0 permits the call, CheckOperation with a bool. Speech calls and gates meet in vad_started: in
// push-to-talk a successful SendHumanSpeech sets it, which opens kSendDataToOrv until
// StopHumanSpeech clears it.
constexpr const char* kTag = "MultiModalDuplexPolicy";

// The codes this policy runs; detector, uplink-frame and cancel codes are
// not among them.
bool AcceptsMultiModalCode(int32_t code) {
  // A code absent from this list yields false, so a new command has to be listed here before the
  // filter will pass it.
  switch (code) {
    case MSG_POLICY_CMD_DESTROY:
    case MSG_POLICY_CMD_PUSH_DATA:
    case MSG_POLICY_CMD_UPDATE_AUDIO:
    case MSG_POLICY_CMD_SEND_HUMAN_SPEECH:
    case MSG_POLICY_CMD_STOP_HUMAN_SPEECH:
    case MSG_POLICY_CMD_HUMAN_REQUEST_TO_SPEAK:
    case MSG_POLICY_CMD_HUMAN_LISTENING_STARTED:
    case MSG_POLICY_CMD_HUMAN_LISTENING_ENDED: return true;
    default: return false;
  }
}

// Session states in which no audio is taken from the host.
bool AudioClosedIn(int state) {
  // The list names the closed states, so every other one counts as open, kStateSentenceBegin and
  // kStateConversationInterrupting included. A newly added state is open unless it is named here.
  return state == kStateConversationIdle || state == kStateConversationConnecting ||
         state == kStateConversationConnected || state == kStateConversationStarting ||
         state == kStateConversationStopping || state == kStateConversationStopped;
}

}  // namespace

MultiModalDuplexProcessPolicy::MultiModalDuplexProcessPolicy(ConvEngine* owner,
                                                             bool voice_interrupt)
    : ConvProcessPolicy(owner) {
  interruption_policy = kInterruptionAsk;
  enable_voice_interrupt = voice_interrupt;
  // While the dialog stays idle, CheckApiCall answers audio updates with kActionSkipped, whatever
  // the session state.
  dialog_state = kDialogIdle;
  WriteSharedLinesWithoutHandle(kTag);
  RZ_LOGD(kTag, "new %s, enable_voice_interrupt:%s", kClassName,
          policy_util::BoolText(voice_interrupt));
}

std::shared_ptr<ConvProcessPolicy> MultiModalDuplexProcessPolicy::Create(ConvEngine* engine,
                                                                         bool voice_interrupt) {
  return std::make_shared<MultiModalDuplexProcessPolicy>(engine, voice_interrupt);
}

int MultiModalDuplexProcessPolicy::ConvMode() const {
  // Without an engine the mode is -1, which is not push-to-talk. A caller that has seen
  // kModePushToTalk here therefore knows that engine is not null.
  return engine != nullptr ? engine->config.GetConvMode() : -1;
}

void MultiModalDuplexProcessPolicy::HandleMessage(EasyMessage& message) {
  DispatchMessage(message, kTag, &AcceptsMultiModalCode);
}

int MultiModalDuplexProcessPolicy::Init() {
  RZ_LOGD(kTag, "init interaction protocol");
  return InitCallbackAndProtocol(kTag, &MultiModalDuplexProcessPolicy::OnProtocolEvent,
                                 InitLine::kNone);
}

int MultiModalDuplexProcessPolicy::HandlePolicyCmdPushData(EasyMessage& message) {
  // The level is tested first so that the state string is not built for each push when verbose
  // logging is off.
  if (logsdk::Log::IsLoggable(logsdk::Log::kVerbose)) {
    RZ_LOGV(kTag, "HandlePolicyCmdPushData trigger in %s", GetSessionStateString().c_str());
  }
  // An empty push counts as success and never reaches UpdateAudio.
  if (message.size == 0) {
    RZ_LOGW(kTag, "push emtpy data!!!");
    return 0;
  }
  // The audio handler's time-out is a failure the caller must see, not 0.
  return UpdateAudio(message);
}

int MultiModalDuplexProcessPolicy::HandlePolicyCmdPushRef(EasyMessage& message) {
  if (logsdk::Log::IsLoggable(logsdk::Log::kVerbose)) {
    RZ_LOGV(kTag, "HandlePolicyCmdPushRef trigger in %s", GetSessionStateString().c_str());
  }
  if (message.size == 0) return 0;
  return UpdateRef(message);
}

int MultiModalDuplexProcessPolicy::SendHumanSpeech(EasyMessage&) {
  const int result =
      engine != nullptr ? engine->protocol.SendHumanSpeech() : kNoInteractionProtocol;
  // Only push-to-talk opens the turn locally; in other modes a successful call changes no state
  // here. A failed protocol call also leaves everything as it was.
  if (result == 0 && ConvMode() == kModePushToTalk) {
    RZ_LOGD(kTag, "SendHumanSpeech open vad and set conv_session to SentenceBegin.");
    vad_started = true;
    orv_sending = true;
    human_speech_start_us = SteadyNowUs();
    // The release store comes after the flags and the start time, so a thread whose acquire load
    // in a gate sees kStateSentenceBegin also sees those writes. The event goes out later still,
    // when the turn is already open.
    session_state.store(kStateSentenceBegin, std::memory_order_release);
    if (engine->event_callback != nullptr) {
      const ConvConfig& config = engine->config;
      // With KESTRUM only the local begin event is withheld; the flags and the session state above
      // have changed all the same.
      if (config.orv_config.GetWsProtocolVersion() == KESTRUM) {
        RZ_LOGD(kTag, "WS V3 ignore local VAD start event!");
      } else {
        ConvEvent begin(ConvEvent::kSentenceBegin, config.orv_config.GetTaskId(),
                        config.GetDialogId(), config.GetLocalTaskId());
        Trigger(&begin, "HandlePolicyCmdSendHumanSpeech", __LINE__);
      }
    }
  }
  RZ_LOGD(kTag, "SendHumanSpeech done, ret:%d.", result);
  return result;
}

int MultiModalDuplexProcessPolicy::StopHumanSpeech(EasyMessage&) {
  const int result =
      engine != nullptr ? engine->protocol.StopHumanSpeech() : kNoInteractionProtocol;
  if (result == 0 && ConvMode() == kModePushToTalk) {
    // Clearing vad_started makes CheckOperation refuse kSendDataToOrv again. The session state is
    // not touched here.
    vad_started = false;
    orv_sending = false;
  }
  RZ_LOGD(kTag, "StopHumanSpeech done, ret:%d.", result);
  return result;
}

int MultiModalDuplexProcessPolicy::GetResponseFromUser(EasyMessage& message) {
  if (message.obj == nullptr) return kNullPointer;
  // The message hands over a NUL-terminated buffer from malloc. Its text is copied before the
  // free, and the pointer is cleared so that the message no longer refers to released memory. This
  // happens even without an engine, when the text is dropped and 0 returned.
  std::string text(static_cast<const char*>(message.obj));
  std::free(message.obj);
  message.obj = nullptr;
  if (engine == nullptr) return 0;
  return engine->protocol.UpdateResponseData(text);
}

int MultiModalDuplexProcessPolicy::CheckApiCall(const std::string& operation) {
  // Both states are read once, so the checks written against s and d in this call judge the same
  // snapshot.
  const int s = session_state.load(std::memory_order_acquire);
  const int d = dialog_state.load();
  const int mode = ConvMode();
  int lifecycle = 0;
  // A true return means the operation is already settled, with its answer in lifecycle, and none
  // of the checks below apply.
  if (CheckLifecycleCall(operation, s, d, &lifecycle)) return lifecycle;
  // One closed condition is enough. In kStateConversationStarted with the engine running and no
  // mute, an idle dialog still gives kActionSkipped.
  const bool audio_closed =
      AudioClosedIn(s) || !initialized || !audio_engine_started || voice_mute || d == kDialogIdle;
  if (operation == policy_operation::kUpdateAudioData) return audio_closed ? kActionSkipped : 0;
  if (operation == policy_operation::kUpdateRefData) {
    if (audio_closed) return kActionSkipped;
    // Reference audio needs more than open audio: it is also skipped in push-to-talk and when
    // external AEC is enabled.
    if (mode == kModePushToTalk || (engine != nullptr && engine->config.IsExternalAecEnabled())) {
      return kActionSkipped;
    }
    return 0;
  }
  if (operation == "UpdateResponseData"sv || operation == "GetResponse"sv) return 0;
  if (operation == "SetAction"sv) {
    RZ_LOGD(kTag, "set action with session_state %s:%s, stopping flag:%s",
            GetSessionStateString(s).c_str(), GetDialogStateString(d).c_str(),
            policy_util::BoolText(stopping));
    if (s == kStateConversationStopping || s == kStateConversationStopped || stopping) {
      RZ_LOGW(kTag, "skip this action!");
      return kActionSkipped;
    }
    return 0;
  }
  if (operation == "VoiceMute"sv) return vad_started ? 0 : kActionSkipped;
  if (operation == "StartHumanSpeech"sv) {
    // The wrong mode gives kInvalidState, while a turn already active gives kAlreadyInvoked, so
    // the caller can tell the two apart.
    if (mode != kModePushToTalk) return kInvalidState;
    if (p2t_speech_active) {
      RZ_LOGW(kTag, "p2t has started.");
      return kAlreadyInvoked;
    }
    return 0;
  }
  if (operation == "StopHumanSpeech"sv) {
    if (mode != kModePushToTalk) {
      RZ_LOGD(kTag, "current conversation mode is %s, return kInvalidState.",
              engine != nullptr ? engine->config.GetConvModeName(-1) : "");
      return kInvalidState;
    }
    // Stopping needs push-to-talk, an active turn and a listening dialog together. An active turn
    // while the dialog is kDialogResponding still ends in kInvalidState.
    if (!p2t_speech_active) {
      RZ_LOGW(kTag, "p2t has stopped in StopHumanSpeech.");
      return kInvalidState;
    }
    if (d == kDialogListening) return 0;
    RZ_LOGD(kTag, "current dialog state is %s, return kInvalidState.",
            GetDialogStateString(d).c_str());
    return kInvalidState;
  }
  if (operation == "CancelHumanSpeech"sv) {
    if (mode == kModePushToTalk) return 0;
    RZ_LOGD(kTag, "current conversation mode is %s, return kInvalidState.",
            engine != nullptr ? engine->config.GetConvModeName(-1) : "");
    return kInvalidState;
  }
  if (operation == "PlayerStarted"sv) {
    if (d != kDialogListening) return 0;
    RZ_LOGW(kTag, "current dialog state is LISTENING, skip this PlayerStarted.");
    return kInvalidState;
  }
  if (operation == "PlayerStopped"sv) return d == kDialogListening ? kInvalidState : 0;
  if (operation == "EnableMonologue"sv) {
    if (!monologue) return 0;
    RZ_LOGW(kTag, "current monologue is enabled, skip ...");
    return kInvalidState;
  }
  if (operation == "DisableMonologue"sv) {
    if (monologue) return 0;
    RZ_LOGW(kTag, "current monologue is disabled, skip ...");
    return kInvalidState;
  }
  // An operation not named above is permitted, the opposite of CheckOperation's default.
  return 0;
}

bool MultiModalDuplexProcessPolicy::CheckOperation(const std::string& operation) {
  const int s = session_state.load(std::memory_order_acquire);
  const int d = dialog_state.load();
  if (operation == policy_operation::kSendDataToOutside) return true;
  if (operation == policy_operation::kSendDataToOrv) {
    if (vad_started) return true;
    if (logsdk::Log::IsLoggable(logsdk::Log::kVerbose)) {
      RZ_LOGV(kTag, "reject to push audio data to ASR, with %s and %s",
              GetDialogStateString(d).c_str(), GetSessionStateString(s).c_str());
    }
    return false;
  }
  if (operation == policy_operation::kSendDataToVad) {
    const bool listening_open = s == kStateConversationStarted ||
                                s == kStateConversationInterrupting ||
                                s == kStateDataOutputCompleted;
    // While responding, voice interruption alone decides and the session state is ignored. While
    // listening, the session must be in one of the three open states, or the connection must have
    // failed with connection_state at 1. For example, listening in kStateSentenceBegin is refused
    // unless that last case holds.
    if ((d == kDialogResponding && enable_voice_interrupt) ||
        (d == kDialogListening && listening_open) ||
        (d == kDialogListening && connection_failed && connection_state == 1)) {
      return true;
    }
    if (logsdk::Log::IsLoggable(logsdk::Log::kVerbose)) {
      RZ_LOGV(kTag, "reject to push audio data to VAD, with %s and %s, voice_interrupt %s",
              GetDialogStateString(d).c_str(), GetSessionStateString(s).c_str(),
              policy_util::BoolText(enable_voice_interrupt));
    }
    return false;
  }
  if (operation == "StartVadEngine"sv || operation == "StopVadEngine"sv) return vad_created;
  if (operation == "StartAecEngine"sv || operation == "StopAecEngine"sv) return aec_created;
  // At most one of these three routes is open for a given pair of flags: VAD without AEC opens
  // only kUpdateDataOnlyVad, both open only kUpdateDataAecVad, and neither opens none.
  if (operation == policy_operation::kUpdateDataOnlyVad) return vad_created && !aec_created;
  if (operation == policy_operation::kUpdateDataOnlyAec) return aec_created && !vad_created;
  if (operation == policy_operation::kUpdateDataAecVad) return vad_created && aec_created;
  if (operation == "TriggerVadStart"sv) {
    // Any one condition suffices. With the dialog responding, the session in
    // kStateConversationStarted and voice interruption off, all three fail and the start is
    // rejected.
    if (s == kStateConversationInterrupting || d == kDialogListening || enable_voice_interrupt) {
      return true;
    }
    RZ_LOGD(kTag, "reject voice interrupt!!");
    return false;
  }
  // Unknown operations are refused, so a new audio step needs its own branch above before it can
  // run.
  return false;
}

}  // namespace redezur
