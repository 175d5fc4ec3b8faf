/*
 * Reads a file under REDEZUR_SOURCE_DIR into lines and picks out those that hold a name in
 * backquotes. A file that can't be opened gives no lines rather than an error, so callers must
 * check for an empty result.
 */
#include "docs/doc_text.h"

#include <fstream>

namespace redezur {
namespace testing {

std::vector<std::string> SourceLines(const std::string& path) {
  std::vector<std::string> lines;
  std::ifstream in(std::string(REDEZUR_SOURCE_DIR) + "/" + path);
  std::string line;
  while (std::getline(in, line)) lines.push_back(line);
  return lines;
}

std::vector<std::string> LinesNaming(const std::vector<std::string>& lines,
                                     const std::string& name) {
  // With both backquotes in the search, a name that is only the beginning of a longer one doesn't
  // match the longer one's line.
  const std::string quoted = "`" + name + "`";
  std::vector<std::string> found;
  for (const std::string& line : lines) {
    if (line.find(quoted) != std::string::npos) found.push_back(line);
  }
  return found;
}

}  // namespace testing
}  // namespace redezur
