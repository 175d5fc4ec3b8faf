#ifndef REDEZUR_ENGINE_POLICY_FRAMEWORK_POLICY_TYPES_H
#define REDEZUR_ENGINE_POLICY_FRAMEWORK_POLICY_TYPES_H

#include <chrono>
#include <cstdint>

#include "redezur/conv_types.h"  // the player states are ConvAction values
#include "redezur/log.h"

namespace redezur {

// Session state of a conversation as its policy keeps it.
enum ConvSessionState : int32_t {
  kStateConversationIdle = 0,
  kStateConversationConnecting = 1,
  kStateConversationConnected = 2,
  kStateConversationStarting = 3,
  kStateConversationStarted = 4,
  kStateConversationStopping = 5,
  kStateConversationStopped = 6,
  kStateConversationFailed = 7,
  kStateConversationInterrupting = 8,
  kStateConversationRunning = 9,
  kStateSentenceBegin = 10,
  kStateSentenceEnd = 11,
  kStateDataOutputStarted = 12,
  kStateDataOutputCompleted = 13,
};

// Speech state of the keyword-gated modes.
enum SpeechState : int32_t {
  kSpeechSilent = 0,
  kSpeechKwsAsleep = 1,
  kSpeechKwsAwake = 2,
  kSpeechKwsAwakeNew = 3,
  kSpeechRecognition = 4,
};

// Messages of the policy's looper ("conv_policy_thread").
enum PolicyCommand : int32_t {
  MSG_POLICY_CMD_DESTROY = 1,
  MSG_POLICY_CMD_VOICE_START_KWS_ASLEEP = 2,
  MSG_POLICY_CMD_VOICE_START_KWS_AWAKE = 3,
  MSG_POLICY_CMD_VOICE_END_KWS_ASLEEP = 4,
  MSG_POLICY_CMD_VOICE_END_RECOGNIZING = 5,
  MSG_POLICY_CMD_VOICE_TIMEOUT_KWS_AWAKE = 6,
  MSG_POLICY_CMD_VOICE_INTERRUPT_WHEN_RESPONDING = 7,
  MSG_POLICY_CMD_VOICE_START = 8,
  MSG_POLICY_CMD_VOICE_END = 9,
  MSG_POLICY_CMD_VOICE_TIMEOUT = 10,
  MSG_POLICY_CMD_KWS_SPOTTED = 11,
  MSG_POLICY_CMD_KWS_TRUSTED = 12,
  MSG_POLICY_CMD_KWS_PROACTIVE_END = 13,
  MSG_POLICY_CMD_KWS_END = 14,
  MSG_POLICY_CMD_PUSH_DATA = 15,
  MSG_POLICY_CMD_UPDATE_AUDIO = 16,
  MSG_POLICY_CMD_PUSH_DATA_TO_ORV = 17,
  MSG_POLICY_CMD_PUSH_REF = 18,
  MSG_POLICY_CMD_SEND_HUMAN_SPEECH = 23,
  MSG_POLICY_CMD_STOP_HUMAN_SPEECH = 24,
  MSG_POLICY_CMD_CANCEL_HUMAN_SPEECH = 25,
  MSG_POLICY_CMD_HUMAN_REQUEST_TO_SPEAK = 26,
  MSG_POLICY_CMD_HUMAN_LISTENING_STARTED = 27,
  MSG_POLICY_CMD_HUMAN_LISTENING_ENDED = 28,
  MSG_POLICY_CMD_AVATAR_STATE_CHANGED = 29,
  MSG_POLICY_CMD_CONTINUE_ACTION = 30,
};

// Steady-clock microseconds: the speech-start time and the waits measured
// from it never jump with the wall clock.
inline int64_t SteadyNowUs() {
  return std::chrono::duration_cast<std::chrono::microseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// Whether a per-frame trace line is written: only on traced frames and
// only when verbose lines reach a sink, so that its arguments are not
// built for nothing.
inline bool TraceOn(bool trace_frame) {
  return trace_frame && logsdk::Log::IsLoggable(logsdk::Log::kVerbose);
}

}  // namespace redezur

#endif  // REDEZUR_ENGINE_POLICY_FRAMEWORK_POLICY_TYPES_H
