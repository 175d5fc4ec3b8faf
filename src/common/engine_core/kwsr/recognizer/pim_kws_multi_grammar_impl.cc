/*
 * Fills a grammar's list of keyword graphs by asking the recognizer to build one per stage, so
 * that position i in the list serves stage i when the grammar is loaded. Compiling stops at the
 * first stage that gives no graph. ReadGraph and WriteGraph deal with the first graph only.
 */
#include "common/engine_core/kwsr/recognizer/pim_kws_multi_grammar_impl.h"

#include "common/engine_core/kwsr/recognizer/pim_kws_multi_recognizer_impl2.h"

namespace ConvKelSpeech {

PimKwsMultiGrammarImpl::PimKwsMultiGrammarImpl(PimKwsMultiRecognizerImpl2* recognizer)
    : recognizer_(recognizer) {}

PimKwsMultiGrammarImpl::~PimKwsMultiGrammarImpl() = default;

int32_t PimKwsMultiGrammarImpl::Compile(const char* content, bool content_is_file) {
  const size_t stages = static_cast<size_t>(recognizer_->NumStages());
  for (size_t i = 0; i < stages; ++i) {
    std::string source;
    if (content_is_file) {
      const auto& files = recognizer_->keyword_files();
      // Keyword files are matched to stages by position; a recognizer set up through
      // InitFromConfigs lists none, so this returns at stage 0.
      if (i >= files.size()) return deradudo::kPimKwsGraphNotBuilt;
      source = files[i];
    } else {
      if (content == nullptr) return deradudo::kPimKwsGraphNotBuilt;
      source = content;
    }
    deradudo::KwsrGraph* graph = recognizer_->BuildGraph(source, content_is_file, i);
    if (graph == nullptr) return deradudo::kPimKwsGraphNotBuilt;
    // This list takes over the raw pointer. The graph is added after the build, so in a fresh
    // grammar the build for stage i still finds no graph i.
    graphs_.emplace_back(graph);
  }
  return deradudo::kPimKwsOk;
}

int32_t PimKwsMultiGrammarImpl::CompileSameStage(const char* content) {
  if (content == nullptr) return deradudo::kPimKwsGraphNotBuilt;
  const int32_t stages = recognizer_->NumStages();
  for (int32_t i = 0; i < stages; ++i) {
    deradudo::KwsrGraph* graph = recognizer_->BuildGraph(content, i > 0, 0);
    if (graph == nullptr) return deradudo::kPimKwsGraphNotBuilt;
    graphs_.emplace_back(graph);
  }
  return deradudo::kPimKwsOk;
}

int32_t PimKwsMultiGrammarImpl::ReadGraph(const char* path) {
  if (path == nullptr) return -1;
  if (graphs_.empty()) {
    // A fresh grammar has no graph to read into yet.
    auto graph = std::make_unique<deradudo::KwsrGraph>();
    const int32_t r = graph->Read(path);
    // Kept only if the read gave 0, so a failed read leaves the grammar empty.
    if (r == 0) graphs_.push_back(std::move(graph));
    return r;
  }
  return graphs_[0]->Read(path);
}

int32_t PimKwsMultiGrammarImpl::WriteGraph(const char* path) {
  if (path == nullptr || graphs_.empty()) return -1;
  return graphs_[0]->Write(path);
}

}  // namespace ConvKelSpeech
