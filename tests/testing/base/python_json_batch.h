#ifndef REDEZUR_TESTS_TESTING_BASE_PYTHON_JSON_BATCH_H
#define REDEZUR_TESTS_TESTING_BASE_PYTHON_JSON_BATCH_H

#include <string>
#include <vector>

namespace redezur {
namespace testing {

// Python's json module as an independent reference for many documents at
// once (one interpreter for the whole list): each loaded and written back
// with sorted keys, no blanks and no final line feed. A document that does
// not load gives "INVALID". Empty when the interpreter is missing or fails.
std::vector<std::string> PythonNormalizeJson(const std::vector<std::string>& docs);

}  // namespace testing
}  // namespace redezur

#endif  // REDEZUR_TESTS_TESTING_BASE_PYTHON_JSON_BATCH_H
