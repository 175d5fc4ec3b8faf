/*
 * Checks JSON texts against expected documents by normalizing both in a single Python run and
 * comparing the results pair by pair.
 */
#include "testing/dialog/golden_json.h"

#include <gtest/gtest.h>

#include "testing/base/python_json_batch.h"

namespace redezur {
namespace testing {

void ExpectPythonsJson(const std::vector<std::string>& labels,
                       const std::vector<std::string>& expected,
                       const std::vector<std::string>& texts) {
  ASSERT_EQ(expected.size(), labels.size());
  ASSERT_EQ(texts.size(), labels.size());
  // One interpreter for all: expected and actual documents interleaved.
  std::vector<std::string> docs;
  for (size_t i = 0; i < labels.size(); ++i) {
    docs.push_back(expected[i]);
    docs.push_back(texts[i]);
  }
  // Pair i sits at 2 * i (expected) and 2 * i + 1 (actual), so label 1 owns entries 2 and 3.
  const std::vector<std::string> normal = PythonNormalizeJson(docs);
  ASSERT_EQ(normal.size(), docs.size()) << "python3 did not run";
  for (size_t i = 0; i < labels.size(); ++i) {
    ASSERT_NE(normal[2 * i], "INVALID") << labels[i] << ": bad expected text " << expected[i];
    EXPECT_EQ(normal[2 * i + 1], normal[2 * i]) << labels[i];
    // Stricter than the comparison above: a stray space or another member order in the raw text
    // fails only here.
    EXPECT_EQ(texts[i], normal[2 * i + 1]) << labels[i];
  }
}

}  // namespace testing
}  // namespace redezur
