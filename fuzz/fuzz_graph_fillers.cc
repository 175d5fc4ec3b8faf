// Filler-list JSON (the fillers file) as the graph builder reads it beside
// the keywords of a grammar, over the lexicon and model of the recognizer
// tests. A graph that builds is walked so that every state and arc exists.
#include <cstddef>
#include <cstdint>
#include <sstream>
#include <string>

#include "graph_build_fuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::istringstream keywords(R"({"word_list": [{"name": "ba", "is_main": true}]})");
  std::istringstream fillers(std::string(reinterpret_cast<const char*>(data), size));
  graph_build_fuzz::BuildAndWalk(keywords, fillers);
  return 0;
}
