#ifndef REDEZUR_TESTS_TESTING_DIALOG_GOLDEN_JSON_H
#define REDEZUR_TESTS_TESTING_DIALOG_GOLDEN_JSON_H

#include <string>
#include <vector>

namespace redezur {
namespace testing {

// Golden check against Python's json module: texts[i] must be the same
// document as expected[i] (members in any order there) and byte for byte
// what Python writes for it (compact, members ascending). Test failures
// name labels[i].
void ExpectPythonsJson(const std::vector<std::string>& labels,
                       const std::vector<std::string>& expected,
                       const std::vector<std::string>& texts);

}  // namespace testing
}  // namespace redezur

#endif  // REDEZUR_TESTS_TESTING_DIALOG_GOLDEN_JSON_H
