// Task states and interruption, shared by the WebSocket-chain policies.
#include "engine/policy/framework/ws_chain_policy.h"

#include <json/json.h>

#include <memory>
#include <string>

#include "engine/audio/audio_engine.h"
#include "engine/audio/audio_process_handler.h"
#include "engine/conversation/conv_engine.h"
#include "engine/policy/framework/policy_util.h"
#include "runtime/json/json_helpers.h"
#include "runtime/log/log_macros.h"

namespace redezur {

// Follows the service's events with the session and dialog state and settles requests to interrupt
// the service. HandleInterruptionReply renames the reply to a request made by voice, and
// TriggerInterruption acts on the new name by opening the user's speech or marking it as owed, so
// the renaming has to come first. TaskStateProcess updates format, connection, dialog state,
// session state and ids in a fixed order. The traits decide where the service's choice of voice
// interruption counts and whether the canceller is given new ids.
WsChainPolicy::WsChainPolicy(ConvEngine* owner, const WsPolicyTraits& traits)
    : ConvProcessPolicy(owner), traits_(traits) {
  SetDeliveryTag(traits.tag);
}

// True between a voice start and its first uplink: the start was taken, the session is in
// SentenceBegin and nothing is being sent yet. It turns false as soon as orv_sending is set.
bool WsChainPolicy::VoiceTurnHeld() const {
  return vad_started && !orv_sending && session_state.load() == kStateSentenceBegin;
}

// Tells a reply to a voice request from one to the host's own Interrupt by the state at arrival,
// then renames it to the voice form. A denial also puts the session state back to what it was at
// the voice start.
void WsChainPolicy::HandleInterruptionReply(ConvEvent* event, int session_state_at_arrival) {
  if (event == nullptr) return;
  // The answer to the host's own Interrupt, or a request made while the
  // service listens, stays as the service sent it. A service may say it
  // listens before it accepts: the held turn is still the request's.
  if (session_state_at_arrival == kStateConversationInterrupting) return;
  // While the service listens, just an acceptance with a held turn goes on to be renamed. A denial
  // stays as it came, held turn or not.
  if (dialog_state == kDialogListening &&
      !(event->GetMsgType() == ConvEvent::kRequestAccepted && VoiceTurnHeld())) {
    return;
  }
  const char* tag = traits_.tag;
  switch (event->GetMsgType()) {
    case ConvEvent::kRequestAccepted:
      RZ_LOGI(tag,
              "[%p] trigger voice interruption accept. current dialog state %s, session state %s, "
              "old session state %s",
              handle, GetDialogStateString().c_str(), GetSessionStateString().c_str(),
              GetSessionStateString(session_state_at_arrival).c_str());
      event->SetMsgType(ConvEvent::kVoiceRequestAccepted);
      break;
    case ConvEvent::kRequestDenied: {
      const int saved = vad_start_session_state.load(std::memory_order_acquire);
      RZ_LOGI(tag,
              "[%p] trigger voice interruption denied. current session state %s, vad_start "
              "session state %s, old session state %s",
              handle, GetSessionStateString().c_str(), GetSessionStateString(saved).c_str(),
              GetSessionStateString(session_state_at_arrival).c_str());
      const int current = session_state.load(std::memory_order_acquire);
      // Output from the service has moved the session on since the voice start, and the saved
      // state would set it back. In other states it is restored: saved Started and current
      // SentenceBegin gives Started again. The event is renamed in both cases.
      if (current == kStateDataOutputStarted || current == kStateDataOutputCompleted) {
        RZ_LOGI(tag, "[%p] skip updating session state, current state %s", handle,
                GetSessionStateString(current).c_str());
      } else {
        RZ_LOGI(tag, "[%p] update session state from %s to %s when RequestDenied.", handle,
                GetSessionStateString(current).c_str(), GetSessionStateString(saved).c_str());
        session_state.store(saved, std::memory_order_release);
      }
      event->SetMsgType(ConvEvent::kVoiceRequestDenied);
      break;
    }
    default: break;
  }
}

void WsChainPolicy::TaskStateProcess(ConvEvent* event, int session_state_at_arrival) {
  if (event == nullptr) return;
  const char* tag = traits_.tag;
  const int protocol_mode =
      engine != nullptr ? engine->config.orv_config.GetWsProtocolVersion() : -1;
  switch (event->GetMsgType()) {
    case ConvEvent::kBinary:
      RZ_LOGV(tag, "[%p] trigger event:%s recv %dbytes", handle, event->GetMsgTypeString(-1),
              event->GetBinaryDataSize());
      break;
    case ConvEvent::kConversationStarted:
      // Applies to this protocol version alone, and kKeep leaves the flag as it was.
      if (protocol_mode == DUPLEX_V2 &&
          traits_.on_started_protocol_mode2 != VoiceInterruptChoice::kKeep) {
        enable_voice_interrupt = traits_.on_started_protocol_mode2 == VoiceInterruptChoice::kOn;
        RZ_LOGI(tag, "[%p] set %s current voice_interruption flag %s.", handle,
                engine->config.GetConvModeName(-1), policy_util::BoolText(enable_voice_interrupt));
      }
      break;
    case ConvEvent::kSentenceBegin:
      human_speech_start_us = 0;
      RZ_LOGI(tag, "[%p] trigger event:%s", handle, event->GetMsgTypeString(-1));
      // The audio that waited for this goes out on the audio thread.
      if (engine != nullptr && engine->audio_handler != nullptr) {
        engine->audio_handler->PostSendHeld(engine->audio_looper);
      }
      break;
    case ConvEvent::kSentenceEnd:
      RZ_LOGI(tag,
              "[%p] trigger event:SentenceEnd, ORV send %llubytes and encoded %llubytes to "
              "server.",
              handle, static_cast<unsigned long long>(orv_round_pcm_bytes.load()),
              static_cast<unsigned long long>(orv_encoded_round_bytes.load()));
      // Cleared after the log line above, so each SentenceEnd reports the bytes of its own round.
      orv_round_pcm_bytes = 0;
      orv_encoded_round_bytes = 0;
      break;
    case ConvEvent::kNetworkStatus: {
      RZ_LOGI(tag, "[%p] trigger event:%s", handle, event->GetMsgTypeString(-1));
      // Must run before the report is built, because the report is made from this event. The
      // report goes to the host as an event of its own, and the original continues through the
      // steps below.
      BuildStreamStatusJson(event);
      ConvEvent report(ConvEvent::kOtherMessage);
      BuildSdkStatusJson(&report, event);
      Trigger(&report, "TaskStateProcess", __LINE__);
      break;
    }
    default: RZ_LOGI(tag, "[%p] trigger event:%s", handle, event->GetMsgTypeString(-1)); break;
  }

  // The steps below but ChangeDialogState only read the event.
  UpdateOutboundFormat(event);
  UpdateConnectionState(event);
  // May rewrite the event: a held-back Listening becomes Idle here. The two steps above see what
  // the service sent, the ones below see what the host will be told.
  ChangeDialogState(event);
  bool ids_stored = false;
  UpdateConvState(event, session_state_at_arrival);
  ids_stored = UpdateIds(event);
  // Runs after UpdateIds so that the canceller gets the ids just stored; which id it gets depends
  // on the protocol version.
  if (ids_stored && traits_.update_aec_ids && engine != nullptr) {
    const ConvConfig& config = engine->config;
    const std::string ids = protocol_mode == DUPLEX    ? config.GetSessionId()
                            : protocol_mode == KESTRUM ? config.orv_config.GetTaskId()
                                                       : config.GetDialogId();
    std::shared_ptr<AudioEngine> audio = engine->audio_engine;
    if (audio != nullptr) audio->UpdateAecIds(ids);
  }
  RecordServerAudio(event);
}

// Handles both orders of acceptance and Listening. If the acceptance comes first, the speech is
// marked as owed and EnterListening sends it; if Listening came first, it is sent here.
void WsChainPolicy::TriggerInterruption(ConvEvent* event) {
  if (event == nullptr) return;
  const char* tag = traits_.tag;
  switch (event->GetMsgType()) {
    case ConvEvent::kVoiceRequestAccepted:
      if (dialog_state == kDialogListening) {
        // The Listening that would open the owed speech has passed.
        RZ_LOGI(tag, "[%p] accepted after Listening, open the held human speech.", handle);
        EasyMessage message(MSG_POLICY_CMD_SEND_HUMAN_SPEECH);
        SendHumanSpeech(message);
        // Cleared along with marking the uplink as sending, so a later Listening does not open the
        // same speech twice.
        should_send_human_speech = false;
        orv_sending = true;
      } else {
        should_send_human_speech = true;
      }
      // From here on a voice request is treated like the host's own, which owes no speech: the
      // rings are logged and the pending audio callbacks dropped.
      [[fallthrough]];
    case ConvEvent::kRequestAccepted: {
      std::shared_ptr<AudioProcessHandler> handler =
          engine != nullptr ? engine->audio_handler : nullptr;
      // A snapshot: the audio thread keeps running.
      RZ_LOGD(tag,
              "[%p] Trigging Interruption(%s) with remainder mic_ringbuf(%dbytes) "
              "ref_ringbuf(%dbytes) asr_ringbuf(%dbytes) orv_ringbuf(%dbytes) "
              "orv_encoded_ringbuf(%dbytes)",
              handle, event->GetMsgTypeString(-1),
              handler ? static_cast<int>(handler->mic.GetFilledSize()) : 0,
              handler ? static_cast<int>(handler->ref.GetFilledSize()) : 0,
              handler ? static_cast<int>(handler->asr.GetFilledSize()) : 0,
              handler ? static_cast<int>(handler->orv.GetFilledSize()) : 0,
              handler ? static_cast<int>(handler->orv_encoded.GetFilledSize()) : 0);
      // Binary events still waiting belong to the reply that was interrupted, and the host should
      // not get them after the acceptance.
      DropPendingBinaryCallbacks();
      break;
    }
    // Neither denial changes state here; for a voice request HandleInterruptionReply has already
    // restored it.
    case ConvEvent::kRequestDenied: RZ_LOGW(tag, "[%p] reject this interruption!!!", handle); break;
    case ConvEvent::kVoiceRequestDenied:
      RZ_LOGW(tag, "[%p] reject this voice interruption!!!", handle);
      break;
    case ConvEvent::kConversationInitialized: {
      Json::Value own;
      const Json::Value* root = ReadResponse(*event, &own);
      if (root == nullptr) return;
      const Json::Value* payload = config_json::FindObject(*root, "payload");
      const Json::Value* mode =
          payload != nullptr ? config_json::FindMember(*payload, "mode") : nullptr;
      // Without a mode the flag keeps its value.
      if (mode == nullptr) return;
      // Just the string "tap2talk" turns voice interruption off; another string, or a value that
      // is not a string, turns it on.
      const bool server_choice = !(mode->isString() && mode->asString() == "tap2talk");
      // A mode set by the user outranks the service's: the traits then give the flag, or leave it
      // alone with kKeep, and server_choice is ignored.
      if (engine != nullptr && engine->config.IsModeSetByUser()) {
        if (traits_.on_initialized_mode_by_user == VoiceInterruptChoice::kKeep) return;
        enable_voice_interrupt = traits_.on_initialized_mode_by_user == VoiceInterruptChoice::kOn;
        RZ_LOGI(tag, "[%p] set current voice_interruption flag %s by user.", handle,
                policy_util::BoolText(enable_voice_interrupt));
      } else {
        enable_voice_interrupt = server_choice;
        RZ_LOGI(tag, "[%p] set current voice_interruption flag %s by server.", handle,
                policy_util::BoolText(server_choice));
      }
      break;
    }
    default: break;
  }
}

}  // namespace redezur
