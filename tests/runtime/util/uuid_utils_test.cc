#include "runtime/util/uuid_utils.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

namespace redezur {
namespace {

bool IsLowerHex(const std::string& text) {
  for (char c : text) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) {
      return false;
    }
  }
  return true;
}

TEST(UuidUtilsTest, TextsAre32LowerHexDigitsAndDistinct) {
  std::set<std::string> seen;
  for (int i = 0; i < 1000; ++i) {
    std::string id = GenerateUuidText();
    ASSERT_EQ(32u, id.size()) << id;
    ASSERT_TRUE(IsLowerHex(id)) << id;
    seen.insert(id);
  }
  EXPECT_EQ(1000u, seen.size());
}

TEST(UuidUtilsTest, CarriesVersionAndVariantOfTheGenerator) {
  // Digit 12 is the version (4 random, 1 time-based); digit 16 the RFC 4122
  // variant (8..b). A text built from the wrong bytes or order fails here.
  std::string id = GenerateUuidText();
  ASSERT_EQ(32u, id.size());
  EXPECT_TRUE(id[12] == '4' || id[12] == '1') << id;
  EXPECT_NE(std::string::npos, std::string("89ab").find(id[16])) << id;
}

}  // namespace
}  // namespace redezur
