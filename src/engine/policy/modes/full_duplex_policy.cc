/*
 * Lets a local voice start open the uplink and decides for each audio block whether it may go to
 * the service or to the detector. The two methods meet in vad_started: the voice start sets it,
 * which opens the gate to the service and, in Listening, normally closes the one to the detector.
 * Operations other than these two fall through to TurnPolicy.
 */
#include "engine/policy/modes/full_duplex_policy.h"

#include <string_view>

#include "engine/audio/audio_process_handler.h"
#include "engine/conversation/conv_engine.h"
#include "engine/policy/framework/policy_util.h"
#include "runtime/log/log_macros.h"

namespace redezur {

// Operation names are compared by length first: a frame asks several per hop.
using namespace std::string_view_literals;

const WsPolicyTraits FullDuplexProcessPolicy::kWsRow =
    WsPolicyTraits("FullDuplexPolicy")
        .OnStartedProtocolMode2(VoiceInterruptChoice::kOn)
        .OnInitializedModeByUser(VoiceInterruptChoice::kOn)
        .UpdateAecIds()
        .LogMicFileOpened()
        .LogRefFileOpened()
        .RefFileOnlyWithLocalAec()
        .LogVadFileOpened()
        .InitLineInteractionProtocol();

// The continuous uplink counts for its Listening; its gate has rows of its
// own (CheckOperation).
const TurnPolicyRow FullDuplexProcessPolicy::kRow = TurnPolicyRow(&kWsRow, kClassName)
                                                        .ManualVoiceStart()
                                                        .ManualVoiceEnd()
                                                        .VoiceInterrupt()
                                                        .LockUserCallback()
                                                        .ContinuousUplink()
                                                        .PauseManualVoiceStart();

// Moves the audio collected before the voice start and marks the uplink open, all while the
// canceller's data is paused, so that no new block mixes with the move. A refused start leaves the
// flags as they were.
int FullDuplexProcessPolicy::HandlePolicyCmdOnVoiceStart(EasyMessage& message) {
  PauseDataFromAec();
  const bool allowed = VoiceStartAllowed(message);
  if (allowed) {
    MovePreSpeechAudio(message);
    should_send_human_speech = false;
    vad_started = true;
    orv_sending = true;
    RZ_LOGI(tag(),
            "[%p] In the process of %s to %s, and PLAYER (%d). Should send audio data to server.",
            handle, GetDialogStateString().c_str(), GetDialogStateString(next_dialog_state).c_str(),
            player_state.load());
  }
  // Reached by allowed and refused starts alike; an early return above it would leave the
  // canceller's data paused.
  ResumeDataFromAec();
  // The moved audio goes out now: the host may have pushed all it had.
  if (allowed) engine->audio_handler->PostSendHeld(engine->audio_looper);
  return command_result;
}

bool FullDuplexProcessPolicy::CheckOperation(const std::string& operation) {
  const int d = dialog_state.load();
  if (operation == "SendDataToOrv"sv) {
    // The voice start alone decides, whatever the dialog state.
    if (vad_started) return true;
    if (TraceOn(trace_frame)) {
      RZ_LOGV(tag(), "[%p] reject to push audio data to ASR, with %s and %s, VAD %s triggered.",
              handle, GetDialogStateString(d).c_str(), GetSessionStateString().c_str(), "didnot");
    }
    return false;
  }
  if (operation == "SendDataToVad"sv) {
    const ConvConfig* config = engine != nullptr ? &engine->config : nullptr;
    // With a continuous uplink and the detector disabled in the configuration, there is nothing to
    // feed, so this check comes before the dialog states. A null engine skips it.
    if (config != nullptr && config->orv_config.GetContinuousBidirectionalData() &&
        !config->IsVadEnabled()) {
      if (TraceOn(trace_frame)) {
        RZ_LOGV(tag(),
                "[%p] reject to push audio data to VAD, with continuous bidirectional data "
                "mode.",
                handle);
      }
      return false;
    }
    if (d == kDialogResponding && enable_voice_interrupt) return true;
    // In Listening with vad_started false a block passes; once the voice start sets the flag, the
    // next block is refused, unless the connection has failed and connection_state is 1.
    if (d == kDialogListening && (!vad_started || (connection_failed && connection_state == 1))) {
      return true;
    }
    if (TraceOn(trace_frame)) {
      RZ_LOGV(tag(),
              "[%p] reject to push audio data to VAD, with %s and %s, voice_interrupt %s and "
              "vad_started %s.",
              handle, GetDialogStateString(d).c_str(), GetSessionStateString().c_str(),
              policy_util::BoolText(enable_voice_interrupt), policy_util::BoolText(vad_started));
    }
    return false;
  }
  return TurnPolicy::CheckOperation(operation);
}

}  // namespace redezur
