// The one parse of outside texts: every hostile text ends in its named
// result, never in an exception, and what parses is the document.
#include <gtest/gtest.h>

#include <string>

#include "runtime/json/json_helpers.h"

namespace redezur {
namespace config_json {
namespace {

// Nested(3) is "[[[]]]": a valid array nested exactly depth levels, so the cases can sit just
// below, on and just past the limit of 1000.
std::string Nested(size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); }

// code is expected twice, as ParseText's return value and as error.code.
struct ParseCase {
  const char* name;
  std::string text;
  bool fail_if_extra;
  bool object_only;
  int code;
};

TEST(ParseTextTest, EveryTextEndsInItsNamedResult) {
  const std::string big(10u << 20, 'x');
  const ParseCase cases[] = {
      {"Depth999", Nested(999), false, false, kJsonParsed},
      {"Depth1000", Nested(1000), false, false, kJsonParsed},
      {"Depth1001", Nested(1001), false, false, kJsonTooDeep},
      {"Depth100000", Nested(100000), false, false, kJsonTooDeep},
      {"ObjectsDepth1001", std::string(1001, '{'), false, false, kJsonTooDeep},
      {"UnclosedDepth1000", std::string(1000, '['), false, false, kJsonSyntaxError},
      // Brackets inside strings, escaped quotes included, are no nesting.
      {"BracketsInStrings",
       "{\"a\":\"" + std::string(5000, '[') + "\\\"" + std::string(5000, '{') + "\"}", false, true,
       kJsonParsed},
      {"TenMegabyteString", "{\"a\":\"" + big + "\"}", false, true, kJsonParsed},
      {"TenMegabyteBrackets", std::string(10u << 20, '['), false, false, kJsonTooDeep},
      {"BadUtf8InString", "{\"a\":\"\xff\xfe\xc3\"}", false, true, kJsonParsed},
      {"BadUtf8OutsideString", "{\xff}", false, false, kJsonSyntaxError},
      {"Empty", "", false, false, kJsonSyntaxError},
      {"ExtraTextAllowed", "{} trailing", false, true, kJsonParsed},
      {"ExtraTextRefused", "{} trailing", true, false, kJsonSyntaxError},
      {"ArrayWhereObjectAsked", "[1]", false, true, kJsonNotObject},
      {"StringWhereObjectAsked", "\"s\"", false, true, kJsonNotObject},
      {"AnyRoot", "\"s\"", true, false, kJsonParsed},
  };
  for (const ParseCase& c : cases) {
    SCOPED_TRACE(c.name);
    ParseOptions options;
    options.fail_if_extra = c.fail_if_extra;
    options.object_only = c.object_only;
    // A recognizable value goes in, so a failed parse that cleared or half filled the output shows
    // up below.
    Json::Value out("untouched");
    ParseError error;
    // If ParseText throws, code keeps this -1.
    int code = -1;
    EXPECT_NO_THROW(code = ParseText(c.text, &out, options, &error));
    EXPECT_EQ(c.code, code) << ParseResultName(code);
    EXPECT_EQ(c.code, error.code);
    EXPECT_EQ(c.code == kJsonNotObject, error.not_object);
    if (c.code == kJsonParsed) {
      // No case's text parses to the string "untouched", so inequality proves that the output was
      // written.
      EXPECT_NE(Json::Value("untouched"), out);
    } else {
      EXPECT_EQ(Json::Value("untouched"), out) << "a failed parse changed its output";
    }
  }
}

TEST(ParseTextTest, NullTextAndTheDocumentRead) {
  Json::Value out;
  // The length of 3 claims there is text; the null pointer still gets its own result instead of
  // being read.
  EXPECT_EQ(kJsonNoText, ParseText(nullptr, 3, &out));
  ASSERT_EQ(kJsonParsed, ParseText(std::string(R"({"a":[1,{"b":"c"}]})"), &out));
  EXPECT_EQ("c", out["a"][1]["b"].asString());
  // A parse error still says where the text went wrong.
  ParseError error;
  EXPECT_EQ(kJsonSyntaxError,
            ParseText(std::string(R"({"a":1 "b":2})"), &out, ParseOptions(), &error));
  // Offsets count from 0: the byte at 7 is the quote that opens "b", where a comma or closing
  // brace had to come.
  EXPECT_EQ(7, error.offset);
}

// The result is the deepest level reached. In the third case the escaped quote leaves the string
// open, so the bracket after it does not count and the depth is 1. In the last, four unmatched
// closers must not take the level below zero: from -4 the final opener would never reach 1.
TEST(ParseTextTest, NestingDepthSkipsStringsAndStopsPastItsLimit) {
  struct Case {
    std::string text;
    int limit;
    int depth;
  } cases[] = {
      {"[{\"a\":[1]}]", 10, 3}, {"\"[[[\"", 10, 0},
      {"[\"\\\"[\"]", 10, 1},   {Nested(50), 10, 11},  // counting stops one past the limit
      {"]]]][", 10, 1},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.depth, NestingDepth(c.text.data(), c.text.size(), c.limit)) << c.text;
  }
}

// The older entry points go through the same parse.
TEST(ParseTextTest, ObjectAndDocumentHelpersRefuseDeepTexts) {
  Json::Value out;
  ParseError error;
  EXPECT_FALSE(ParseObject(Nested(1001), &out, &error));
  // The root is an array, yet the result is kJsonTooDeep and not kJsonNotObject: depth is judged
  // before the kind of root.
  EXPECT_EQ(kJsonTooDeep, error.code);
  EXPECT_TRUE(out.isNull());
  EXPECT_FALSE(ParseDocument(Nested(100000), &out, false));
  EXPECT_TRUE(ParseDocument(Nested(1000), &out, true));
  EXPECT_TRUE(out.isArray());
}

}  // namespace
}  // namespace config_json
}  // namespace redezur
