#ifndef REDEZUR_TESTS_TESTING_BASE_PYTHON_JSON_H
#define REDEZUR_TESTS_TESTING_BASE_PYTHON_JSON_H

#include <string>

namespace redezur {
namespace testing {

// An independent reference writer for the library's compact JSON texts:
// Python's json module loads input_json into `obj`, runs the Python
// statements (may be empty; e.g. 'obj["header"]["x"] = "y"') and writes obj
// back with sorted keys and no blanks and no final line feed. Returns false
// when the interpreter is missing or fails.
bool PythonCompactJson(const std::string& input_json, const std::string& statements,
                       std::string* out);

}  // namespace testing
}  // namespace redezur

#endif  // REDEZUR_TESTS_TESTING_BASE_PYTHON_JSON_H
