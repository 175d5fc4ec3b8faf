#ifndef REDEZUR_COMMON_ENGINE_CORE_KWSR_RECOGNIZER_PIM_KWS_GRAMMAR_H
#define REDEZUR_COMMON_ENGINE_CORE_KWSR_RECOGNIZER_PIM_KWS_GRAMMAR_H

#include <cstdint>

#include "common/engine_core/kwsr/recognizer/recognizer_codes.h"

namespace deradudo {

class PimKwsRecognizer;

// One compiled set of keyword graphs, one per recognizer stage. Made on a
// recognizer and must not outlive it.
class PimKwsGrammar {
 public:
  // A null handle address makes nothing (0); a null or foreign recognizer
  // gives kPimKwsWrongRecognizer.
  static int32_t Create(PimKwsGrammar** handle, PimKwsRecognizer* recognizer);
  // kPimKwsGrammarDestroyFailed for a null or foreign handle. Deleting the
  // grammar unloads the decoders that search it and clears the handle.
  static int32_t Destroy(PimKwsGrammar** handle);

  virtual ~PimKwsGrammar() = default;
  // content is keyword-list JSON, or with content_is_file the recognizer's
  // own keyword files are compiled instead. 0 or kPimKwsGraphNotBuilt.
  virtual int32_t Compile(const char* content, bool content_is_file) = 0;
  virtual int32_t CompileSameStage(const char* content) = 0;
  virtual int32_t ReadGraph(const char* path) = 0;
  virtual int32_t WriteGraph(const char* path) = 0;
};

}  // namespace deradudo

#endif  // REDEZUR_COMMON_ENGINE_CORE_KWSR_RECOGNIZER_PIM_KWS_GRAMMAR_H
