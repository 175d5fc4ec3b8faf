// ConvEngine: the public calls besides the lifecycle.
#include <json/json.h>

#include <cstdlib>
#include <cstring>

#include "dialog/session/dialog_codes.h"
#include "dialog/session/orv_protocol_mode.h"
#include "engine/audio/audio_engine.h"
#include "engine/audio/audio_process_handler.h"
#include "engine/conversation/conv_engine.h"
#include "engine/conversation/conv_engine_codes.h"
#include "engine/policy/framework/conv_process_policy.h"
#include "engine/policy/framework/policy_operations.h"
#include "redezur/conv_event.h"
#include "redezur/conv_types.h"
#include "runtime/json/json_helpers.h"
#include "runtime/log/log_macros.h"
#include "runtime/util/text_utils.h"
#include "runtime/util/time_utils.h"

namespace redezur {

namespace {

constexpr const char* kTag = "ConvEngine";
// Limit for logging a response text at info level: 1024 bytes still are, 1025 go to the debug
// level.
constexpr size_t kLongTextBytes = 1024;

// A malloc'd copy of the text with its terminating zero; null on failure.
char* CopyText(const char* text, size_t length) {
  // Uses malloc because the copy travels in message.obj, which PostAndWait and the other callers
  // here release with std::free; new[] would not match that.
  char* copy = static_cast<char*>(std::malloc(length + 1));
  if (copy == nullptr) return nullptr;
  std::memcpy(copy, text, length);
  copy[length] = '\0';
  return copy;
}

bool ParsesAsJson(const char* text, size_t length, Json::Value* root) {
  return config_json::ParseText(text, length, root) == config_json::kJsonParsed;
}

// What goes into log lines of the host's texts: credentials masked.
std::string Masked(const char* text) {
  // Null is read as an empty text, so callers can log the host's pointer before they have checked
  // it.
  return config_json::MaskCredentialsInText(text != nullptr ? text : "");
}

}  // namespace

bool ConvEngine::RefuseEnded(const ConvProcessPolicy& current, const char* call, bool per_frame) {
  if (!current.ConnectionEnded()) return false;
  // exchange returns the earlier value: the first audio call after the end finds false and warns,
  // later ones find true and stay quiet. Calls that are not made per frame don't touch the flag.
  // The refusal itself is the same either way.
  if (!per_frame || !ended_audio_logged.exchange(true)) {
    RZ_LOGW(kTag, "[%p] refuse %s: the connection has ended, Disconnect() to end the conversation.",
            handle, call);
  }
  return true;
}

// Reads the old state before marking the new one, so that CarryOutInterrupt can undo the mark if
// the request fails. With any gate answer but 0 the session state is left alone.
ConvEngine::InterruptDecision ConvEngine::DecideInterruptLocked(ConvProcessPolicy* current) {
  RZ_LOGI(kTag, "[%p] Send HumanRequestToSpeak with state(%s) and dialog(%s) -->>", handle,
          current->GetSessionStateString().c_str(), current->GetDialogStateString().c_str());
  InterruptDecision decision;
  decision.gate = current->CheckApiCall("Interrupt");
  decision.state_before = current->session_state.load();
  if (decision.gate == 0) current->session_state = kStateConversationInterrupting;
  return decision;
}

int ConvEngine::Interrupt(const std::string& action) {
  std::lock_guard<std::mutex> api_lock(api_mutex);
  if (policy == nullptr) {
    RZ_LOGE(kTag, "[%p] Conversation has uninitialized.", handle);
    return kNotInitialized;
  }
  if (RefuseEnded(*policy, "Interrupt")) return kNotInitialized;
  // The lock covers the decision and is gone before CarryOutInterrupt, which can wait up to
  // kActionWaitMs. Holding it longer would keep the protocol's thread from handling dialog changes
  // for all that time.
  InterruptDecision decision;
  {
    std::lock_guard<std::mutex> lock(policy->event_mutex);
    decision = DecideInterruptLocked(policy.get());
  }
  return CarryOutInterrupt(action, decision);
}

// Entry for SetAction, which decides under event_mutex and has to release it before calling here.
// Interrupt takes api_mutex first and event_mutex second, so taking them the other way round could
// deadlock.
int ConvEngine::InterruptDecided(const std::string& action, const InterruptDecision& decision) {
  std::lock_guard<std::mutex> api_lock(api_mutex);
  if (policy == nullptr) {
    RZ_LOGE(kTag, "[%p] Conversation has uninitialized.", handle);
    return kNotInitialized;
  }
  return CarryOutInterrupt(action, decision);
}

// Sends a message just for gate 0. A denial raises an event and returns its code, an acceptance is
// already the whole result and becomes 0, and other codes go back to the host unchanged.
int ConvEngine::CarryOutInterrupt(const std::string& action, const InterruptDecision& decision) {
  const int gate = decision.gate;
  if (gate == kInterruptDenied) {
    TriggerEvent(ConvEvent(ConvEvent::kRequestDenied), "Interrupt", __LINE__);
    RZ_LOGW(kTag, "[%p] Interrupt denied with state:%s", handle,
            policy->GetSessionStateString().c_str());
    return kInterruptDenied;
  }
  if (gate == kInterruptAccepted) {
    RZ_LOGD(kTag, "[%p] Accept interrupt request.", handle);
    return 0;
  }
  if (gate != 0) {
    RZ_LOGW(kTag, "[%p] Interrupt failed with ret:%d, state:%s, connection:%d", handle, gate,
            policy->GetSessionStateString().c_str(), policy->connection_state.load());
    return gate;
  }
  EasyMessage message(MSG_CONV_CMD_HUMAN_REQUEST_TO_SPEAK);
  message.str = action;
  const int answer = PostAndWait(message, kActionWaitMs);
  // The handler can accept or deny as the gate can, and both are reported in the same way as
  // above. The default branch alone restores state_before; after a timeout the request may still
  // be handled, so the interrupting mark stays.
  switch (answer) {
    case kInterruptAccepted: RZ_LOGD(kTag, "[%p] Interrupt accepted.", handle); return 0;
    case kInterruptDenied:
      RZ_LOGD(kTag, "[%p] Interrupt denied!", handle);
      TriggerEvent(ConvEvent(ConvEvent::kRequestDenied), "Interrupt", __LINE__);
      return kInterruptDenied;
    case kWaitTimeout:
      RZ_LOGE(kTag, "[%p] wait MSG_CONV_CMD_HUMAN_REQUEST_TO_SPEAK timeout(%d).", handle,
              kActionWaitMs / 1000);
      return kWaitTimeout;
    case kSuccess: RZ_LOGI(kTag, "[%p] Interrupt done", handle); return kSuccess;
    default:
      policy->session_state = decision.state_before;
      RZ_LOGE(kTag, "[%p] handle MSG_CONV_CMD_HUMAN_REQUEST_TO_SPEAK error %d", handle, answer);
      return answer;
  }
}

// Takes no api_mutex, so a frame of audio is not held up behind a Connect or Interrupt that is
// waiting for its answer. It works on its own reference to the policy instead. The checks run from
// size to ended connection to gate, and the data is copied into the ring before the call returns.
int ConvEngine::UpdateAudioData(const unsigned char* data, unsigned long length,
                                unsigned long timestamp_ms) {
  std::shared_ptr<ConvProcessPolicy> current = policy;
  if (current == nullptr) {
    RZ_LOGE(kTag, "[%p] Conversation has uninitialized.", handle);
    return kNotInitialized;
  }
  // Every call; the macro checks the level before the texts are made.
  RZ_LOGV(kTag, "[%p] UpdateAudioData %dbytes with state(%s) and dialog(%s) -->>", handle,
          static_cast<int>(length), current->GetSessionStateString().c_str(),
          current->GetDialogStateString().c_str());
  // Comes before the checks of the state, so a block that is too large gets kInvalidParameters
  // even while audio is being skipped.
  const int oversized = RefuseOversizedAudio(audio_handler->mic_transfer, length);
  if (oversized != 0) return oversized;
  if (RefuseEnded(*current, "UpdateAudioData", true)) return kNotInitialized;
  const int gate = current->CheckApiCall(policy_operation::kUpdateAudioData);
  // Skipped audio is dropped and reported as 0: the host can keep sending frames without treating
  // this as an error.
  if (gate == kActionSkipped) {
    RZ_LOGV(kTag,
            "[%p] Skip UpdateAudioData, audio engine init flag:%s, start flag:%s, mute flag:%s",
            handle, BoolText(current->initialized), BoolText(current->audio_engine_started),
            BoolText(current->voice_mute));
    return 0;
  }
  if (gate != 0) return gate;
  // A timestamp of 0 means that the host gave none, and the current time is used in its place.
  const uint64_t ts = timestamp_ms != 0 ? timestamp_ms : static_cast<uint64_t>(GetTimeMs());
  const int taken = QueueHostAudio(audio_handler->mic_transfer, data, length, ts,
                                   MSG_CONV_CMD_UPDATE_AUDIO_DATA, &pending_audio_posts);
  if (taken != 0) return taken;
  // Recorded and counted after the ring has taken the block. If 3200 bytes are refused as
  // kAudioQueueFull and then sent again with success, they appear once in the file and add 3200,
  // not 6400, to the round.
  if (current->ori_mic_file.IsOpen()) current->ori_mic_file.Write(data, static_cast<int>(length));
  current->mic_round_bytes += length;
  return 0;
}

int ConvEngine::RefuseOversizedAudio(BlockRingBuffer& ring, unsigned long length) {
  // Whatever the state: such a call could never be taken and must be split.
  if (length <= static_cast<unsigned long>(ring.GetLimit())) return 0;
  RZ_LOGW(kTag, "[%p] refuse %lubytes of host audio: more than the %dbytes its queue holds.",
          handle, length, ring.GetLimit());
  return kInvalidParameters;
}

int ConvEngine::QueueHostAudio(BlockRingBuffer& ring, const unsigned char* data,
                               unsigned long length, uint64_t ts, int32_t code,
                               std::atomic<int>* pending) {
  // Repeated here although both callers have checked, because the cast to int below depends on it.
  const int oversized = RefuseOversizedAudio(ring, length);
  if (oversized != 0) return oversized;
  if (ring.WriteIfRoom(data, static_cast<int>(length), ts) == 0) {
    // Warns once for each stretch of being full: the flag stays set while blocks are refused and
    // is cleared by the next block that fits.
    if (!audio_queue_full_logged.exchange(true)) {
      RZ_LOGW(kTag, "[%p] queue of host audio full (%d of %dbytes), refuse %lubytes.", handle,
              ring.GetFilledSize(), ring.GetLimit(), length);
    }
    return kAudioQueueFull;
  }
  audio_queue_full_logged = false;
  // One queued message reads all the ring holds when it runs, so more than
  // a few queued behind it would only grow the queue: the audio written
  // now is read by a message that has not yet started.
  if (pending->fetch_add(1) >= kMaxPendingAudioPosts) {
    pending->fetch_sub(1);
    return 0;
  }
  EasyMessage message(code);
  message.size = static_cast<int32_t>(length);
  // A failed post gives its place back, as no handler will lower the count for it. The message
  // carries no allocated data, so there is nothing to free.
  if (!Post(message)) pending->fetch_sub(1);
  return 0;
}

// Follows the path of UpdateAudioData with a ring and a pending count of its own, so a burst of
// microphone audio cannot use up the places for reference audio.
int ConvEngine::UpdateRefData(const unsigned char* data, unsigned long length,
                              unsigned long timestamp_ms) {
  std::shared_ptr<ConvProcessPolicy> current = policy;
  if (current == nullptr) {
    RZ_LOGE(kTag, "[%p] Conversation has uninitialized.", handle);
    return kNotInitialized;
  }
  // Every call; the macro checks the level before the texts are made.
  RZ_LOGV(kTag, "[%p] UpdateRefData %dbytes with state(%s) and dialog(%s) -->>", handle,
          static_cast<int>(length), current->GetSessionStateString().c_str(),
          current->GetDialogStateString().c_str());
  const int oversized = RefuseOversizedAudio(audio_handler->ref_transfer, length);
  if (oversized != 0) return oversized;
  if (RefuseEnded(*current, "UpdateRefData", true)) return kNotInitialized;
  const int gate = current->CheckApiCall(policy_operation::kUpdateRefData);
  if (gate == kActionSkipped) {
    RZ_LOGV(kTag,
            "[%p] Skip UpdateRefData, %s audio engine init flag:%s, start flag:%s, external aec "
            "flag:%s",
            handle, config.GetConvModeName(-1), BoolText(current->initialized),
            BoolText(current->audio_engine_started), BoolText(config.IsExternalAecEnabled()));
    return 0;
  }
  if (gate != 0) return gate;
  const uint64_t ts = timestamp_ms != 0 ? timestamp_ms : static_cast<uint64_t>(GetTimeMs());
  const int taken = QueueHostAudio(audio_handler->ref_transfer, data, length, ts,
                                   MSG_CONV_CMD_UPDATE_REF_DATA, &pending_ref_posts);
  // As with the microphone, a refused block must reach neither the file nor the round's byte
  // count, since the host may send it again.
  if (taken != 0) return taken;
  if (current->ori_ref_file.IsOpen()) current->ori_ref_file.Write(data, static_cast<int>(length));
  current->ref_round_bytes += length;
  return 0;
}

int ConvEngine::UpdateResponseData(const char* text) {
  // Held through the wait below, so Interrupt, GetResponse and the lifecycle calls queue behind
  // this one until it is answered or times out.
  std::lock_guard<std::mutex> api_lock(api_mutex);
  if (policy == nullptr) {
    RZ_LOGE(kTag, "[%p] Conversation has uninitialized.", handle);
    return kNotInitialized;
  }
  if (RefuseEnded(*policy, "UpdateResponseData")) return kNotInitialized;
  // A null text counts as length 0 here and is refused at the JSON test, after the gate; a call
  // made in the wrong state therefore gets the gate's code first.
  const size_t length = text != nullptr ? std::strlen(text) : 0;
  if (length <= kLongTextBytes) {
    RZ_LOGI(kTag,
            "[%p] Send RequestToRespond with state(%s) and dialog(%s), input (%zubytes)%s -->>",
            handle, policy->GetSessionStateString().c_str(), policy->GetDialogStateString().c_str(),
            length, Masked(text).c_str());
  } else {
    RZ_LOGD(kTag,
            "[%p] Send RequestToRespond with state(%s) and dialog(%s), input (%zubytes)%s -->>",
            handle, policy->GetSessionStateString().c_str(), policy->GetDialogStateString().c_str(),
            length, Masked(text).c_str());
  }
  const int gate = policy->CheckApiCall("UpdateResponseData");
  if (gate != 0) return gate;
  Json::Value root;
  // Parsing serves as a check alone: root is not used afterwards, and the handler receives the
  // host's text as it was written.
  if (text == nullptr || !ParsesAsJson(text, length, &root)) {
    RZ_LOGE(kTag, "[%p] wrong json format", handle);
    return kInvalidParameters;
  }
  // The host's buffer may be gone once this call returns, and after a timeout the message can
  // still be in the queue, so it needs memory of its own.
  char* copy = CopyText(text, length);
  if (copy == nullptr) return kNullPointer;
  EasyMessage message(MSG_CONV_CMD_REQUEST_TO_RESPOND);
  message.obj = copy;
  // Counts the terminating zero as well: the text {} has length 2 and is sent with size 3.
  message.size = static_cast<int32_t>(length + 1);
  // No free is needed on the error paths below: PostAndWait releases the copy itself when it
  // cannot post, and a posted one belongs to the handler.
  const int answer = PostAndWait(message, kActionWaitMs);
  if (answer == kWaitTimeout) {
    RZ_LOGW(kTag, "[%p] wait MSG_CONV_CMD_REQUEST_TO_RESPOND timeout(%d).", handle,
            kActionWaitMs / 1000);
    return kWaitTimeout;
  }
  if (answer != 0) {
    RZ_LOGW(kTag, "[%p] handle MSG_CONV_CMD_REQUEST_TO_RESPOND error %d", handle, answer);
    return answer;
  }
  return 0;
}

// Passes the text on without waiting. A result of 0 therefore tells the host that the gate let the
// call through, and nothing about how the request was handled.
int ConvEngine::GetResponse(const char* text) {
  std::lock_guard<std::mutex> api_lock(api_mutex);
  if (policy == nullptr) {
    RZ_LOGE(kTag, "[%p] Conversation has uninitialized.", handle);
    return kNotInitialized;
  }
  if (RefuseEnded(*policy, "GetResponse")) return kNotInitialized;
  RZ_LOGI(kTag, "[%p] Get Response(%s) from user with state(%s) and dialog(%s) -->>", handle,
          Masked(text).c_str(), policy->GetSessionStateString().c_str(),
          policy->GetDialogStateString().c_str());
  const int gate = policy->CheckApiCall("GetResponse");
  if (gate != 0) return gate;
  const size_t length = text != nullptr ? std::strlen(text) : 0;
  // A null text is sent as an empty one, with a single zero byte and size 1, so message.obj is not
  // null in either case.
  char* copy = CopyText(text != nullptr ? text : "", length);
  if (copy == nullptr) return kNullPointer;
  EasyMessage message(MSG_CONV_CMD_GET_RESPONSE_FROM_USER);
  message.obj = copy;
  message.size = static_cast<int32_t>(length + 1);
  // Post leaves the copy with its caller when it returns false, unlike PostAndWait, which frees
  // it.
  if (!Post(message)) std::free(copy);
  return 0;
}

// Waits, logs and returns the answer unchanged, kWaitTimeout included; name is used for the log
// lines alone. It takes no lock of its own, and the ticket of each message keeps concurrent
// actions from reading each other's answers.
int ConvEngine::WaitedAction(EasyMessage& message, const char* name) {
  const int answer = PostAndWait(message, kActionWaitMs);
  if (answer == kWaitTimeout) {
    RZ_LOGE(kTag, "[%p] wait %s timeout", handle, name);
  } else if (answer != 0) {
    RZ_LOGW(kTag, "[%p] handle %s error %d", handle, name, answer);
  }
  return answer;
}

// Passes the ended check and a general gate first, and many actions then ask a second gate under
// their own name. Simple state changes are stored at once, some messages are posted and forgotten,
// and the rest wait for the handler. api_mutex is not held here, apart from the time
// InterruptDecided takes it.
int ConvEngine::SetAction(ConvAction action, const unsigned char* data, unsigned long length) {
  std::shared_ptr<ConvProcessPolicy> current = policy;
  if (current == nullptr) {
    RZ_LOGE(kTag, "[%p] Conversation has uninitialized.", handle);
    return kNotInitialized;
  }
  if (RefuseEnded(*current, "SetAction")) return kNotInitialized;
  int gate = current->CheckApiCall("SetAction");
  // Skipping at the general gate counts as success, so the host gets 0 although nothing was done.
  if (gate == kActionSkipped) return 0;
  if (gate != 0) return gate;
  RZ_LOGD(kTag, "[%p] SetAction %d with %zubytes data.", handle, static_cast<int>(action),
          static_cast<size_t>(length));
  switch (action) {
    case kMicStarted:
    // The stored value is the ConvAction itself, and GetState returns it in that form.
    case kMicStopped: current->mic_state = static_cast<int32_t>(action); return 0;
    case kPlayerStarted: {
      // Asked before player_state changes, so that a refused action leaves no trace.
      gate = current->CheckApiCall("PlayerStarted");
      if (gate != 0) return gate;
      current->player_state = kPlayerStarted;
      Post(EasyMessage(MSG_CONV_CMD_HUMAN_LISTENING_STARTED));
      // Uninitialize can drop the audio engine, so the pointer is copied, tested and held for the
      // length of the call.
      std::shared_ptr<AudioEngine> audio = audio_engine;
      if (audio != nullptr) audio->AecPlayerStarted();
      return 0;
    }
    case kPlayerStopped:
      gate = current->CheckApiCall("PlayerStopped");
      if (gate != 0) return gate;
      current->player_state = kPlayerStopped;
      Post(EasyMessage(MSG_CONV_CMD_HUMAN_LISTENING_ENDED));
      return 0;
    case kAppEnterBackground:
    case kAppEnterForeground: current->app_state = static_cast<int32_t>(action); return 0;
    case kEnableVoiceInterruption:
      // Enabling needs echo cancellation, while disabling further down does not; push-to-talk
      // ignores both. The host gets 0 even where the action had no effect.
      if (config.GetConvMode() != kModePushToTalk && config.IsAecEnabled()) {
        // The wanted value is written before the pending flag, so that whoever picks up the flag
        // finds the new value. Keep the two in this order.
        current->enable_voice_interrupt_future = true;
        current->voice_interrupt_change_pending = true;
      }
      return 0;
    case kDisableVoiceInterruption:
      if (config.GetConvMode() != kModePushToTalk) {
        current->enable_voice_interrupt_future = false;
        current->voice_interrupt_change_pending = true;
      }
      return 0;
    case kVoiceMute: {
      // Returns before the gate, so a second mute does not send another stop for a turn that was
      // already ended.
      if (current->voice_mute) {
        RZ_LOGW(kTag, "voice has mute!");
        return 0;
      }
      int answer = current->CheckApiCall("VoiceMute");
      if (answer == 0) {
        EasyMessage message(MSG_CONV_CMD_STOP_HUMAN_SPEECH);
        answer = WaitedAction(message, "MSG_CONV_CMD_STOP_HUMAN_SPEECH");
      } else if (answer == kActionSkipped) {
        // No turn to end: the mute below is the whole action, and it is done.
        answer = 0;
      }
      // Set whatever the answer was: a stop that failed or timed out is reported to the host, but
      // the voice is muted all the same.
      current->voice_mute = true;
      return answer;
    }
    case kVoiceUnmute:
      // The warning does not end the action; unmuting twice simply writes false again and returns
      // 0.
      if (!current->voice_mute) RZ_LOGW(kTag, "[%p] voice is unmute!", handle);
      current->voice_mute = false;
      return 0;
    // Either opens a turn or interrupts the one in progress. From an idle dialog it marks
    // Listening, hands on the held event and sends SEND_HUMAN_SPEECH; from Responding or Thinking
    // it sends an interruption named Push2Talk instead.
    case kStartHumanSpeech: {
      gate = current->CheckApiCall("StartHumanSpeech");
      if (gate != 0) return gate;
      int answer = 0;
      bool open_turn = false;
      ConvEvent copy;
      InterruptDecision interrupt;
      {
        // Under event_mutex, as the protocol's thread changes the dialog
        // state and holds back a Listening: a Listening arriving during the
        // call comes wholly before the turn opens or finds it open, never
        // sets Idle over it. An interruption is decided in the same step:
        // a Listening between the dialog read and the interrupting mark
        // would be held back as Idle and the request to speak, answered by
        // a service already listening, would never open the turn.
        std::lock_guard<std::mutex> lock(current->event_mutex);
        const int32_t dialog = current->dialog_state.load();
        open_turn = dialog != kDialogResponding && dialog != kDialogThinking;
        if (open_turn) {
          current->dialog_state = kDialogListening;
          // Copied under the lock because the protocol's thread may replace the held event. It is
          // handed on after the lock is released, so passing it to the user does not block dialog
          // changes.
          copy = current->last_dialog_event;
        } else {
          interrupt = DecideInterruptLocked(current.get());
        }
      }
      if (open_turn) {
        // Without a held Listening yet there is nothing to hand on: the
        // service's own comes through as it arrives.
        if (copy.GetMsgType() != ConvEvent::kConversationInvalid) {
          current->CallbackEventToUser(&copy, current->session_state.load());
        }
        EasyMessage message(MSG_CONV_CMD_SEND_HUMAN_SPEECH);
        answer = WaitedAction(message, "MSG_CONV_CMD_SEND_HUMAN_SPEECH");
      } else {
        answer = InterruptDecided("Push2Talk", interrupt);
      }
      current->p2t_speech_active = true;
      if (!current->voice_mute) current->speech_content_finished = false;
      return answer;
    }
    case kStopHumanSpeech:
    case kCancelHumanSpeech: {
      const bool stop = action == kStopHumanSpeech;
      gate = current->CheckApiCall(stop ? "StopHumanSpeech" : "CancelHumanSpeech");
      if (gate != 0) return gate;
      EasyMessage message(stop ? MSG_CONV_CMD_STOP_HUMAN_SPEECH : MSG_CONV_CMD_CANCEL_HUMAN_SPEECH);
      const int answer = WaitedAction(
          message, stop ? "MSG_CONV_CMD_STOP_HUMAN_SPEECH" : "MSG_CONV_CMD_CANCEL_HUMAN_SPEECH");
      // Cleared whatever the answer was, as the host has ended its speech even if the service
      // could not be told.
      current->p2t_speech_active = false;
      return answer;
    }
    case kPullOutHeadphones:
      // Without echo cancellation the message is not posted, and the action still returns 0.
      if (config.IsAecEnabled()) Post(EasyMessage(MSG_CONV_CMD_PULL_OUT_HEADPHONES));
      return 0;
    case kContinue: Post(EasyMessage(MSG_CONV_CMD_CONTINUE_ACTION)); return 0;
    case kVoiceDetectedBegin:
    case kVoiceDetectedEnd: {
      const bool begin = action == kVoiceDetectedBegin;
      EasyMessage message(begin ? MSG_CONV_CMD_VOICE_DETECTED_BEGIN
                                : MSG_CONV_CMD_VOICE_DETECTED_END);
      // The data is optional, and the message goes out without any when it is missing. These are
      // raw bytes with no terminating zero, so size is exactly length, where the text messages
      // count one more.
      if (length > 0 && data != nullptr) {
        void* copy = std::malloc(length);
        if (copy == nullptr) return kNullPointer;
        std::memcpy(copy, data, length);
        message.obj = copy;
        message.size = static_cast<int32_t>(length);
      }
      return WaitedAction(
          message, begin ? "MSG_CONV_CMD_VOICE_DETECTED_BEGIN" : "MSG_CONV_CMD_VOICE_DETECTED_END");
    }
    case kKeywordTrusted: {
      EasyMessage message(MSG_CONV_CMD_KEYWORD_TRUSTED);
      // Always a copy with its zero, an empty keyword too; no data is empty.
      const size_t used = data != nullptr ? length : 0;
      char* copy = CopyText(data != nullptr ? reinterpret_cast<const char*>(data) : "", used);
      if (copy == nullptr) return kNullPointer;
      message.obj = copy;
      // A keyword of 4 bytes is sent with size 5. Null data with a length of 9 gives used 0, so
      // the stray length is ignored and the size is 1.
      message.size = static_cast<int32_t>(used + 1);
      return WaitedAction(message, "MSG_CONV_CMD_KEYWORD_TRUSTED");
    }
    case kEnableMonologueMode:
    case kDisableMonologueMode: {
      const bool enable = action == kEnableMonologueMode;
      gate = current->CheckApiCall(enable ? "EnableMonologue" : "DisableMonologue");
      if (gate != 0) return gate;
      EasyMessage message(MSG_CONV_CMD_SET_MONOLOGUE_MODE);
      message.param1 = enable ? 1 : 0;
      // Waits directly and not through WaitedAction, so that the log lines can show whether the
      // mode was being switched on or off.
      const int answer = PostAndWait(message, kActionWaitMs);
      if (answer == kWaitTimeout) {
        RZ_LOGE(kTag, "[%p] wait MSG_CONV_CMD_SET_MONOLOGUE_MODE(%d) timeout", handle,
                message.param1);
      } else if (answer != 0) {
        RZ_LOGW(kTag, "[%p] handle MSG_CONV_CMD_SET_MONOLOGUE_MODE(%d) error %d", handle,
                message.param1, answer);
      }
      return answer;
    }
    case kReturnToKwsListening: {
      gate = current->CheckApiCall("ReturnToKwsListening");
      if (gate != 0) return gate;
      EasyMessage message(MSG_CONV_CMD_RETURN_TO_KWS_LISTENING);
      return WaitedAction(message, "MSG_CONV_CMD_RETURN_TO_KWS_LISTENING");
    }
    // kVoiceTimeout is a known action but not one the host may set, so it is refused in the same
    // way as an unknown value.
    case kVoiceTimeout:
    default: RZ_LOGE(kTag, "[%p] invalid ConvAction!", handle); return kInvalidAction;
  }
}

// Takes no lock, so each value is what held at the moment of reading, and two calls in a row may
// describe different moments. An unknown type gives -2.
int ConvEngine::GetState(int type) {
  std::shared_ptr<ConvProcessPolicy> current = policy;
  if (current == nullptr) {
    RZ_LOGE(kTag, "[%p] Conversation has uninitialized.", handle);
    return kNotInitialized;
  }
  switch (type) {
    case kStateTypeDialog: return current->dialog_state;
    case kStateTypeConnection: return current->connection_state;
    case kStateTypeInterruptionPolicy: return current->interruption_policy;
    case kStateTypeMic: return current->mic_state;
    case kStateTypePlayer: return current->player_state;
    case kStateTypeApp: return current->app_state;
    default: RZ_LOGE(kTag, "[%p] invalid StateType!", handle); return -2;
  }
}

// Picks the message code from the JSON's type and header name, then queues the whole text for the
// engine handler. Everything that can be refused is refused before the copy is made, so none of
// those returns has memory to free.
int ConvEngine::UpdateMessage(const char* text) {
  std::shared_ptr<ConvProcessPolicy> current = policy;
  if (current == nullptr) {
    RZ_LOGE(kTag, "[%p] Conversation has uninitialized.", handle);
    return kNotInitialized;
  }
  if (RefuseEnded(*current, "UpdateMessage")) return kNotInitialized;
  if (text == nullptr) {
    RZ_LOGD(kTag, "[%p] UpdateMessage -->>", handle);
    return kInvalidParameters;
  }
  const size_t length = std::strlen(text);
  if (length <= 1023) {
    RZ_LOGD(kTag, "[%p] UpdateMessage -->> %s", handle, Masked(text).c_str());
  } else {
    RZ_LOGD(kTag, "[%p] UpdateMessage (%zubytes) -->>", handle, length);
  }
  Json::Value root;
  // The object test has to come before the member lookups, because JsonCpp does not allow them on
  // an array or a plain value. A text such as [1] parses and is still refused here.
  if (!ParsesAsJson(text, length, &root) || !root.isObject()) {
    RZ_LOGE(kTag, "[%p] wrong json format : %s", handle, Masked(text).c_str());
    return kInvalidParameters;
  }
  std::string type;
  // A type that is not a string is treated as missing, and the message then needs a header name to
  // be accepted.
  if (root.isMember("type") && root["type"].isString()) type = root["type"].asString();
  // On a non-const root this lookup adds a null member when there is no header, hence the isNull
  // test below. The addition does not reach the handler, which gets the original text.
  const Json::Value& header = root["header"];
  const bool has_name = !header.isNull() && header.isObject() && !header["name"].isNull();
  if (!has_name && type.empty()) {
    RZ_LOGE(kTag, "[%p] illegal json parameters", handle);
    return kInvalidParameters;
  }
  int32_t code = -1;
  // With no header name the type alone decides: {"type":"rtc"} becomes the avatar state message.
  // With one, AvatarStateChanged gives that same code whatever the type is, and any other name
  // passes just with type update_custom_message.
  if (!has_name) {
    if (type == "update_orv_parameters") {
      code = MSG_CONV_CMD_UPDATE_ORV_PARAMETERS;
    } else if (type == "rtc") {
      code = MSG_CONV_CMD_AVATAR_STATE_CHANGED;
    } else if (type == "update_custom_orv_parameters") {
      code = MSG_CONV_CMD_UPDATE_CUSTOM_ORV_PARAMETERS;
    } else if (type == "update_info") {
      code = MSG_CONV_CMD_UPDATE_INFO;
    } else if (type == "update_custom_message") {
      code = MSG_CONV_CMD_UPDATE_CUSTOM_MESSAGE;
    } else if (type == "update_local_modules") {
      code = MSG_CONV_CMD_UPDATE_LOCAL_MODULES;
    } else {
      RZ_LOGE(kTag, "[%p] unsupported json parameters", handle);
      return kInvalidParameters;
    }
  } else if (header["name"].isString() && header["name"].asString() == "AvatarStateChanged") {
    code = MSG_CONV_CMD_AVATAR_STATE_CHANGED;
  } else if (type == "update_custom_message") {
    code = MSG_CONV_CMD_UPDATE_CUSTOM_MESSAGE;
  } else {
    RZ_LOGE(kTag, "[%p] Invalid name of request in UpdateMessage.", handle);
    return kInvalidParameters;
  }
  // The WebSocket commands of protocol modes 2 and 3 have no avatar state:
  // queued, the message would be sent as nothing while the call said 0.
  const int ws_version = config.orv_config.GetWsProtocolVersion();
  if (code == MSG_CONV_CMD_AVATAR_STATE_CHANGED && config.GetChainMode() == kChainModeWebsocket &&
      (ws_version == DUPLEX_V2 || ws_version == KESTRUM)) {
    RZ_LOGE(kTag, "[%p] protocol mode %d has no AvatarStateChanged command: nothing sent.", handle,
            ws_version);
    return kOrvRequestActionFailed;
  }
  char* copy = CopyText(text, length);
  if (copy == nullptr) return kNullPointer;
  EasyMessage message(code);
  message.obj = copy;
  message.size = static_cast<int32_t>(length + 1);
  // The one update whose result the host waits for. For the others a return of 0 means that the
  // text passed the checks above, not that it was applied.
  if (code == MSG_CONV_CMD_UPDATE_LOCAL_MODULES) {
    const int answer = PostAndWait(message, kActionWaitMs);
    if (answer == kWaitTimeout) {
      RZ_LOGE(kTag, "[%p] wait MSG_CONV_CMD_UPDATE_LOCAL_MODULES timeout", handle);
      return kWaitTimeout;
    }
    // The update was waited for, so its failure is the host's to know.
    if (answer != 0) {
      RZ_LOGW(kTag, "[%p] handle MSG_CONV_CMD_UPDATE_LOCAL_MODULES error %d", handle, answer);
    }
    return answer;
  }
  if (!Post(message)) std::free(copy);
  return 0;
}

const char* ConvEngine::GetParameter(const char* name) {
  // One string per thread, so callers on different threads do not overwrite each other's answer,
  // and the returned pointer outlives this call.
  thread_local std::string answer;
  // Without the clear, an unknown or null name would return the previous answer. As it is, the
  // host gets an empty string and not a null pointer.
  answer.clear();
  RZ_LOGD(kTag, "[%p] GetParameter -->> %s", handle, name != nullptr ? name : "");
  if (name != nullptr && std::strcmp(name, "keywords_list") == 0) {
    std::shared_ptr<AudioEngine> audio = audio_engine;
    if (audio != nullptr) answer = audio->GetKeywordsList();
  }
  RZ_LOGD(kTag, "[%p] GetParameter %s done.", handle, answer.c_str());
  return answer.c_str();
}

}  // namespace redezur
