/*
 * Checks how keyword lists in JSON become KeywordParams records and how the records are written
 * back as JSON. Most tests pass text through Read, which compares the code from ReadJson and
 * returns the records for field checks; single entries go through ParseEntry to ReadJsonKeyword.
 * Code 0 means the text was accepted and 2 that it was refused, and a refused list can still leave
 * the records read before the failure. The nesting test sends the same texts through three entry
 * points and expects the same code from each.
 */
#include "common/engine_core/kwsr/decoder/keyword_list.h"

#include <gtest/gtest.h>
#include <json/reader.h>

#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "common/engine_core/kwsr/decoder/graph_builder.h"
#include "testing/base/log_capture.h"

namespace deradudo {
namespace {

// Uses EXPECT because ASSERT can't be used in a function that returns a value. A wrong code
// therefore doesn't stop the test, so callers that index into the result first assert its size.
std::vector<KeywordParams> Read(const std::string& text, int expected_code) {
  std::vector<KeywordParams> keywords;
  EXPECT_EQ(expected_code, ReadJson(text.c_str(), &keywords)) << text;
  return keywords;
}

Json::Value ParseEntry(const std::string& text) {
  Json::Value value;
  Json::CharReaderBuilder builder;
  std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
  std::string errors;
  EXPECT_TRUE(reader->parse(text.data(), text.data() + text.size(), &value, &errors)) << text;
  return value;
}

TEST(KeywordListTest, DefaultsOfANameOnlyEntry) {
  auto k = Read(R"({"word_list":[{"name":"hi there"}]})", 0);
  ASSERT_EQ(1u, k.size());
  EXPECT_EQ("hi there", k[0].name);
  EXPECT_EQ("wakeup", k[0].type);
  EXPECT_EQ(-10.0f, k[0].amscore_thres);
  EXPECT_EQ(10.0f, k[0].max_dur);
  EXPECT_EQ(1.0f, k[0].threshold1_transmit);
  EXPECT_EQ(101.0f, k[0].threshold2_transmit);
  EXPECT_TRUE(k[0].activation);
  EXPECT_FALSE(k[0].is_main);
}

TEST(KeywordListTest, ListShapes) {
  struct Case {
    const char* text;
    int code;
    size_t count;
    const char* log;
  };
  // Two kinds of bad entry behave differently. A missing, null or blank name skips that entry with
  // a log line and the list still gives 0, while a bad value ends the list with 2: of "b", "a",
  // "c" only "b" is kept, because "a" fails and "c" is not reached. Transmit lists of unequal
  // length, here two values against one, count as a bad value too.
  const Case cases[] = {
      {R"({"word_list":[]})", 0, 0, nullptr},
      {R"({"word_list":{}})", 2, 0, "Expecting a list in keyword/filler Json"},
      {R"({"other":[]})", 2, 0, "Expecting a list in keyword/filler Json"},
      {R"({"word_list":null})", 2, 0, "Expecting a list in keyword/filler Json"},
      {R"([1,2])", 2, 0, "Expecting a list in keyword/filler Json"},
      {"{not json", 2, 0, "Failed parsing keyword/filler Json"},
      {R"({"word_list":[{"name":" \t "},{"name":"ok"}]})", 0, 1, "bad keyword string found"},
      {R"({"word_list":[{"lm_boost":1},{"name":null},{"name":"ok"}]})", 0, 1,
       "wrong keyword format"},
      {R"({"word_list":[{"name":12}]})", 0, 1, nullptr},
      // Values of the wrong type fail the list instead of throwing; what was
      // read before stays.
      {R"({"word_list":[{"name":"b"},{"name":"a","threshold1":"high"},{"name":"c"}]})", 2, 1,
       "bad keyword entry"},
      {R"({"word_list":[{"name":"a","is_main":[1]}]})", 2, 0, "bad keyword entry"},
      {R"({"word_list":[{"name":"a","vec_threshold1_transmit":"1|2",
          "vec_threshold2_transmit":"5"}]})",
       2, 0, "bad keyword entry"},
  };
  for (const Case& c : cases) {
    // Created anew in each round, so a line logged by an earlier case can't satisfy the check of a
    // later one.
    redezur::testing::LogCapture log;
    EXPECT_EQ(c.count, Read(c.text, c.code).size()) << c.text;
    if (c.log != nullptr) {
      EXPECT_TRUE(log.Contains(c.log)) << c.text << "\n" << log.Text();
    }
  }
  std::vector<KeywordParams> none;
  EXPECT_EQ(2, ReadJson(nullptr, &none));
  KeywordParams one;
  EXPECT_EQ(2, ReadJsonKeyword(ParseEntry(R"({"name":"a","max_dur":{}})"), &one));
  // An empty name is an error for the single-entry reader, whereas a blank name inside a list only
  // drops that entry.
  EXPECT_EQ(2, ReadJsonKeyword(ParseEntry(R"({"name":""})"), &one));
  EXPECT_EQ(0, ReadJsonKeyword(ParseEntry(R"({"name":"a","max_dur":3})"), &one));
  EXPECT_EQ(3.0f, one.max_dur);
}

TEST(KeywordListTest, ValueConversions) {
  // Values convert across JSON types: true becomes 1.0 in a float field, 1 and 0 become booleans,
  // 3.5 and false become their text in string fields, and the null min_dur ends up as 0.
  auto k = Read(R"({"word_list":[{"name":"a","lm_boost":true,"am_boost":2,"is_main":1,
      "activation":0,"cc_name":3.5,"pinyin":false,"type":"main","threshold1":-0.25,
      "self_define":true,"high_threshold":0.75,"min_dur":null}]})",
                0);
  ASSERT_EQ(1u, k.size());
  EXPECT_EQ(1.0f, k[0].lm_boost);
  EXPECT_EQ(2.0f, k[0].am_boost);
  EXPECT_TRUE(k[0].is_main);
  EXPECT_FALSE(k[0].activation);
  EXPECT_EQ("3.5", k[0].cc_name);
  EXPECT_EQ("false", k[0].pinyin);
  EXPECT_EQ("main", k[0].type);
  EXPECT_EQ(-0.25f, k[0].threshold1);
  EXPECT_TRUE(k[0].self_define);
  EXPECT_EQ(0.75f, k[0].high_threshold);
  EXPECT_EQ(0.0f, k[0].min_dur);
}

TEST(KeywordListTest, TransmitLevels) {
  struct Case {
    const char* keys;
    int32_t level;
    float t1;
    float t2;
  };
  // The level is clamped to the indexes of the list: 7 with three values becomes 2 and picks 0.3
  // and 3, while -4 becomes 0 and picks 0.1. A list that is absent leaves its default, 1 or 101,
  // and with no list at all the level falls to 0.
  const Case cases[] = {
      {R"("vec_threshold1_transmit":"0.1|0.2,0.3","vec_threshold2_transmit":"1,2,3",
          "transmit_level":7)",
       2, 0.3f, 3.0f},
      {R"("vec_threshold1_transmit":"0.1|0.2,0.3","transmit_level":-4)", 0, 0.1f, 101.0f},
      {R"("vec_threshold1_transmit":"0.1&0.2","vec_threshold2_transmit":"5&6")", 0, 0.1f, 5.0f},
      {R"("transmit_level":3)", 0, 1.0f, 101.0f},
  };
  for (const Case& c : cases) {
    auto k = Read(std::string(R"({"word_list":[{"name":"a",)") + c.keys + "}]}", 0);
    ASSERT_EQ(1u, k.size()) << c.keys;
    EXPECT_EQ(c.level, k[0].transmit_level) << c.keys;
    EXPECT_FLOAT_EQ(c.t1, k[0].threshold1_transmit) << c.keys;
    EXPECT_FLOAT_EQ(c.t2, k[0].threshold2_transmit) << c.keys;
  }
}

TEST(KeywordListTest, ListValues) {
  struct Case {
    const char* text;
    std::vector<float> values;
  };
  // Empty fields are dropped, so "0.5||1.5" has two values. A field that is no number gives 0 and
  // so does the one after it: "1|x|3" keeps three entries but loses the 3.
  const Case cases[] = {
      {"0.5||1.5", {0.5f, 1.5f}},
      {"1|x|3", {1.0f, 0.0f, 0.0f}},
      {" 2 \t3", {2.0f, 3.0f}},
      {"", {}},
  };
  for (const Case& c : cases) {
    auto k = Read(
        std::string(R"({"word_list":[{"name":"a","each_subseg_min_dur":")") + c.text + "\"}]}", 0);
    ASSERT_EQ(1u, k.size()) << c.text;
    EXPECT_EQ(c.values, k[0].each_subseg_min_dur) << c.text;
  }
}

// Keyword texts come from the host: nesting past the parser's bound is a
// refused list, never an exception.
TEST(KeywordListTest, DeepTextsAreRefusedWithTheListCode) {
  const auto list_at = [](size_t depth) {
    // The outer object, the list and the entry already make three levels, so depth 1000 needs 997
    // brackets. The depth must be at least 3, or the unsigned subtraction wraps.
    return R"({"word_list":[{"name":"a","x":)" + std::string(depth - 3, '[') +
           std::string(depth - 3, ']') + "}]}";
  };
  struct Case {
    const char* name;
    std::string text;
    int code;
  };
  const Case cases[] = {
      {"depth_1000", list_at(1000), 0},
      {"depth_1001", list_at(1001), 2},
      {"depth_100000", list_at(100000), 2},
      {"unclosed", std::string(100000, '{'), 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    redezur::testing::LogCapture log;
    std::vector<KeywordParams> keywords;
    // No case expects -1, so a first call that throws before assigning can't pass for a 0 or a 2.
    int code = -1;
    EXPECT_NO_THROW(code = ReadJson(c.text.c_str(), &keywords));
    EXPECT_EQ(c.code, code);
    std::vector<KeywordParams> held(1);
    // Has the name used in the texts, so the accepted list finds a record to update.
    held[0].name = "a";
    EXPECT_NO_THROW(code = ResetKeywordListParams(c.text, &held));
    EXPECT_EQ(c.code, code);
    std::istringstream stream(c.text);
    std::vector<KeywordRecord> records;
    std::vector<KeywordParams> params;
    EXPECT_NO_THROW(code = GraphBuilder::LoadKeywordList(stream, &records, &params, false));
    EXPECT_EQ(c.code, code);
  }
}

TEST(KeywordListTest, WriterOutputReadsBackTheSameRecords) {
  KeywordParams a;
  a.name = "hello there";
  a.threshold1 = -0.5f;
  a.each_subseg_min_dur = {0.25f, 1.5f};
  a.is_main = true;
  a.type = "main";
  KeywordParams b;
  b.name = "x";
  const std::string text = KeywordVecToJson({a, b});
  // Lists are written with six decimals and joined by '|', one of the separators the reader splits
  // on. 0.25 and 1.5 survive this exactly, which lets the values be compared for equality below.
  EXPECT_NE(std::string::npos, text.find(R"("each_subseg_min_dur":"0.250000|1.500000")")) << text;
  EXPECT_NE(std::string::npos, text.find(R"("each_subseg_max_dur":"")")) << text;
  EXPECT_EQ(std::string::npos, text.find("transmit")) << text;
  EXPECT_EQ(std::string::npos, text.find(": ")) << text;  // compact
  EXPECT_EQ(std::string::npos, text.find("\n")) << text;
  auto back = Read(text, 0);
  ASSERT_EQ(2u, back.size());
  EXPECT_EQ(a.name, back[0].name);
  EXPECT_EQ(a.threshold1, back[0].threshold1);
  EXPECT_EQ(a.each_subseg_min_dur, back[0].each_subseg_min_dur);
  EXPECT_TRUE(back[0].is_main);
  EXPECT_EQ("main", back[0].type);
  // The type of b was not set above, so this is the default after the round trip.
  EXPECT_EQ("wakeup", back[1].type);
}

}  // namespace
}  // namespace deradudo
