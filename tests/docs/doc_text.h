#ifndef REDEZUR_TESTS_DOCS_DOC_TEXT_H
#define REDEZUR_TESTS_DOCS_DOC_TEXT_H

#include <string>
#include <vector>

namespace redezur {
namespace testing {

// A text file of the source tree (path from its root) as lines; empty when
// it cannot be read.
std::vector<std::string> SourceLines(const std::string& path);

// The lines that hold `name` in backquotes, as the reference writes a key
// or a code name.
std::vector<std::string> LinesNaming(const std::vector<std::string>& lines,
                                     const std::string& name);

}  // namespace testing
}  // namespace redezur

#endif  // REDEZUR_TESTS_DOCS_DOC_TEXT_H
