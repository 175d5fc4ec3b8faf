#ifndef REDEZUR_TESTS_COMMON_ENGINE_CORE_KWSR_DECODER_OPENFST_UTIL_H
#define REDEZUR_TESTS_COMMON_ENGINE_CORE_KWSR_DECODER_OPENFST_UTIL_H

#include <cstdint>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "testing/base/child_process.h"

namespace deradudo {
namespace testing {

// One successful path of a printed acyclic FST.
struct FstPath {
  std::vector<int32_t> inputs;   // non-epsilon input labels
  std::vector<int32_t> outputs;  // non-epsilon output labels
  double weight = 0.0;
};

// Runs a shell pipeline of the OpenFst tools; false when it fails.
inline bool RunShell(const std::string& command, std::string* out) {
  return redezur::testing::RunCommand({"/bin/sh", "-c", "set -e; " + command}, out) == 0;
}

// Every successful path of fstprint output (no symbol tables, acyclic).
inline std::vector<FstPath> PrintedPaths(const std::string& printed) {
  struct Arc {
    int32_t next, in, out;
    double w;
  };
  std::map<int32_t, std::vector<Arc>> arcs;
  std::map<int32_t, double> finals;
  int32_t start = -1;
  std::istringstream lines(printed);
  std::string line;
  while (std::getline(lines, line)) {
    std::istringstream f(line);
    std::vector<std::string> cols;
    for (std::string c; f >> c;) cols.push_back(c);
    if (cols.empty()) continue;
    const int32_t src = std::stoi(cols[0]);
    if (start < 0) start = src;
    if (cols.size() >= 4) {
      arcs[src].push_back({std::stoi(cols[1]), std::stoi(cols[2]), std::stoi(cols[3]),
                           cols.size() > 4 ? std::stod(cols[4]) : 0.0});
    } else {
      finals[src] = cols.size() > 1 ? std::stod(cols[1]) : 0.0;
    }
  }
  std::vector<FstPath> paths;
  if (start < 0) return paths;
  std::vector<std::pair<int32_t, FstPath>> stack{{start, FstPath()}};
  while (!stack.empty()) {
    auto [state, path] = stack.back();
    stack.pop_back();
    auto fin = finals.find(state);
    if (fin != finals.end()) {
      FstPath done = path;
      done.weight += fin->second;
      paths.push_back(done);
    }
    for (const Arc& a : arcs[state]) {
      FstPath next = path;
      if (a.in != 0) next.inputs.push_back(a.in);
      if (a.out != 0) next.outputs.push_back(a.out);
      next.weight += a.w;
      stack.push_back({a.next, next});
    }
  }
  return paths;
}

// OpenFst text of a linear acceptor over the labels.
inline std::string LinearAcceptorText(const std::vector<int32_t>& labels) {
  std::ostringstream os;
  for (size_t i = 0; i < labels.size(); ++i) {
    os << i << "\t" << i + 1 << "\t" << labels[i] << "\t" << labels[i] << "\n";
  }
  os << labels.size() << "\n";
  return os.str();
}

}  // namespace testing
}  // namespace deradudo

#endif  // REDEZUR_TESTS_COMMON_ENGINE_CORE_KWSR_DECODER_OPENFST_UTIL_H
