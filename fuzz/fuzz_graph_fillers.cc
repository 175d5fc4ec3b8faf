// Filler-list JSON (the fillers file) as the graph builder reads it beside
// the keywords of a grammar, over the lexicon and model of the recognizer
// tests. A graph that builds is walked so that every state and arc exists.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <exception>
#include <memory>
#include <sstream>
#include <string>

#include "common/engine_core/kwsr/decoder/graph_builder.h"
#include "common/engine_core/kwsr/decoder/kwsr_graph.h"
#include "common/engine_core/kwsr/decoder/wfst.h"
#include "fuzz_loader_support.h"

namespace {

deradudo::GraphBuilder& Builder() {
  static deradudo::GraphBuilder* builder = [] {
    const std::string dir = fuzz_loader::OracleFeatDir();
    return new deradudo::GraphBuilder(dir + "/lexicon.txt", dir + "/phones.txt", dir + "/oracle",
                                      0.1f);
  }();
  return *builder;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz_loader::Quiet();
  std::istringstream keywords(R"({"word_list": [{"name": "ba", "is_main": true}]})");
  std::istringstream fillers(std::string(reinterpret_cast<const char*>(data), size));
  std::unique_ptr<deradudo::KwsrGraph> graph;
  try {
    graph.reset(Builder().Build(keywords, fillers, "", deradudo::GraphBuilderOptions()));
  } catch (const std::exception&) {
    // The acoustic model raises for a phone window it cannot map; the
    // recognizer catches it around the build.
    return 0;
  }
  if (!graph) return 0;
  const deradudo::Wfst* wfst = graph->GetWfst();
  for (int32_t s = 0; s < wfst->NumStates(); ++s) {
    const deradudo::WfstState& state = wfst->GetState(s);
    for (int32_t a = 0; a < state.num_arcs; ++a) {
      if (wfst->GetArc(state.first_arc + a).next_state >= wfst->NumStates()) std::abort();
    }
  }
  if (graph->keyword_end_state() >= wfst->NumStates()) std::abort();
  return 0;
}
