// The direct compact writer against jsoncpp's own stream writer (no
// indentation, its defaults), which wrote these texts before: the same
// bytes for every kind of value a service text or the library's code holds.
#include "runtime/json/compact_json_writer.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <random>
#include <string>

#include "runtime/json/json_helpers.h"

namespace redezur {
namespace config_json {
namespace {

std::string StreamWritten(const Json::Value& value) {
  Json::StreamWriterBuilder builder;
  builder["indentation"] = "";
  return Json::writeString(builder, value);
}

std::string Direct(const Json::Value& value) {
  std::string out;
  EXPECT_TRUE(AppendCompactJson(value, &out));
  return out;
}

TEST(CompactJsonWriterTest, ServiceTextsAsTheStreamWriterWritesThem) {
  const std::string texts[] = {
      // Events of the three protocol modes.
      R"({"header":{"event":"result-generated","request_id":"r","status_code":200,"status_message":"Success","task_id":"0a1b"},"payload":{"output":{"dialog_id":"d","event":"RespondingContent","text":"17"}}})",
      R"({"header":{"name":"DialogStateChanged","namespace":"VoiceChat","status":20000000,"status_text":"Gateway:SUCCESS:Success."},"payload":{"dialog_id":"d-7","state":"Responding","interruption_policy":"Accept"}})",
      R"({"payload":{"output":{"event":"RespondingContent","text":"今天天气晴，最高气温二十五度。","finished":false},"usage":{"input_tokens":12,"output_tokens":30}},"header":{"z":1,"a":2,"m":{"y":[],"x":{}}}})",
      // Nesting, arrays of every kind of element, empty containers.
      R"({"a":[[[]],[{}],[1,[2,[3,{"b":[null,true,false]}]]]],"o":{"p":{"q":{"r":{"s":"deep"}}}},"e":{},"f":[]})",
      R"([1,"two",3.5,null,true,{"k":[{"l":[]}]}])",
      R"("just a string")",
      "null",
      // Escapes: named ones, other control characters, quotes, DEL, slash.
      R"({"s":"q\"b\\s/\b\f\n\r\t\u0001\u001f\u007f end","nul":"a\u0000b"})",
      // Unicode: escaped BMP and astral (a surrogate pair), raw UTF-8 of
      // two, three and four bytes.
      R"({"bmp":"h\u00e9llo \u4e2d\uFFFF","astral":"\ud83d\ude00 \uD834\uDD1E","raw":"é中😀"})",
      // Numbers of every kind: signed, unsigned beyond int64, the ends of
      // both, reals with and without fraction or exponent, tiny and huge.
      R"({"i":[0,-0,1,-1,2147483647,-2147483648,4294967296,9223372036854775807,-9223372036854775808]})",
      R"({"u":[9223372036854775808,18446744073709551615],"big":123456789012345678901234567890})",
      R"({"r":[0.1,1.5,-2.5e-300,1e308,1E+2,3.0,-0.0,0.5e1,5e-324,1.7976931348623157e308,2.2250738585072014e-308]})",
      R"({"r2":[100000000000000000000.0,1e21,123.456,-1.0e-7,0.30000000000000004,1e-5,12345678901234567.0]})",
      // Member names in byte order: upper before lower, prefixes first,
      // names needing escapes.
      R"({"b":1,"B":2,"ab":3,"a":4,"":5,"a\"b":6,"é":7,"\u0001":8})",
  };
  for (const std::string& text : texts) {
    SCOPED_TRACE(text);
    Json::Value root;
    ASSERT_EQ(kJsonParsed, ParseText(text, &root));
    EXPECT_EQ(StreamWritten(root), Direct(root));
  }
}

TEST(CompactJsonWriterTest, InvalidUtf8AndValuesOnlyCodeMakes) {
  // Raw bytes no valid UTF-8 text has: a stray continuation byte, a
  // sequence cut short (in the middle and at the end), overlong forms, an
  // encoded surrogate, lead bytes past U+10FFFF and of five bytes.
  const std::string bytes[] = {
      "a\x80z",
      "\xc3",
      "x\xe4\xb8",
      "\xf0\x9f\x98",
      "\xc0\xaf",
      "\xe0\x80\xaf",
      "\xed\xa0\x80",
      "\xf4\x90\x80\x80",
      "\xf7\xbf\xbf\xbf",
      "\xf8\x88\x80\x80\x80",
      "\xff\xfe",
      "ok\xc3\xa9\x80",
      std::string("n\0l", 3),
  };
  for (const std::string& text : bytes) {
    SCOPED_TRACE(::testing::PrintToString(text));
    Json::Value object;
    object[text] = text;
    object["list"].append(text);
    EXPECT_EQ(StreamWritten(object), Direct(object));
  }
  Json::Value values;
  values["nan"] = std::nan("");
  values["inf"] = std::numeric_limits<double>::infinity();
  values["-inf"] = -std::numeric_limits<double>::infinity();
  values["min"] = std::numeric_limits<Json::Int64>::min();
  values["umax"] = std::numeric_limits<Json::UInt64>::max();
  values["real_whole"] = 42.0;
  values["no_storage"] = Json::Value(Json::stringValue);
  values["empty"] = "";
  values["obj"] = Json::Value(Json::objectValue);
  values["arr"] = Json::Value(Json::arrayValue);
  Json::Value* deep = &values["deep"];
  for (int i = 0; i < 200; ++i) {
    (*deep)["i"] = i;
    deep = &(*deep)[i % 2 == 0 ? "n" : "m"].append(Json::Value(Json::objectValue));
  }
  EXPECT_EQ(StreamWritten(values), Direct(values));
}

// Random documents from a fixed seed: every type, any byte in strings and
// names, reals from any bit pattern.
Json::Value RandomValue(std::mt19937_64* random, int depth) {
  std::uniform_int_distribution<int> kind(0, depth > 4 ? 5 : 7);
  auto text = [random] {
    std::string s(static_cast<size_t>((*random)() % 12), ' ');
    for (char& c : s) {
      const uint64_t r = (*random)();
      // Mostly printable, so that the plain stretches are exercised too.
      c = static_cast<char>(r % 4 == 0 ? (r >> 8) & 0xff : 0x20 + (r >> 8) % 95);
    }
    return s;
  };
  switch (kind(*random)) {
    case 0: return Json::Value();
    case 1: return Json::Value(((*random)() & 1) != 0);
    case 2: return Json::Value(static_cast<Json::Int64>((*random)()));
    case 3: return Json::Value(static_cast<Json::UInt64>((*random)()));
    case 4: {
      const uint64_t bits = (*random)();
      double real = 0;
      static_assert(sizeof(real) == sizeof(bits), "64-bit reals");
      std::memcpy(&real, &bits, sizeof(real));
      return Json::Value(((*random)() & 1) != 0 ? real : static_cast<double>(bits % 100000) / 64);
    }
    case 5: return Json::Value(text());
    case 6: {
      Json::Value array(Json::arrayValue);
      const int n = static_cast<int>((*random)() % 5);
      for (int i = 0; i < n; ++i) array.append(RandomValue(random, depth + 1));
      return array;
    }
    default: {
      Json::Value object(Json::objectValue);
      const int n = static_cast<int>((*random)() % 5);
      for (int i = 0; i < n; ++i) object[text()] = RandomValue(random, depth + 1);
      return object;
    }
  }
}

TEST(CompactJsonWriterTest, RandomDocumentsAsTheStreamWriterWritesThem) {
  std::mt19937_64 random(56);
  for (int i = 0; i < 2000; ++i) {
    const Json::Value value = RandomValue(&random, 0);
    const std::string expected = StreamWritten(value);
    const std::string got = Direct(value);
    ASSERT_EQ(expected, got) << "document " << i;
  }
}

TEST(CompactJsonWriterTest, CommentsAreLeftToTheStreamWriter) {
  Json::Value root;
  root["a"] = 1;
  root["a"].setComment(std::string("// one"), Json::commentAfterOnSameLine);
  std::string partial;
  EXPECT_FALSE(AppendCompactJson(root, &partial));
  // WriteCompactTo still gives the stream writer's text, comment and all.
  std::string out = "stale";
  WriteCompactTo(root, &out);
  EXPECT_EQ(StreamWritten(root), out);
  EXPECT_NE(std::string::npos, out.find("// one"));
}

}  // namespace
}  // namespace config_json
}  // namespace redezur
