#ifndef REDEZUR_TESTS_TESTING_WORKSPACE_STARTER_WORKSPACE_H
#define REDEZUR_TESTS_TESTING_WORKSPACE_STARTER_WORKSPACE_H

#include <string>

#include "testing/base/child_process.h"

namespace redezur {
namespace testing {

// The tool users run: the tests' workspaces come from the same source.
inline std::string StarterWorkspaceTool() {
  return std::string(REDEZUR_SOURCE_DIR) + "/tools/workspace/make_workspace.py";
}

// Fills `dir` with the starter workspace (canceller, detector and spotter
// files); false when the tool failed, its output in *out.
inline bool MakeStarterWorkspace(const std::string& dir, std::string* out = nullptr) {
  std::string text;
  const int code = RunCommand({"/usr/bin/python3", StarterWorkspaceTool(), dir}, &text);
  if (out != nullptr) *out = text;
  return code == 0;
}

}  // namespace testing
}  // namespace redezur

#endif  // REDEZUR_TESTS_TESTING_WORKSPACE_STARTER_WORKSPACE_H
