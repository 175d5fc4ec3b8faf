/*
 * Checks the text helpers that clean and shorten data: dropping null JSON members, masking a value
 * behind a key, and cutting long texts for the log. The JSON cases go from text to value and back
 * to compact text, so that plain strings can be compared.
 */
#include "runtime/util/text_utils.h"

#include <gtest/gtest.h>

#include <string>

#include "testing/base/case_name.h"

namespace redezur {
namespace {

TEST(TextUtilsTest, IsNullOrEmpty) {
  EXPECT_TRUE(IsNullOrEmpty(nullptr));
  EXPECT_TRUE(IsNullOrEmpty(""));
  EXPECT_FALSE(IsNullOrEmpty(" "));
  EXPECT_FALSE(IsNullOrEmpty("a"));
}

// Empty indentation puts the output on one line without blanks. Members come out sorted by key, so
// expected texts must list them in that order.
std::string Compact(const Json::Value& value) {
  Json::StreamWriterBuilder builder;
  builder["indentation"] = "";
  return Json::writeString(builder, value);
}

Json::Value Parse(const std::string& text) {
  Json::Value value;
  Json::CharReaderBuilder builder;
  std::string errors;
  std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
  // A parse error is reported but does not stop the test, so the comparison that follows may fail
  // as well.
  EXPECT_TRUE(reader->parse(text.data(), text.data() + text.size(), &value, &errors)) << errors;
  return value;
}

struct NullCase {
  const char* input;
  const char* expected;
};

class RemoveNullMembersTest : public ::testing::TestWithParam<NullCase> {};

TEST_P(RemoveNullMembersTest, RemovesNullMembersKeepsNullElements) {
  Json::Value value = Parse(GetParam().input);
  RemoveNullMembers(value);
  EXPECT_EQ(GetParam().expected, Compact(value));
}

// An object emptied by the removal stays as {}. A null array element stays too, since removing it
// would shift the ones behind it. The last row has neighbouring nulls, which a loop that deletes
// while it walks could skip.
INSTANTIATE_TEST_SUITE_P(
    Cases, RemoveNullMembersTest,
    ::testing::Values(NullCase{R"({"a":null,"b":1})", R"({"b":1})"},
                      NullCase{R"({"a":{"x":null,"y":{"z":null}},"n":null})", R"({"a":{"y":{}}})"},
                      NullCase{R"({"list":[null,{"k":null,"v":2},[{"q":null}]]})",
                               R"({"list":[null,{"v":2},[{}]]})"},
                      NullCase{R"([null,{"a":null}])", R"([null,{}])"},
                      NullCase{R"("text")", R"("text")"},
                      NullCase{R"({"a":null,"b":null,"c":null})", R"({})"}),
    [](const ::testing::TestParamInfo<NullCase>& info) {
      return redezur::testing::CaseName(info.index, info.param.input);
    });

// Where no quote cuts the walk short, 2 * keep + 1 characters after the key stay readable: keep 5
// leaves 11, and keep 2 leaves the five letters ABCDE. After that, up to count characters are
// masked, fewer if a quote or the end comes first.
struct MaskCase {
  const char* name;
  const char* text;
  const char* key;
  int keep;
  int count;
  const char* expected;
};

class MaskSensitiveTextTest : public ::testing::TestWithParam<MaskCase> {};

TEST_P(MaskSensitiveTextTest, MasksAfterKey) {
  const MaskCase& c = GetParam();
  std::string out = "untouched";
  const char* result = MaskSensitiveText(c.text, &out, c.key, c.keep, c.count, 'X');
  EXPECT_EQ(c.expected, out);
  // Compares pointers: the result points into out and is valid only as long as out is not changed.
  EXPECT_EQ(out.c_str(), result);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, MaskSensitiveTextTest,
    ::testing::Values(
        // Key followed by 16 characters: first 11 and the last stay.
        MaskCase{"TokenKey", "token=ABCDEFGHIJKLMNOP", "token=", 5, 4, "token=ABCDEFGHIJKXXXXP"},
        MaskCase{"PrefixBeforeKey", "id=1&token=ABCDEFGHIJKLMNOP&x", "token=", 5, 4,
                 "id=1&token=ABCDEFGHIJKXXXXP&x"},
        MaskCase{"KeyMissingCopies", "secret=ABCDEFGHIJKLMNOP", "token=", 5, 4,
                 "secret=ABCDEFGHIJKLMNOP"},
        // Masking stops at the closing quote of a JSON value.
        MaskCase{"StopsAtQuote", R"({"token":"ABCDEFGHIJKL"})", "\"token\":", 3, 20,
                 R"({"token":"ABCDEFXXXXXX"})"},
        // A quote inside the kept walk ends the walk after it.
        MaskCase{"QuoteEndsWalk", R"(k=a"bcdefgh)", "k=", 5, 2, R"(k=a"bcdefXX)"},
        MaskCase{"StopsAtEnd", "token=ABCDEFGHIJKLM", "token=", 5, 10, "token=ABCDEFGHIJKXX"},
        MaskCase{"NothingAfterKey", "token=A", "token=", 5, 4, "token=A"},
        MaskCase{"EmptyKeyFoundAtStart", "ABCDEFGHIJKLMNOP", "", 2, 3, "ABCDEXXXIJKLMNOP"},
        MaskCase{"CountZero", "token=ABCDEFGHIJKLMNOP", "token=", 5, 0, "token=ABCDEFGHIJKLMNOP"}),
    [](const ::testing::TestParamInfo<MaskCase>& info) { return info.param.name; });

TEST(MaskSensitiveTextEmptyTest, EmptyOrNullTextLeavesOutputUnchanged) {
  // The old content stays and is returned, so a caller that reuses a string gets the previous text
  // back for empty input.
  std::string out = "before";
  EXPECT_STREQ("before", MaskSensitiveText("", &out, "token=", 5, 4, 'X'));
  EXPECT_STREQ("before", MaskSensitiveText(nullptr, &out, "token=", 5, 4, 'X'));
  EXPECT_EQ(nullptr, MaskSensitiveText("token=abc", nullptr, "token=", 5, 4, 'X'));
}

// Outside texts reach a log line cut to a bounded length, never split
// inside a UTF-8 character, with their real length.
TEST(TextUtilsTest, TextForLogCapsTheLength) {
  struct Case {
    std::string text;
    size_t max;
    std::string expected;
  };
  const std::string big(100 * 1024, 'x');
  // The length note comes on top of max, so the result can be longer than max. A text of exactly
  // max bytes gets no note. In the two-byte character row, byte 8 would be the first half of the
  // character, so only 7 bytes stay. The z after it also ends the hex escape, which a letter from
  // a to f would extend.
  const Case cases[] = {
      {"", 8, ""},
      {"short", 8, "short"},
      {"exactly8", 8, "exactly8"},
      {"ninechars", 8, "ninechar...(9 bytes)"},
      // "\xc3\xa9" is one character: a cut in its middle backs off before it.
      {"abcdefg\xc3\xa9z", 8, "abcdefg...(10 bytes)"},
      {big, kMaxLoggedTextBytes, std::string(kMaxLoggedTextBytes, 'x') + "...(102400 bytes)"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(TextForLog(c.text, c.max), c.expected) << c.text.substr(0, 16);
  }
  EXPECT_EQ(TextForLog(big), TextForLog(big, kMaxLoggedTextBytes));
}

}  // namespace
}  // namespace redezur
