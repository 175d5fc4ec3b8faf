// How the service's events move a policy's session and connection states,
// the conversation identifiers and the outbound audio format.
#include <json/json.h>

#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include "engine/audio/audio_engine.h"
#include "engine/audio/audio_process_handler.h"
#include "engine/conversation/conv_engine.h"
#include "engine/policy/framework/conv_process_policy.h"
#include "redezur/conv_types.h"
#include "runtime/json/json_helpers.h"
#include "runtime/log/log_macros.h"

namespace redezur {

// Operation names are compared by length first: a frame asks several per hop.
using namespace std::string_view_literals;

namespace {

constexpr const char* kTag = "ConvPolicy";
// Longest time WaitPlayerStopped may hold its calling thread.
constexpr int kPlayerStopWaitMs = 800;
constexpr int kRingRebuildWaitMs = 2000;
// NewStateOf returns these two through the same int as the session states, so no session state may
// take the value -1 or -2.
constexpr int kNoStateChange = -1;
constexpr int kInvalidEventType = -2;

// The session state an event type leads to.
int NewStateOf(int type) {
  switch (type) {
    case ConvEvent::kConversationFailed: return kStateConversationFailed;
    case ConvEvent::kConversationStarted: return kStateConversationStarted;
    case ConvEvent::kConversationCompleted: return kStateConversationStopped;
    case ConvEvent::kSentenceBegin: return kStateSentenceBegin;
    case ConvEvent::kSentenceEnd: return kStateSentenceEnd;
    case ConvEvent::kDataOutputStarted: return kStateDataOutputStarted;
    case ConvEvent::kDataOutputCompleted: return kStateDataOutputCompleted;
    case ConvEvent::kConversationConnected:
    case ConvEvent::kConversationInitialized:
    case ConvEvent::kBinary: return kNoStateChange;
    default: break;
  }
  // These ranges depend on the numeric order of the event types. A new type has to fall inside one
  // of them or get its own case above; otherwise it counts as invalid, and UpdateConvState moves
  // the session to idle when it arrives.
  if ((type >= ConvEvent::kDialogStateChanged && type <= ConvEvent::kVoiceRequestDenied) ||
      (type >= ConvEvent::kSpeechContent && type <= ConvEvent::kVoiceTimeout) ||
      (type >= ConvEvent::kOtherMessage && type <= ConvEvent::kAvatarStateChanged)) {
    return kNoStateChange;
  }
  return kInvalidEventType;
}

// A non-empty string member.
bool NonEmptyString(const Json::Value& object, const char* key, std::string* out) {
  return config_json::GetString(object, key, out) && !out->empty();
}

}  // namespace

// Tells whether an output-completed event should be dropped because a sentence had already begun
// when it arrived. The state at arrival decides, not the current one, which may have moved on
// before the event is handled. A null event is not ignored here.
bool ConvProcessPolicy::ShouldIgnoreEvent(ConvEvent* event, int session_state_at_arrival) {
  if (event == nullptr) return false;
  if (session_state_at_arrival != kStateSentenceBegin ||
      event->GetMsgType() != ConvEvent::kDataOutputCompleted) {
    return false;
  }
  RZ_LOGW(kTag, "[%p] Current session state %s, ignore event %s. Old session state is %s.", handle,
          GetSessionStateString().c_str(), event->GetMsgTypeString(-1),
          GetSessionStateString(kStateSentenceBegin).c_str());
  return true;
}

// Stores the state that NewStateOf gives, with two exceptions around an interruption where the
// event belongs to output being cut off. The first exception looks at the session state now, the
// second at the state when the event arrived.
void ConvProcessPolicy::UpdateConvState(ConvEvent* event, int session_state_at_arrival) {
  if (event == nullptr) return;
  const int type = event->GetMsgType();
  int next = NewStateOf(type);
  if (next == kInvalidEventType) {
    RZ_LOGE(SharedLineTag(kTag), "%sget invalid ConvEventType:%d", LineHandle(), type);
    // An unknown type does not leave the state as it was: it is logged and the session goes to
    // idle.
    next = kStateConversationIdle;
  } else if (type == ConvEvent::kDataOutputStarted &&
             session_state.load(std::memory_order_acquire) == kStateConversationInterrupting) {
    RZ_LOGW(SharedLineTag(kTag),
            "%sCurrently getting event type is kDataOutputStarted when conv_session_state %s, "
            "will skip UpdateConvState.",
            LineHandle(), GetSessionStateString().c_str());
    // Storing kStateDataOutputStarted here would overwrite the interrupting state, which
    // WaitPlayerStopped checks before it waits for the player.
    next = kNoStateChange;
  } else if (type == ConvEvent::kDataOutputCompleted &&
             session_state_at_arrival == kStateConversationStopping &&
             dialog_state == kDialogResponding) {
    RZ_LOGW(SharedLineTag(kTag),
            "%sCurrently getting event type is kDataOutputCompleted when conv_session_state(%s) "
            "and dialog_state(RESPONDING), occurs at the time of interruption, will skip "
            "UpdateConvState.",
            LineHandle(), GetSessionStateString(session_state_at_arrival).c_str());
    // For example, a completed event that arrived in kStateConversationStopping while the dialog
    // is responding would map to kStateDataOutputCompleted; it is replaced by no change, so the
    // stopping state is not overwritten. In any other dialog state the same event is stored.
    next = kNoStateChange;
  }
  if (next == kNoStateChange) return;
  RZ_LOGV(SharedLineTag(kTag), "%sStoring conv_session_state from %s to %s", LineHandle(),
          GetSessionStateString(session_state_at_arrival).c_str(),
          GetSessionStateString(next).c_str());
  // The release store pairs with the acquire loads here and in WaitPlayerStopped, so a thread that
  // sees the new state also sees what was written before it.
  session_state.store(next, std::memory_order_release);
}

// Keeps two separate facts: connection_state is 1 while connected and 0 otherwise, and
// connection_failed records a failure until the next start. Only the three event types below wake
// the waiters in WaitConnectionSettled.
void ConvProcessPolicy::UpdateConnectionState(ConvEvent* event) {
  if (event == nullptr) return;
  switch (event->GetMsgType()) {
    case ConvEvent::kConversationStarted:
      if (SharedLinesWithoutHandle()) {
        RZ_LOGD(SharedLineTag(kTag), "connection ...");
      } else {
        RZ_LOGI(kTag, "[%p] connected ...", handle);
      }
      connection_failed = false;
      connection_state = 1;
      break;
    case ConvEvent::kConversationCompleted:
      if (SharedLinesWithoutHandle()) {
        RZ_LOGD(SharedLineTag(kTag), "disconnection ...");
      } else {
        RZ_LOGI(kTag, "[%p] disconnected ...", handle);
      }
      connection_state = 0;
      break;
    case ConvEvent::kConversationFailed:
      if (SharedLinesWithoutHandle()) {
        RZ_LOGD(SharedLineTag(kTag), "disconnection with FAILED ...");
      } else {
        RZ_LOGE(kTag, "[%p] disconnected with FAILED ...", handle);
      }
      connection_failed = true;
      // A failure without the terminate mark leaves connection_state as it was, so a connection
      // can be marked failed and still count as connected. CheckLifecycleCall looks at both values
      // for that reason.
      if (event->GetTerminate()) connection_state = 0;
      break;
    default: return;
  }
  // Taken so that a waiter between its check and its wait cannot miss this.
  { std::lock_guard<std::mutex> lock(connection_mutex_); }
  connection_cv_.notify_all();
}

// Waits until the connection is up or has failed. The timeout bounds only the condition wait;
// taking event_mutex may add more. The caller must not hold event_mutex, or this call would block
// on itself.
bool ConvProcessPolicy::WaitConnectionSettled(int timeout_ms) {
  {
    std::unique_lock<std::mutex> lock(connection_mutex_);
    connection_cv_.wait_for(lock, std::chrono::milliseconds(timeout_ms),
                            [this] { return connection_state == 1 || connection_failed; });
  }
  // The state is set in the middle of the event's steps, under event_mutex:
  // once the mutex is free the whole event has been handled.
  { std::lock_guard<std::mutex> lock(event_mutex); }
  // Read again after event_mutex was free, so the answer reflects the finished event. It is false
  // after a timeout or failure that left the policy unconnected, and true if the connection came
  // up just after the timeout.
  return connection_state == 1;
}

// Decides the five lifecycle operations. True means the name was one of them and *result holds the
// verdict, where 0 allows the call; false means another operation, with *result untouched. The
// session and dialog states come from the caller, while the connection flags are read live.
bool ConvProcessPolicy::CheckLifecycleCall(const std::string& operation, int session, int dialog,
                                           int* result) {
  if (operation == "Initialize"sv) {
    *result = initialized ? kAlreadyInvoked : 0;
  } else if (operation == "Uninitialize"sv) {
    *result = session == kStateConversationIdle ? kAlreadyInvoked : 0;
  } else if (operation == "Connect"sv) {
    *result = connection_state == 1 ? kAlreadyInvoked : 0;
  } else if (operation == "Disconnect"sv) {
    // An idle session has nothing left to disconnect. Otherwise the call is allowed with a live
    // connection or after a failure, so a failed conversation can still be closed. With neither,
    // it is kInvalidState.
    if (session == kStateConversationIdle) {
      *result = kAlreadyInvoked;
    } else {
      *result = connection_failed || connection_state != 0 ? 0 : kInvalidState;
    }
  } else if (operation == "Interrupt"sv) {
    // The checks run in order, and the first that applies wins. Without a connection the answer
    // depends on whether it failed: kInterruptAccepted if so, kInvalidState if not. While
    // connected, a listening dialog gives kInvalidState even under kInterruptionDeny; the deny
    // rule counts only in the other dialog states.
    if (connection_state == 0) {
      *result = connection_failed ? kInterruptAccepted : kInvalidState;
    } else if (dialog == kDialogListening) {
      *result = kInvalidState;
    } else {
      *result = interruption_policy == kInterruptionDeny ? kInterruptDenied : 0;
    }
  } else {
    return false;
  }
  return true;
}

bool ConvProcessPolicy::ReadOutboundFormat(const ConvEvent& event, std::string* format,
                                           int* rate) const {
  // The returned root may point into this local value, so it has to live until the last read
  // below.
  Json::Value own;
  const Json::Value* root = ReadResponse(event, &own);
  if (root == nullptr) return false;
  const Json::Value* payload = config_json::FindObject(*root, "payload");
  if (payload == nullptr) return false;
  // Both members are needed. If only the rate is missing, *format may already be written although
  // the result is false, so callers must not use the outputs then.
  return config_json::GetString(*payload, "outbound_format", format) &&
         config_json::GetInt(*payload, "outbound_sample_rate", rate);
}

// Adds one member to the stored attributes instead of replacing them, so setting the format and
// then the rate keeps both, as in {"outbound_format":"pcm","outbound_sample_rate":24000}. A value
// that is not an object is replaced by an empty one first. The engine must not be null, and the
// caller must not hold orv_config_mutex, which is taken here.
void ConvProcessPolicy::SetDialogAttribute(const char* member, const Json::Value& value) {
  OrvConfig& orv = engine->config.orv_config;
  Json::Value attributes = orv.GetExtendParams("dialog_attributes");
  if (!attributes.isObject()) attributes = Json::Value(Json::objectValue);
  attributes[member] = value;
  {
    std::lock_guard<std::mutex> lock(engine->orv_config_mutex);
    orv.SetExtendParams("dialog_attributes", attributes);
  }
  engine->protocol.SetExtendParams(config_json::WriteCompact(attributes));
}

// Adopts the outbound format and rate announced by the service. The order matters: first the
// configuration and the protocol, then the ring buffers, the codecs and last the audio engine,
// because the later steps use the values stored by the earlier ones.
void ConvProcessPolicy::UpdateOutboundFormat(ConvEvent* event) {
  if (event == nullptr || engine == nullptr ||
      event->GetMsgType() != ConvEvent::kConversationInitialized) {
    return;
  }
  std::string format;
  int rate = 0;
  if (!ReadOutboundFormat(*event, &format, &rate)) return;
  OrvConfig& orv = engine->config.orv_config;
  RZ_LOGI(kTag,
          "[%p] Current outbound format(%s) and sample_rate(%d), the outbound format(%s) and "
          "sample_rate(%d) from server.",
          handle, orv.GetOutboundFormat().c_str(), orv.GetOutboundSampleRate(), format.c_str(),
          rate);
  const bool protocol_mode2 = orv.GetWsProtocolVersion() == DUPLEX_V2;
  // Both comparisons are made before any setter runs; after SetOutboundFormat the old value to
  // compare with would be gone.
  const bool format_changed = format != orv.GetOutboundFormat();
  const bool rate_changed = rate != orv.GetOutboundSampleRate();
  if (format_changed) {
    RZ_LOGI(kTag, "[%p] reset outbound format %s", handle, format.c_str());
    {
      std::lock_guard<std::mutex> lock(engine->orv_config_mutex);
      orv.SetOutboundFormat(format);
    }
    engine->protocol.SetParam("OutboundFormat", format);
    if (protocol_mode2) SetDialogAttribute("outbound_format", Json::Value(format));
  }
  if (rate_changed) {
    RZ_LOGI(kTag, "[%p] reset outbound sample rate %d", handle, rate);
    {
      std::lock_guard<std::mutex> lock(engine->orv_config_mutex);
      orv.SetOutboundSampleRate(rate);
    }
    engine->protocol.SetParam("OutboundSampleRate", std::to_string(rate));
    if (protocol_mode2) SetDialogAttribute("outbound_sample_rate", Json::Value(rate));
    // The reference rings are sized by the outbound rate. They are rebuilt
    // on the audio thread, so no frame in progress loses its buffers.
    std::shared_ptr<AudioProcessHandler> handler = engine->audio_handler;
    std::shared_ptr<EasyLooper> looper = engine->audio_looper;
    if (handler != nullptr) handler->RebuildRingBuffers(looper, kRingRebuildWaitMs);
  }
  // When the service confirms the current settings, the codecs and the audio engine are left
  // running untouched.
  if (!format_changed && !rate_changed) return;
  RZ_LOGI(kTag, "[%p] reset all about outbound_format and outbound_sample_rate", handle);
  int error_code = 0;
  // A failure here or in the steps below is logged and the sequence goes on, so one failed part
  // does not keep the others from being set up again.
  int ret = engine->decoder.RecreateAudioDecoder(orv.GetOutboundFormat(), 1,
                                                 orv.GetOutboundSampleRate(), &error_code);
  if (ret != 0) {
    RZ_LOGE(kTag, "[%p] audio decoder recreate with ret:%d, err_code:%d", handle, ret, error_code);
  }
  error_code = 0;
  // The encoder takes GetFormat and GetSampleRate, not the outbound pair, so it is recreated with
  // settings this event did not change.
  ret = engine->encoder.RecreateAudioEncoder(orv.GetFormat(), 1, orv.GetSampleRate(), &error_code);
  if (ret != 0) {
    RZ_LOGE(kTag, "[%p] audio encoder recreate with ret:%d, err_code:%d", handle, ret, error_code);
  }
  std::shared_ptr<AudioEngine> audio = engine->audio_engine;
  if (audio != nullptr) {
    ret = audio->Reinitialize();
    if (ret != 0) RZ_LOGE(kTag, "[%p] Reinitialize AudioEngine failed %d", handle, ret);
  }
}

// Stores the conversation identifiers from a started event. True means that a session or dialog id
// was found and stored; a task id alone does not count.
bool ConvProcessPolicy::UpdateIds(ConvEvent* event) {
  if (event == nullptr || engine == nullptr ||
      event->GetMsgType() != ConvEvent::kConversationStarted) {
    return false;
  }
  Json::Value own;
  const Json::Value* root = ReadResponse(*event, &own);
  if (root == nullptr) return false;
  ConvConfig& config = engine->config;
  const Json::Value* header = config_json::FindObject(*root, "header");
  std::string id;
  if (config.orv_config.GetWsProtocolVersion() == DUPLEX) {
    // In DUPLEX mode only the session id in the header is accepted; there is no fallback to the
    // payload.
    if (header == nullptr || !NonEmptyString(*header, "session_id", &id)) return false;
    config.SetSessionId(id);
    return true;
  }
  if (header != nullptr) {
    std::string task_id;
    if (NonEmptyString(*header, "task_id", &task_id)) {
      std::lock_guard<std::mutex> lock(engine->orv_config_mutex);
      config.orv_config.SetTaskId(task_id);
    }
    // The second spelling is tried only when the first is missing. A dialog_id that is present but
    // empty skips it, and the search goes on in the payload.
    if (!config_json::GetString(*header, "dialog_id", &id))
      config_json::GetString(*header, "dialogId", &id);
    if (!id.empty()) {
      config.SetDialogId(id);
      return true;
    }
  }
  // The places are searched in a fixed order, header, payload, then payload.output, and the first
  // non-empty id ends the search.
  const Json::Value* payload = config_json::FindObject(*root, "payload");
  if (payload == nullptr) return false;
  if (NonEmptyString(*payload, "dialog_id", &id)) {
    config.SetDialogId(id);
    return true;
  }
  const Json::Value* output = config_json::FindObject(*payload, "output");
  if (output != nullptr && NonEmptyString(*output, "dialog_id", &id)) {
    config.SetDialogId(id);
    // An id found in the output object serves as both dialog and session id; the header and
    // payload cases above set only the dialog id.
    config.SetSessionId(id);
    return true;
  }
  return false;
}

// Holds the change to listening until the interrupted playback has ended. It waits only if the new
// state is listening, the session is interrupting, the player is started and the two
// voice-interrupt switches are not both on. With one switch on and the other off it still waits.
void ConvProcessPolicy::WaitPlayerStopped(int new_dialog_state) {
  const bool interrupting =
      session_state.load(std::memory_order_acquire) == kStateConversationInterrupting;
  const bool both_enabled = enable_voice_interrupt_future && enable_voice_interrupt;
  if (new_dialog_state == kDialogListening && interrupting && !both_enabled &&
      player_state == kPlayerStarted) {
    RZ_LOGI(SharedLineTag(kTag), "%sWaiting kPlayerStopped ...", LineHandle());
    const auto start = std::chrono::steady_clock::now();
    {
      // The predicate is checked under the mutex before sleeping, so a player that has stopped
      // since the test above causes no wait, and a spurious wake-up does not end it.
      std::unique_lock<std::mutex> lock(player_mutex);
      // One bounded wait: the engine's PlayerStopped handling notifies.
      player_stopped_cv.wait_for(lock, std::chrono::milliseconds(kPlayerStopWaitMs),
                                 [this] { return player_state != kPlayerStarted; });
    }
    const auto waited = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::steady_clock::now() - start);
    // The outcome is judged by elapsed time, not by the player state: a stop after 300 ms is
    // logged as done, 800 ms or more as a timeout. Either way the method returns and the caller
    // goes on.
    if (waited.count() < kPlayerStopWaitMs) {
      RZ_LOGI(SharedLineTag(kTag), "%sWaiting kPlayerStopped done.", LineHandle());
    } else {
      RZ_LOGW(SharedLineTag(kTag), "%sWaiting kPlayerStopped timeout(%d)!", LineHandle(),
              kPlayerStopWaitMs);
    }
    return;
  }
  if (SharedLinesWithoutHandle()) {
    RZ_LOGV(SharedLineTag(kTag),
            "Skip waiting kPlayerStopped, new dialog state(%s), current dialog state(%s) and "
            "session state(%s), enable voice-interrupt(%s) and voice-interrupt-future(%s), player "
            "state(%d)",
            GetDialogStateString(new_dialog_state).c_str(), GetDialogStateString().c_str(),
            GetSessionStateString().c_str(), enable_voice_interrupt ? "true" : "false",
            enable_voice_interrupt_future ? "true" : "false", player_state.load());
    return;
  }
  RZ_LOGV(kTag,
          "[%p] Skip waiting kPlayerStopped, new dialog state(%s), current dialog state(%s) and "
          "session state(%s), enable voice-interrupt(%s) and voice-interrupt-future(%s), player "
          "state[%d(2:PlayerStarted,3:PlayerStopped)]",
          handle, GetDialogStateString(new_dialog_state).c_str(), GetDialogStateString().c_str(),
          GetSessionStateString().c_str(), enable_voice_interrupt ? "true" : "false",
          enable_voice_interrupt_future ? "true" : "false", player_state.load());
}

}  // namespace redezur
