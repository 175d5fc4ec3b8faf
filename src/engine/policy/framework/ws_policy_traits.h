#ifndef REDEZUR_ENGINE_POLICY_FRAMEWORK_WS_POLICY_TRAITS_H
#define REDEZUR_ENGINE_POLICY_FRAMEWORK_WS_POLICY_TRAITS_H

namespace redezur {

// What a WebSocket-chain policy does with its voice-interruption flag at a
// given moment: leave it (and say nothing) or set it to a fixed value.
enum class VoiceInterruptChoice { kKeep, kOff, kOn };

// Where the WebSocket-chain policies differ in the shared event handling
// and debug recording. Each concrete policy supplies one row.
struct WsPolicyTraits {
  const char* tag;  // log tag, e.g. "Tap2TalkPolicy"
  // On ConversationStarted in protocol mode 2.
  VoiceInterruptChoice on_started_mode2;
  // On ConversationInitialized when the configuration chose the mode.
  VoiceInterruptChoice on_initialized_mode_by_user;
  // Whether new conversation identifiers reach the echo canceller's dumps.
  bool update_aec_ids;
  // Debug recording: success lines and the reference file's condition.
  bool log_mic_file_opened;
  bool log_ref_file_opened;
  bool ref_file_only_with_local_aec;
  bool log_vad_file_opened;
  // Init's line: "init interaction protocol" rather than "init ORV audio
  // conversation".
  bool init_line_interaction_protocol;
};

}  // namespace redezur

#endif  // REDEZUR_ENGINE_POLICY_FRAMEWORK_WS_POLICY_TRAITS_H
