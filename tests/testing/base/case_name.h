#ifndef REDEZUR_TESTS_TESTING_BASE_CASE_NAME_H
#define REDEZUR_TESTS_TESTING_BASE_CASE_NAME_H

#include <cstddef>
#include <string>

namespace redezur {
namespace testing {

// A parameterised case's name from any text: the case's index, then the text
// (at most 40 characters) with every character a test name may not hold
// made '_'. The index keeps names unique where texts differ only there.
std::string CaseName(size_t index, const std::string& text);

}  // namespace testing
}  // namespace redezur

#endif  // REDEZUR_TESTS_TESTING_BASE_CASE_NAME_H
