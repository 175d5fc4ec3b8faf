/*
 * Holds the keyword graphs of one grammar, in stage order, together with the recognizer that
 * builds them and will delete the grammar.
 */
#ifndef REDEZUR_COMMON_ENGINE_CORE_KWSR_RECOGNIZER_PIM_KWS_MULTI_GRAMMAR_IMPL_H
#define REDEZUR_COMMON_ENGINE_CORE_KWSR_RECOGNIZER_PIM_KWS_MULTI_GRAMMAR_IMPL_H

#include <cstdint>
#include <memory>
#include <vector>

#include "common/engine_core/kwsr/decoder/kwsr_graph.h"
#include "common/engine_core/kwsr/recognizer/pim_kws_recognizer.h"

namespace ConvKelSpeech {

// Only declared here, because the recognizer's header includes this one.
class PimKwsMultiRecognizerImpl2;

// A grammar of the multi-keyword recognizer: one keyword graph per stage.
class PimKwsMultiGrammarImpl : public deradudo::PimKwsGrammar {
 public:
  explicit PimKwsMultiGrammarImpl(PimKwsMultiRecognizerImpl2* recognizer);
  ~PimKwsMultiGrammarImpl() override;

  int32_t Compile(const char* content, bool content_is_file) override;
  int32_t CompileSameStage(const char* content) override;
  int32_t ReadGraph(const char* path) override;
  int32_t WriteGraph(const char* path) override;

  PimKwsMultiRecognizerImpl2* recognizer() const { return recognizer_; }
  // Graph of stage i, or null.
  deradudo::KwsrGraph* graph(size_t i) const {
    return i < graphs_.size() ? graphs_[i].get() : nullptr;
  }
  size_t num_graphs() const { return graphs_.size(); }

 private:
  // Owned here and indexed by stage; pointers from graph() die with the grammar, so decoders must
  // drop them first.
  std::vector<std::unique_ptr<deradudo::KwsrGraph>> graphs_;
  // Not owned; the recognizer deletes this grammar, and so outlives it.
  PimKwsMultiRecognizerImpl2* recognizer_;
};

}  // namespace ConvKelSpeech

#endif  // REDEZUR_COMMON_ENGINE_CORE_KWSR_RECOGNIZER_PIM_KWS_MULTI_GRAMMAR_IMPL_H
