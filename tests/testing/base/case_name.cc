/*
 * Builds a test name byte by byte, so index 3 with the text "a-b c" gives 3_a_b_c.
 */
#include "testing/base/case_name.h"

#include <cctype>

namespace redezur {
namespace testing {

std::string CaseName(size_t index, const std::string& text) {
  constexpr size_t kMaxText = 40;
  std::string name = std::to_string(index) + "_";
  for (size_t i = 0; i < text.size() && i < kMaxText; ++i) {
    // A negative char would be undefined input for isalnum.
    const unsigned char c = static_cast<unsigned char>(text[i]);
    name += std::isalnum(c) ? static_cast<char>(c) : '_';
  }
  return name;
}

}  // namespace testing
}  // namespace redezur
