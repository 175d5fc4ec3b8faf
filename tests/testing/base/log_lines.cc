/*
 * Narrows captured log pieces by priority and tag prefix, then by a substring of the text, keeping
 * the order of capture.
 */
#include "testing/base/log_lines.h"

namespace redezur {
namespace testing {

std::vector<std::string> LinesOf(const LogCapture& logs, const std::string& module, int priority) {
  // The closing colon ends the module name: module "Net" matches the tag "Quenla::Net:12" but not
  // "Quenla::Network:12".
  const std::string prefix = "Quenla::" + module + ":";
  std::vector<std::string> lines;
  for (const LogCapture::Piece& piece : logs.Pieces()) {
    if (piece.priority == priority && piece.tag.compare(0, prefix.size(), prefix) == 0) {
      lines.push_back(piece.text);
    }
  }
  return lines;
}

std::vector<std::string> LinesWith(const LogCapture& logs, const std::string& module, int priority,
                                   const std::string& needle) {
  std::vector<std::string> lines;
  for (std::string& line : LinesOf(logs, module, priority)) {
    if (line.find(needle) != std::string::npos) lines.push_back(std::move(line));
  }
  return lines;
}

}  // namespace testing
}  // namespace redezur
