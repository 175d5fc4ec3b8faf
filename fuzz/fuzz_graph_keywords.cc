// Keyword-list JSON as the graph builder reads it for the keywords of a
// grammar, over the lexicon and model of the recognizer tests. A graph that
// builds is walked so that every state and arc it names exists.
#include <cstddef>
#include <cstdint>
#include <sstream>
#include <string>

#include "graph_build_fuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::istringstream keywords(std::string(reinterpret_cast<const char*>(data), size));
  std::istringstream fillers(R"({"word_list": [{"name": "ab"}]})");
  graph_build_fuzz::BuildAndWalk(keywords, fillers);
  return 0;
}
