/*
 * Numbers the messages that run on the engine's thread and decides where the answer to each one is
 * left. AnswerSlotOfCommand picks the slot a poster waits on, while AnswersActionResult separately
 * picks which result takes the answer, so a new code has to be considered in both. The values
 * matter as well as the names: the range checks here and in the handler take INIT as the lowest
 * code and SET_MONOLOGUE_MODE as the highest. The time-outs at the end are in milliseconds and
 * bound the waits for answers and for the release of worker threads.
 */
#ifndef REDEZUR_ENGINE_CONVERSATION_CONV_ENGINE_CODES_H
#define REDEZUR_ENGINE_CONVERSATION_CONV_ENGINE_CODES_H

#include <cstdint>

namespace redezur {

// Messages of the engine's "conv_engine_thread".
enum ConvEngineCommand : int32_t {
  MSG_CONV_CMD_INIT = 0,
  MSG_CONV_CMD_DESTROY = 1,
  MSG_CONV_CMD_CONNECT = 2,
  MSG_CONV_CMD_START = 3,
  MSG_CONV_CMD_STOP = 4,
  MSG_CONV_CMD_SEND_HUMAN_SPEECH = 5,
  MSG_CONV_CMD_STOP_HUMAN_SPEECH = 6,
  MSG_CONV_CMD_CANCEL_HUMAN_SPEECH = 7,
  MSG_CONV_CMD_HUMAN_REQUEST_TO_SPEAK = 8,
  MSG_CONV_CMD_HUMAN_LISTENING_STARTED = 9,
  MSG_CONV_CMD_HUMAN_LISTENING_ENDED = 10,
  MSG_CONV_CMD_UPDATE_AUDIO_DATA = 11,
  MSG_CONV_CMD_UPDATE_REF_DATA = 12,
  MSG_CONV_CMD_AVATAR_STATE_CHANGED = 13,
  MSG_CONV_CMD_UPDATE_ORV_PARAMETERS = 14,
  MSG_CONV_CMD_UPDATE_CUSTOM_ORV_PARAMETERS = 15,
  MSG_CONV_CMD_UPDATE_INFO = 16,
  MSG_CONV_CMD_UPDATE_CUSTOM_MESSAGE = 17,
  MSG_CONV_CMD_REQUEST_TO_RESPOND = 18,
  MSG_CONV_CMD_UPDATE_LOCAL_MODULES = 19,
  MSG_CONV_CMD_PULL_OUT_HEADPHONES = 20,
  MSG_CONV_CMD_CONTINUE_ACTION = 21,
  MSG_CONV_CMD_VOICE_DETECTED_BEGIN = 22,
  MSG_CONV_CMD_VOICE_DETECTED_END = 23,
  MSG_CONV_CMD_KEYWORD_TRUSTED = 24,
  MSG_CONV_CMD_RETURN_TO_KWS_LISTENING = 25,
  MSG_CONV_CMD_GET_RESPONSE_FROM_USER = 26,
  MSG_CONV_CMD_SET_MONOLOGUE_MODE = 27,
};

// The answer slots of the engine's waited codes: a poster waits on its
// code's slot, and codes that share one answer each other's older posters.
enum ConvEngineAnswerSlot : int {
  kNoAnswerSlot = -1,
  kAnswerSlotInit = 0,
  kAnswerSlotDestroy = 1,
  kAnswerSlotConnect = 2,
  kAnswerSlotStartOrRequestToSpeak = 3,
  kAnswerSlotListeningStarted = 4,
  kAnswerSlotListeningEnded = 5,
  kAnswerSlotStop = 6,
  kAnswerSlotAudio = 7,
  kAnswerSlotRef = 8,
  kAnswerSlotOtherCalls = 9,  // every other code after STOP
  // One past the last slot, so real slots run from 0 to 9; it has to move up when a slot is added.
  kAnswerSlotCount = 10,
};

// SEND_HUMAN_SPEECH, for example, is 5 and has no case, but it lies above STOP (4) and not above
// 27, so it gets kAnswerSlotOtherCalls. A code of 28 or -1 gets kNoAnswerSlot, which must not be
// used as an index.
inline int AnswerSlotOfCommand(int32_t code) {
  switch (code) {
    case MSG_CONV_CMD_INIT: return kAnswerSlotInit;
    case MSG_CONV_CMD_DESTROY: return kAnswerSlotDestroy;
    case MSG_CONV_CMD_CONNECT: return kAnswerSlotConnect;
    case MSG_CONV_CMD_START:
    case MSG_CONV_CMD_HUMAN_REQUEST_TO_SPEAK: return kAnswerSlotStartOrRequestToSpeak;
    case MSG_CONV_CMD_HUMAN_LISTENING_STARTED: return kAnswerSlotListeningStarted;
    case MSG_CONV_CMD_HUMAN_LISTENING_ENDED: return kAnswerSlotListeningEnded;
    case MSG_CONV_CMD_STOP: return kAnswerSlotStop;
    case MSG_CONV_CMD_UPDATE_AUDIO_DATA: return kAnswerSlotAudio;
    case MSG_CONV_CMD_UPDATE_REF_DATA: return kAnswerSlotRef;
    default:
      return code > MSG_CONV_CMD_STOP && code <= MSG_CONV_CMD_SET_MONOLOGUE_MODE
                 ? kAnswerSlotOtherCalls
                 : kNoAnswerSlot;
  }
}

// Codes whose answer goes to the action-result slot instead of the result.
inline bool AnswersActionResult(int32_t code) {
  // This choice is independent of the slot: HUMAN_LISTENING_STARTED has a slot of its own and is
  // listed here, while START has a slot and is not.
  switch (code) {
    case MSG_CONV_CMD_SEND_HUMAN_SPEECH:
    case MSG_CONV_CMD_STOP_HUMAN_SPEECH:
    case MSG_CONV_CMD_CANCEL_HUMAN_SPEECH:
    case MSG_CONV_CMD_HUMAN_LISTENING_STARTED:
    case MSG_CONV_CMD_HUMAN_LISTENING_ENDED:
    case MSG_CONV_CMD_VOICE_DETECTED_BEGIN:
    case MSG_CONV_CMD_VOICE_DETECTED_END:
    case MSG_CONV_CMD_KEYWORD_TRUSTED:
    case MSG_CONV_CMD_RETURN_TO_KWS_LISTENING:
    case MSG_CONV_CMD_SET_MONOLOGUE_MODE: return true;
    default: return false;
  }
}

// Engine wait time-outs, in milliseconds.
constexpr int kConnectWaitMs = 5000;
constexpr int kStartWaitMs = 4000;
constexpr int kStartedEventWaitMs = 4000;  // Connect, for Started to pass the policy
constexpr int kStopWaitMs = 4000;
constexpr int kDestroyWaitMs = 8000;
constexpr int kActionWaitMs = 4000;
// HandleDestroy applies this bound to the audio worker, then the next two to the policy and
// callback workers, one after the other.
constexpr int kAudioReleaseWaitMs = 1000;
constexpr int kPolicyReleaseWaitMs = 4000;
constexpr int kCallbackReleaseWaitMs = 4000;

}  // namespace redezur

#endif  // REDEZUR_ENGINE_CONVERSATION_CONV_ENGINE_CODES_H
