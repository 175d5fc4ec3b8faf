/*
 * Lets the host decide where each utterance begins and ends: its start, stop and cancel commands
 * become protocol requests, and flags such as vad_started and orv_sending follow from them. Dialog
 * states reported by the service arrive through ChangeDialogState, which stores them, holds
 * Listening back or, during a barge-in, starts the waiting turn at once. When a turn is cancelled
 * or yields no recognised text, an Idle event is made locally. CheckApiCall judges host operations
 * against the same dialog_state and p2t_speech_active, so the commands and the state handling must
 * keep both up to date.
 */
#include "engine/policy/modes/push_to_talk_policy.h"

#include <json/json.h>

#include <memory>
#include <string_view>

#include "engine/audio/audio_process_handler.h"
#include "engine/conversation/conv_engine.h"
#include "engine/policy/framework/policy_util.h"
#include "runtime/json/json_helpers.h"
#include "runtime/log/log_macros.h"

namespace redezur {

// Operation names are compared by length first: a frame asks several per hop.
using namespace std::string_view_literals;

const WsPolicyTraits Push2TalkProcessPolicy::kWsRow =
    WsPolicyTraits("Push2TalkPolicy").LogRefFileOpened().InitLineInteractionProtocol();

// Listening is held back by ChangeDialogState here, not by the row.
const TurnPolicyRow Push2TalkProcessPolicy::kRow =
    TurnPolicyRow(&kWsRow, kClassName).StopLineNamesEvent();

// Names ConvProcessPolicy directly, so any voice-start handling that TurnPolicy adds is bypassed.
int Push2TalkProcessPolicy::HandlePolicyCmdOnVoiceStart(EasyMessage& message) {
  return ConvProcessPolicy::HandlePolicyCmdOnVoiceStart(message);
}

int Push2TalkProcessPolicy::SendHumanSpeech(EasyMessage&) {
  const char* name = tag();
  // The start time is set before the request: the service's SpeechStarted,
  // which clears it, may be handled before the request call returns.
  int64_t start = SteadyNowUs();
  const int64_t previous = human_speech_start_us.exchange(start);
  const int result =
      engine != nullptr ? engine->protocol.SendHumanSpeech() : kNoInteractionProtocol;
  // Puts the old time back only if ours is still there: with previous 0 and start 5000, a failure
  // restores 0, but a value written by another thread meanwhile is left alone.
  if (result != 0) human_speech_start_us.compare_exchange_strong(start, previous);
  if (result == 0) {
    vad_started = true;
    orv_sending = true;
    const ConvConfig& config = engine->config;
    // With server VAD start enabled, the session state moves here and no local event is made. The
    // other branch does not write session_state itself but triggers kSentenceBegin, except on
    // KESTRUM.
    if (config.orv_config.GetEnableServerVadStart()) {
      session_state = kStateSentenceBegin;
      RZ_LOGD(name, "[%p] SendHumanSpeech open orv_sending and set conv_session to SentenceBegin.",
              handle);
    } else {
      RZ_LOGD(name, "[%p] SendHumanSpeech open VAD and set conv_session to SentenceBegin.", handle);
      if (engine->event_callback != nullptr) {
        if (config.orv_config.GetWsProtocolVersion() == KESTRUM) {
          RZ_LOGD(name, "WS V3 ignore local VAD start event!");
        } else {
          ConvEvent begin(ConvEvent::kSentenceBegin, config.orv_config.GetTaskId(),
                          config.GetSessionId(), config.GetLocalTaskId());
          Trigger(&begin, "HandlePolicyCmdSendHumanSpeech", __LINE__);
        }
      }
    }
  }
  p2t_speech_active = true;
  RZ_LOGD(name, "[%p] SendHumanSpeech done, ret:%d.", handle, result);
  return result;
}

int Push2TalkProcessPolicy::StopHumanSpeech(EasyMessage&) {
  const char* name = tag();
  std::shared_ptr<AudioProcessHandler> handler =
      engine != nullptr ? engine->audio_handler : nullptr;
  // Held audio goes out before the stop request, so the end of the utterance is not left behind
  // it.
  if (handler != nullptr) handler->SendHeldAudio();
  const int result =
      engine != nullptr ? engine->protocol.StopHumanSpeech() : kNoInteractionProtocol;
  if (result == 0) {
    vad_started = false;
    orv_sending = false;
    // An empty final recognition was already seen while Listening, so the turn is closed with a
    // local Idle instead of waiting for an answer.
    if (speech_content_finished && dialog_state == kDialogListening) {
      RZ_LOGI(name, "[%p] Mute in P2T mode and return to the IDLE state", handle);
      DeliverSimulatedIdle("HandlePolicyCmdStopHumanSpeech");
    }
  }
  p2t_speech_active = false;
  RZ_LOGD(name, "[%p] StopHumanSpeech done, ret:%d.", handle, result);
  return result;
}

int Push2TalkProcessPolicy::CancelHumanSpeech(EasyMessage&) {
  const char* name = tag();
  const int result =
      engine != nullptr ? engine->protocol.CancelHumanSpeech() : kNoInteractionProtocol;
  // The reset is limited to a turn in Listening: during a barge-in the rings already hold the next
  // turn and must not be emptied. The branch does not depend on the result of the request.
  if (engine != nullptr && dialog_state == kDialogListening &&
      session_state != kStateConversationInterrupting) {
    ConvEvent idle = MakeSimulatedIdleEvent();
    vad_started = false;
    orv_sending = false;
    p2t_speech_active = false;
    // Audio that arrived meanwhile is dropped too.
    RZ_LOGI(name, "[%p] Reset all ringbuf of audio.", handle);
    ResetAllRings();
    engine->encoder.AudioEncoderSoftRestart();
    Trigger(&idle, "HandlePolicyCmdCancelHumanSpeech", __LINE__);
  }
  // Repeated for the paths that skip the branch above, so a later StartHumanSpeech is not answered
  // with kAlreadyInvoked.
  p2t_speech_active = false;
  RZ_LOGD(name, "[%p] CancelHumanSpeech done, ret:%d.", handle, result);
  return result;
}

int Push2TalkProcessPolicy::SendHumanRequestToSpeak(EasyMessage& message) {
  const bool push_to_talk = message.str == "Push2Talk";
  const int result = ConvProcessPolicy::SendHumanRequestToSpeak(message);
  std::shared_ptr<AudioProcessHandler> handler =
      engine != nullptr ? engine->audio_handler : nullptr;
  if (result != 0 || !push_to_talk || handler == nullptr) return result;
  // Taken after the request has returned, so the lock is not held during it; the state test and
  // the flag changes form one step for other holders of event_mutex.
  std::lock_guard<std::mutex> lock(event_mutex);
  if (dialog_state == kDialogListening) {
    // The service's Listening came while the request was on its way and
    // opened the turn already (the service, listening, only accepts the
    // request): the uplink stays open and what the turn holds goes out.
    vad_started = true;
    orv_sending = true;
    handler->PostSendHeld(engine->audio_looper);
    RZ_LOGD(tag(), "[%p] p2t barge-in: the turn opened during the request.", handle);
    return result;
  }
  // The user talks from the moment the host starts the turn: what follows
  // goes to the uplink ring (held, the uplink still closed) and is sent
  // once the service's Listening opens the turn. The previous turn's
  // leftovers go first, so that the new one begins on its own.
  handler->orv.Reset();
  handler->orv_encoded.Reset();
  engine->encoder.AudioEncoderSoftRestart();
  orv_sending = false;
  vad_started = true;
  RZ_LOGD(tag(), "[%p] p2t barge-in: buffering the new turn until Listening.", handle);
  return result;
}

// The flags are cleared before Trigger, so whatever handles the Idle event already finds the
// uplink closed.
void Push2TalkProcessPolicy::DeliverSimulatedIdle(const char* caller) {
  ConvEvent idle = MakeSimulatedIdleEvent();
  vad_started = false;
  orv_sending = false;
  Trigger(&idle, caller, __LINE__);
}

bool Push2TalkProcessPolicy::ReadsTextAfterDelivery(const ConvEvent& event) const {
  return event.GetMsgType() == ConvEvent::kSpeechContent ||
         TurnPolicy::ReadsTextAfterDelivery(event);
}

// Acts on a SpeechContent event only while Listening. A payload with finished true and an empty
// text closes the turn; finished false, or finished true with text "hi", returns early and leaves
// the turn as it is.
void Push2TalkProcessPolicy::UpdateSpeechContentFinished(ConvEvent* event) {
  if (event == nullptr || event->GetMsgType() != ConvEvent::kSpeechContent ||
      dialog_state != kDialogListening) {
    return;
  }
  Json::Value own;
  const Json::Value* root = ReadResponse(*event, &own);
  if (root == nullptr) return;
  const Json::Value* payload = config_json::FindObject(*root, "payload");
  if (payload == nullptr) return;
  bool finished = false;
  if (!config_json::GetBool(*payload, "finished", &finished) || !finished) return;
  std::string recognised;
  config_json::GetString(*payload, "text", &recognised);
  if (!recognised.empty()) return;
  speech_content_finished = true;
  RZ_LOGI(tag(), "[%p] Mute in P2T mode and return to the IDLE state", handle);
  DeliverSimulatedIdle("UpdateSpeechContentFinished");
}

// Outside a barge-in, Listening is not stored in dialog_state here but passed to
// HoldBackListening; other new states are stored. During a barge-in the change is stored and
// SendHumanSpeech runs from here, because the host asked for the turn before the service was
// ready.
void Push2TalkProcessPolicy::ChangeDialogState(ConvEvent* event) {
  if (event == nullptr || event->GetMsgType() != ConvEvent::kDialogStateChanged) return;
  const char* name = tag();
  const int next = event->GetDialogStateChanged();
  if (next != dialog_state) {
    BeginDialogStateChange(next);
    const bool interrupting = session_state == kStateConversationInterrupting;
    if (next != kDialogListening || interrupting) {
      dialog_state = next;
      if (interrupting) {
        EasyMessage message(MSG_POLICY_CMD_SEND_HUMAN_SPEECH);
        SendHumanSpeech(message);
        should_send_human_speech = false;
        orv_sending = true;
      }
    } else {
      HoldBackListening(event);
    }
    RZ_LOGD(name, "[%p] current dialog state is %s", handle, GetDialogStateString().c_str());
  }
  // Taken even when the state itself has not changed, since CheckApiCall uses it to refuse
  // Interrupt.
  interruption_policy = event->GetInterruptionPolicy();
}

void Push2TalkProcessPolicy::ProcessDialogStateChanged(int new_state) {
  // vad_started and p2t_speech_active are left alone on this path: falling through to Thinking
  // would clear both and end the turn that SendHumanRequestToSpeak began to buffer.
  if ((new_state == kDialogThinking || new_state == kDialogResponding) &&
      session_state == kStateConversationInterrupting) {
    // A barge-in already buffers the next turn while the service goes on.
    orv_sending = false;
    should_send_human_speech = false;
    return;
  }
  switch (new_state) {
    case kDialogThinking:
      p2t_speech_active = false;
      vad_started = false;
      orv_sending = false;
      should_send_human_speech = false;
      return;
    case kDialogResponding:
      vad_started = false;
      orv_sending = false;
      should_send_human_speech = false;
      if (policy_util::Stopping(session_state) || stopping) {
        RZ_LOGW(tag(), "[%p] %s skip ProcessDialogStateChanged", handle,
                GetSessionStateString().c_str());
      }
      return;
    case kDialogListening: EnterListening(false); return;
    default: return;
  }
}

// Answers 0 when the operation may go ahead and another code when it is refused, skipped or
// already settled; names not handled here go on to TurnPolicy.
int Push2TalkProcessPolicy::CheckApiCall(const std::string& operation) {
  const char* name = tag();
  // One snapshot, so a state change from another thread cannot make the tests below disagree.
  const int d = dialog_state.load();
  if (operation == "Interrupt"sv) {
    if (connection_state == 0) return connection_failed ? kInterruptAccepted : kInvalidState;
    if (d == kDialogResponding || d == kDialogThinking) {
      return interruption_policy == kInterruptionDeny ? kInterruptDenied : 0;
    }
    return kInvalidState;
  }
  if (operation == "UpdateRefData"sv) return kActionSkipped;
  if (operation == "StartHumanSpeech"sv) {
    if (!p2t_speech_active) return 0;
    RZ_LOGW(name, "[%p] p2t has started.", handle);
    return kAlreadyInvoked;
  }
  if (operation == "StopHumanSpeech"sv || operation == "CancelHumanSpeech"sv) {
    const bool stop = operation == "StopHumanSpeech"sv;
    if (!p2t_speech_active) {
      RZ_LOGW(name, "[%p] p2t has stopped in %s.", handle, operation.c_str());
      return kInvalidState;
    }
    // Stop needs Listening, while cancel also works in Idle: with speech active and state Idle,
    // CancelHumanSpeech gets 0 and StopHumanSpeech gets kInvalidState.
    if (d == kDialogListening || (!stop && d == kDialogIdle)) return 0;
    RZ_LOGD(name, "[%p] current dialog state is %s, return kInvalidState.", handle,
            GetDialogStateString(d).c_str());
    return kInvalidState;
  }
  if (operation == "PlayerStopped"sv) return d == kDialogListening ? kInvalidState : 0;
  if (operation == "EnableMonologue"sv || operation == "DisableMonologue"sv) {
    RZ_LOGE(name, "[%p] PushToTalk does not support monologue mode.", handle);
    return kInvalidConvMode;
  }
  return TurnPolicy::CheckApiCall(operation);
}

}  // namespace redezur
