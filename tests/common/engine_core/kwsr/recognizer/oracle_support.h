#ifndef REDEZUR_TESTS_COMMON_ENGINE_CORE_KWSR_RECOGNIZER_ORACLE_SUPPORT_H
#define REDEZUR_TESTS_COMMON_ENGINE_CORE_KWSR_RECOGNIZER_ORACLE_SUPPORT_H

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "common/engine_core/kwsr/recognizer/kwsr_recognizer.h"
#include "testing/base/child_process.h"
#include "testing/kwsr/oracle_input.h"

namespace deradudo {
namespace testing {

// What one accepted result says, for comparing runs.
struct Spotted {
  std::string keyword;
  float start_time;
  float end_time;
  float confidence;
  int32_t credibility;
  std::string tag;
};

inline std::string ReadText(const std::string& path) {
  std::ifstream in(path);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// A copy of an oracle set that a test may change.
inline std::string CopyOracleSet(const std::string& set, const std::string& to) {
  std::filesystem::copy(OracleDir(set), to, std::filesystem::copy_options::recursive);
  return to;
}

// A pack of a set's directory, made by make_oracle.py; args are its
// "--without ENTRY" and "--replace ENTRY FILE" options.
inline bool MakeOraclePack(const std::string& set_dir, const std::string& out,
                           const std::vector<std::string>& args = {}) {
  std::vector<std::string> argv = {"/usr/bin/python3", OracleDir("make_oracle.py"), "pack", set_dir,
                                   out};
  argv.insert(argv.end(), args.begin(), args.end());
  return redezur::testing::RunCommand(argv) == 0;
}

// Compiles the set's keyword list and loads it under the tag.
inline std::unique_ptr<KwsrGraph> LoadKeywords(KwsrRecognizer* rec, const std::string& keywords,
                                               const char* tag = "main") {
  std::istringstream list(keywords);
  std::unique_ptr<KwsrGraph> graph(rec->CompileGrammar(list));
  if (graph) rec->LoadGrammar(graph.get(), tag, nullptr, nullptr);
  return graph;
}

// One utterance: the data pushed in pieces of `chunk` bytes, Advance after
// each; every accepted result collected.
inline std::vector<Spotted> RunUtterance(KwsrRecognizer* rec, const void* data, size_t bytes,
                                         int32_t quantization, size_t chunk) {
  std::vector<Spotted> out;
  auto collect = [&] {
    for (const KeywordResult* r : rec->accepted_results()) {
      out.push_back(
          {r->keyword, r->start_time, r->end_time, r->cc_confidence, r->credibility, r->lm_tag});
    }
  };
  rec->BeginUtterance();
  const char* p = static_cast<const char*>(data);
  for (size_t at = 0; at < bytes; at += chunk) {
    const size_t n = std::min(chunk, bytes - at);
    rec->PushAudio(p + at, static_cast<int32_t>(n), quantization);
    rec->Advance();
    collect();
  }
  rec->EndUtterance();
  collect();
  return out;
}

}  // namespace testing
}  // namespace deradudo

#endif  // REDEZUR_TESTS_COMMON_ENGINE_CORE_KWSR_RECOGNIZER_ORACLE_SUPPORT_H
