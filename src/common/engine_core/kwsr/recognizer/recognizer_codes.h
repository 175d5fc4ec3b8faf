#ifndef REDEZUR_COMMON_ENGINE_CORE_KWSR_RECOGNIZER_RECOGNIZER_CODES_H
#define REDEZUR_COMMON_ENGINE_CORE_KWSR_RECOGNIZER_RECOGNIZER_CODES_H

#include <cstdint>

namespace deradudo {

// Results of the keyword recognizer's initialisation (besides the front
// end's own codes, which are passed on as they are).
enum KwsrRecognizerCode : int32_t {
  kKwsrRecOk = 0,
  kKwsrRecReadFailed = 8,  // options, a file, a network, fillers or confidence models
  kKwsrRecNoNetwork = 14,  // no acoustic network to score with
  kKwsrRecNoAcousticModel = 21,
  kKwsrRecNoDecoder = -1,  // an utterance operation without a usable decoder set
};

// Results of the multi-keyword recognizer and its front door, besides the
// keyword recognizer's codes above.
enum PimKwsCode : int32_t {
  kPimKwsOk = 0,
  kPimKwsPackStreamMissing = 8,   // a pack entry that cannot be had
  kPimKwsConfigUnreadable = 104,  // option file unreadable, or the pack check failed
  kPimKwsBadGrammar = 201,        // LoadGrammar with a grammar of another kind
  kPimKwsGrammarDestroyFailed = 204,
  kPimKwsGraphNotBuilt = 208,
  kPimKwsWrongRecognizer = 501,  // a grammar asked of a null or foreign recognizer
};

}  // namespace deradudo

#endif  // REDEZUR_COMMON_ENGINE_CORE_KWSR_RECOGNIZER_RECOGNIZER_CODES_H
