#ifndef REDEZUR_COMMON_ENGINE_CORE_VAD_VAD_CODES_H
#define REDEZUR_COMMON_ENGINE_CORE_VAD_VAD_CODES_H

#include <cstdint>

namespace deradudo {

// Results of NNVad::CheckParams.
enum VadParamsCheck : int32_t {
  kVadParamsOk = 0,
  kVadParamsBadSampleRate = -2,
};

// Detection states of the engine.
enum VadDetectState : int32_t {
  kVadWaitingForSpeech = 1,
  kVadInSpeech = 2,
  kVadEnded = 3,
};

// Results of one smoothing-window update.
enum VadWindowResult : int32_t {
  kVadSpeechContinues = 0,
  kVadSpeechEnded = 1,
  kVadSilenceContinues = 2,
  kVadSpeechStarted = 3,
  kVadBadDecision = 5,
};

}  // namespace deradudo

#endif  // REDEZUR_COMMON_ENGINE_CORE_VAD_VAD_CODES_H
