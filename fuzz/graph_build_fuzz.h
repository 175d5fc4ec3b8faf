#ifndef REDEZUR_FUZZ_GRAPH_BUILD_FUZZ_H
#define REDEZUR_FUZZ_GRAPH_BUILD_FUZZ_H

// The graph builder over the lexicon and model of the recognizer tests, for
// the keyword- and filler-list targets: a graph that builds is walked so that
// every state and arc it names exists.
#include <cstdlib>
#include <exception>
#include <istream>
#include <memory>
#include <string>

#include "common/engine_core/kwsr/decoder/graph_builder.h"
#include "common/engine_core/kwsr/decoder/kwsr_graph.h"
#include "common/engine_core/kwsr/decoder/wfst.h"
#include "fuzz_loader_support.h"

namespace graph_build_fuzz {

inline deradudo::GraphBuilder& Builder() {
  static deradudo::GraphBuilder* builder = [] {
    const std::string dir = fuzz_loader::OracleFeatDir();
    return new deradudo::GraphBuilder(dir + "/lexicon.txt", dir + "/phones.txt", dir + "/oracle",
                                      0.1f);
  }();
  return *builder;
}

inline void BuildAndWalk(std::istream& keywords, std::istream& fillers) {
  fuzz_loader::Quiet();
  std::unique_ptr<deradudo::KwsrGraph> graph;
  try {
    graph.reset(Builder().Build(keywords, fillers, "", deradudo::GraphBuilderOptions()));
  } catch (const std::exception&) {
    // The acoustic model raises for a phone window it cannot map; the
    // recognizer catches it around the build.
    return;
  }
  if (!graph) return;
  const deradudo::Wfst* wfst = graph->GetWfst();
  for (int32_t s = 0; s < wfst->NumStates(); ++s) {
    const deradudo::WfstState& state = wfst->GetState(s);
    for (int32_t a = 0; a < state.num_arcs; ++a) {
      if (wfst->GetArc(state.first_arc + a).next_state >= wfst->NumStates()) std::abort();
    }
  }
  if (graph->keyword_end_state() >= wfst->NumStates()) std::abort();
}

}  // namespace graph_build_fuzz

#endif  // REDEZUR_FUZZ_GRAPH_BUILD_FUZZ_H
