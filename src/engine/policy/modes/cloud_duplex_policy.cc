/*
 * Runs the duplex mode whose uplink stays open from one Listening to the next. Two constant rows
 * configure the shared turn handling, and the dialog-change hook moves the flags that mark the
 * uplink: Thinking and Responding clear them, Listening sets them again. Outside the flags, a
 * Listening also refreshes the configuration, rolls the debug files and restarts the byte counts.
 */
#include "engine/policy/modes/cloud_duplex_policy.h"

#include <memory>

#include "engine/audio/audio_process_handler.h"
#include "engine/conversation/conv_engine.h"
#include "runtime/log/log_macros.h"

namespace redezur {

const WsPolicyTraits CloudDuplexProcessPolicy::kWsRow =
    WsPolicyTraits("CloudDuplexPolicy")
        .OnStartedProtocolMode2(VoiceInterruptChoice::kOn)
        .OnInitializedModeByUser(VoiceInterruptChoice::kOn)
        .UpdateAecIds()
        .LogMicFileOpened()
        .LogRefFileOpened()
        .RefFileOnlyWithLocalAec()
        .LogVadFileOpened()
        .InitLineInteractionProtocol();

// The row keeps the address of kWsRow, so both must be static objects that live as long as the
// policies using them.
const TurnPolicyRow CloudDuplexProcessPolicy::kRow = TurnPolicyRow(&kWsRow, kClassName)
                                                         .ManualVoiceStart()
                                                         .ManualVoiceEnd()
                                                         .VoiceInterrupt()
                                                         .LockUserCallback()
                                                         .ContinuousUplink()
                                                         .PauseManualVoiceStart();

void CloudDuplexProcessPolicy::ProcessDialogStateChanged(int new_state) {
  const char* name = tag();
  const bool stopping_now = session_state == kStateConversationStopping ||
                            session_state == kStateConversationStopped || stopping;
  if (new_state == kDialogThinking || new_state == kDialogResponding) {
    // In a monologue the flags keep their values, so an answer from the service does not close the
    // uplink.
    if (monologue) {
      RZ_LOGW(name,
              new_state == kDialogThinking ? "[%p] Enable monologue, skip work when THINKING"
                                           : "[%p] Enable monologue, skip work when RESPONDING",
              handle);
      return;
    }
    vad_started = false;
    orv_sending = false;
    should_send_human_speech = false;
    if (new_state == kDialogResponding && stopping_now) {
      RZ_LOGW(name, "[%p] %s skip ProcessDialogStateChanged", handle,
              GetSessionStateString().c_str());
    }
    return;
  }
  if (new_state != kDialogListening) return;
  // Both calls come before the ResumeListening check, so they also run for a Listening that is
  // then abandoned, for example while the conversation stops.
  engine->config.UpdateConvConfig(nullptr, nullptr, true);
  OpenDebugRecording();
  if (!ResumeListening(stopping_now)) return;
  // The service listens on: the uplink stays open, the detector and the
  // rings keep what they hold.
  orv_sending = true;
  should_send_human_speech = true;
  std::shared_ptr<AudioProcessHandler> handler = engine->audio_handler;
  if (handler != nullptr) {
    LogListeningRings(*handler);
  }
  // The byte counts are per round and start from zero at each Listening that was resumed.
  mic_round_bytes = 0;
  ref_round_bytes = 0;
  recv_round_pcm_bytes = 0;
}

}  // namespace redezur
