#ifndef REDEZUR_ENGINE_POLICY_FRAMEWORK_WS_POLICY_TRAITS_H
#define REDEZUR_ENGINE_POLICY_FRAMEWORK_WS_POLICY_TRAITS_H

namespace redezur {

// What a WebSocket-chain policy does with its voice-interruption flag at a
// given moment: leave it (and say nothing) or set it to a fixed value.
enum class VoiceInterruptChoice { kKeep, kOff, kOn };

// Where the WebSocket-chain policies differ in the shared event handling
// and debug recording. Each concrete policy in src/engine/policy/modes/
// supplies one static row, written as what it turns on:
//   WsPolicyTraits("XPolicy").UpdateAecIds().LogMicFileOpened()
// Every flag is off and every choice kKeep unless the row names it. The
// setters are constexpr so that a row stays a constant, set before any
// constructor runs.
struct WsPolicyTraits {
  constexpr explicit WsPolicyTraits(const char* log_tag) : tag(log_tag) {}

  constexpr WsPolicyTraits OnStartedProtocolMode2(VoiceInterruptChoice choice) const {
    return With(&WsPolicyTraits::on_started_protocol_mode2, choice);
  }
  constexpr WsPolicyTraits OnInitializedModeByUser(VoiceInterruptChoice choice) const {
    return With(&WsPolicyTraits::on_initialized_mode_by_user, choice);
  }
  constexpr WsPolicyTraits UpdateAecIds() const { return With(&WsPolicyTraits::update_aec_ids); }
  constexpr WsPolicyTraits LogMicFileOpened() const {
    return With(&WsPolicyTraits::log_mic_file_opened);
  }
  constexpr WsPolicyTraits LogRefFileOpened() const {
    return With(&WsPolicyTraits::log_ref_file_opened);
  }
  constexpr WsPolicyTraits RefFileOnlyWithLocalAec() const {
    return With(&WsPolicyTraits::ref_file_only_with_local_aec);
  }
  constexpr WsPolicyTraits LogVadFileOpened() const {
    return With(&WsPolicyTraits::log_vad_file_opened);
  }
  constexpr WsPolicyTraits InitLineInteractionProtocol() const {
    return With(&WsPolicyTraits::init_line_interaction_protocol);
  }

  const char* tag;  // log tag, e.g. "Tap2TalkPolicy"
  // On ConversationStarted in protocol mode 2.
  VoiceInterruptChoice on_started_protocol_mode2 = VoiceInterruptChoice::kKeep;
  // On ConversationInitialized when the configuration chose the
  // conversation mode.
  VoiceInterruptChoice on_initialized_mode_by_user = VoiceInterruptChoice::kKeep;
  // Whether new conversation identifiers reach the echo canceller's dumps.
  bool update_aec_ids = false;
  // Debug recording: success lines and the reference file's condition.
  bool log_mic_file_opened = false;
  bool log_ref_file_opened = false;
  bool ref_file_only_with_local_aec = false;
  bool log_vad_file_opened = false;
  // Init's line: "init interaction protocol" rather than "init ORV audio
  // conversation".
  bool init_line_interaction_protocol = false;

 private:
  constexpr WsPolicyTraits With(bool WsPolicyTraits::*flag) const {
    WsPolicyTraits row = *this;
    row.*flag = true;
    return row;
  }
  constexpr WsPolicyTraits With(VoiceInterruptChoice WsPolicyTraits::*field,
                                VoiceInterruptChoice choice) const {
    WsPolicyTraits row = *this;
    row.*field = choice;
    return row;
  }
};

}  // namespace redezur

#endif  // REDEZUR_ENGINE_POLICY_FRAMEWORK_WS_POLICY_TRAITS_H
