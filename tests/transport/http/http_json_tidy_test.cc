/*
 * Checks that JsonStringTidy turns a string value holding a JSON object or array into nested JSON,
 * and gives back other text as it came. A table pairs inputs with exact outputs, and a separate
 * test pins the log line for input with nothing to unescape.
 */
#include "transport/http/http_json_tidy.h"

#include <gtest/gtest.h>

#include <string>

#include "testing/base/log_capture.h"

namespace convtrans {
namespace {

// Gives balanced nested arrays: Deep(2) is "[[]]", so the text is 2 * depth characters long.
std::string Deep(size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); }

// An escaped string is unnested when it parses as an object or array: "[1,\"x\"]" becomes [1,"x"],
// while "12" and "\"x\"" stay strings. An inner array 300 levels deep is unnested; at 1001 levels
// the whole body is kept.
TEST(HttpJsonTidy, NestsStringsThatHoldJsonAndKeepsEverythingElse) {
  const struct {
    const char* name;
    std::string in;
    std::string out;
  } cases[] = {
      {"no_backslash", R"({"a":"{b}"})", R"({"a":"{b}"})"},
      {"escaped_object", R"({"a":"{\"b\":1}","n":2})", R"({"a":{"b":1},"n":2})"},
      {"escaped_array", R"({"list":"[1,\"x\"]"})", R"({"list":[1,"x"]})"},
      {"inside_array", R"([{"a":"{\"b\":true}"}])", R"([{"a":{"b":true}}])"},
      {"two_levels", R"({"a":"{\"b\":\"{\\\"c\\\":2}\"}"})", R"({"a":{"b":{"c":2}}})"},
      // Backslashes that are part of the data survive.
      {"escaped_backslash", R"({"a":"{\"p\":\"C:\\\\x\"}"})", R"({"a":{"p":"C:\\x"}})"},
      {"quoted_text_untouched", R"({"say":"he said \"hi\""})", R"({"say":"he said \"hi\""})"},
      {"number_text_stays_text", R"({"n":"12","q":"\"x\""})", R"({"n":"12","q":"\"x\""})"},
      {"not_json", R"(plain \ text)", R"(plain \ text)"},
      {"broken_inner", R"({"a":"{\"b\":"})", R"({"a":"{\"b\":"})"},
      // Deep bodies: tidied within the parser's bound, kept whole past it.
      {"deep_body", R"({"q":"\"x\"","d":)" + Deep(300) + "}",
       R"({"q":"\"x\"","d":)" + Deep(300) + "}"},
      {"deep_inner_string", R"({"a":")" + Deep(300) + R"(","q":"\"x\""})",
       R"({"a":)" + Deep(300) + R"(,"q":"\"x\""})"},
      {"too_deep_body", R"({"q":"\"x\"","d":)" + std::string(100000, '['),
       R"({"q":"\"x\"","d":)" + std::string(100000, '[')},
      {"too_deep_inner_string", R"({"a":")" + Deep(1001) + R"(","q":"\"x\""})",
       R"({"a":")" + Deep(1001) + R"(","q":"\"x\""})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    redezur::testing::LogCapture quiet;
    EXPECT_EQ(JsonStringTidy(c.in), c.out);
  }
}

// "{}" holds no backslash, so it must come back unchanged and leave the marker in the log.
TEST(HttpJsonTidy, LogsWhenThereIsNothingToTidy) {
  redezur::testing::LogCapture logs;
  EXPECT_EQ(JsonStringTidy("{}"), "{}");
  EXPECT_TRUE(logs.Contains("no-JsonStringTidy"));
}

}  // namespace
}  // namespace convtrans
