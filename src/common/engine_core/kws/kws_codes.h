#ifndef REDEZUR_COMMON_ENGINE_CORE_KWS_KWS_CODES_H
#define REDEZUR_COMMON_ENGINE_CORE_KWS_KWS_CODES_H

namespace voredurera {

// Results of the keyword-spotting service.
enum KwsResultCode {
  kKwsOk = 0,
  kKwsResourceMissing = 101,
  kKwsInvalidParam = 103,
  kKwsNullArgument = 105,
  kKwsInvalidState = 106,
  kKwsEngineCheckFailed = 109,
  kKwsGrammarCompileFailed = 202,
  kKwsGrammarDestroyFailed = 204,
  kKwsGrammarCreateFailed = 207,
  kKwsRecognizerLoadFailed = 501,
  kKwsRecognizerFailure = 503,
};

enum KwsState {
  kKwsIdle = 0,
  kKwsReady = 1,
  kKwsRecognizing = 2,
};

// "Idle", "Ready", "Recognizing", else "unknown".
const char* KwsStateName(int state);

// Where one detection stands (guarded by the keyword-status lock).
enum KeywordStatus {
  kKeywordIdle = 0,
  kKeywordSuspected = 1,
  kKeywordSpotted = 2,
  kKeywordActiveStop = 3,
};

// Where the listener's view of one detection stands.
enum CallbackStatus {
  kCallbackIdle = 0,
  kCallbackSpotted = 1,
  kCallbackStart = 2,
  kCallbackStreaming = 3,
  kCallbackTrusted = 4,
  kCallbackStreamingTrusted = 5,
  kCallbackProactiveStopped = 6,
  kCallbackEnd = 7,
};

}  // namespace voredurera

#endif  // REDEZUR_COMMON_ENGINE_CORE_KWS_KWS_CODES_H
