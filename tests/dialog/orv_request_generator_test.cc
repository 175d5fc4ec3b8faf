/*
 * Runs one set of base-class checks against two derived generators, each reached through an
 * OrvRequestGenerator pointer. GeneratorKind supplies the factory, so each test builds its own
 * instance and can also destroy it at a chosen moment. Stored parameters and rules are read back
 * through getters, log output through LogCapture, and parsed integers through a finished JSON
 * request. What differs between the kinds is the label and the expected destructor line.
 */
#include "dialog/session/orv_request_generator.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>

#include "dialog/mode2_voicechat/duplex_request_generator_v2.h"
#include "dialog/mode3_kestrum/kestrum_request_generator.h"
#include "redezur/log.h"
#include "testing/base/log_capture.h"
#include "testing/dialog/dialog_test_text.h"

namespace redezur {
namespace {

using testing::ParseJsonOrFail;

struct GeneratorKind {
  // Becomes the last part of the test name, so it must be unique and hold only letters, digits or
  // underscores.
  const char* label;
  std::function<std::unique_ptr<OrvRequestGenerator>()> make;
  const char* destructor_line;
};

// What the base holds and does is the same whichever generator derives from it.
class OrvRequestGeneratorBaseTest : public ::testing::TestWithParam<GeneratorKind> {
 protected:
  // The level is set before a generator exists, because the tests look for lines logged during its
  // life and in its destructor.
  void SetUp() override { logsdk::Log::SetLevel(logsdk::Log::kVerbose); }
};

TEST_P(OrvRequestGeneratorBaseTest, CommandNameTableInOrder) {
  const auto generator = GetParam().make();
  // The position is the enum value, so a command inserted in the middle shifts the names after it
  // and must be inserted here at the same place.
  const char* const kExpected[] = {"Start",
                                   "Stop",
                                   "SendSpeech",
                                   "StopSpeech",
                                   "RequestToSpeak",
                                   "RequestToRespond",
                                   "LocalRespondingStarted",
                                   "LocalRespondingEnded",
                                   "AvatarStateChanged",
                                   "StartedReceived",
                                   "UpdateInfo",
                                   "HeartBeat"};
  // Stops the test if the count changes, since the loop below is bounded by kCommandCount and
  // would read past these 12 strings if a thirteenth command were added.
  ASSERT_EQ(static_cast<int>(OrvRequestGenerator::kCommandCount), 12);
  for (int i = 0; i < OrvRequestGenerator::kCommandCount; ++i) {
    EXPECT_EQ(generator->commandName(static_cast<OrvRequestGenerator::Command>(i)), kExpected[i])
        << i;
  }
  // One past the last command gives an empty string.
  EXPECT_EQ(generator->commandName(OrvRequestGenerator::kCommandCount), "");
}

TEST_P(OrvRequestGeneratorBaseTest, ExtendParamsAreCopiesByNameAndReplaceEarlierOnes) {
  testing::LogCapture capture;
  const auto generator = GetParam().make();
  // Both start as JSON null, not as an empty object.
  EXPECT_TRUE(generator->extendParams().isNull());
  EXPECT_TRUE(generator->extendRule().isNull());

  Json::Value attrs = ParseJsonOrFail(R"({"x":1,"s":"t"})");
  EXPECT_EQ(generator->setExtendParam("dialog_attributes", attrs), 0);
  // JsonCpp keeps object members sorted by key, so the input order x, s is logged as s, x.
  EXPECT_TRUE(capture.Contains(R"(set extend param dialog_attributes : {"s":"t","x":1}.)"))
      << capture.Text();
  attrs["x"] = 2;  // the stored value is a copy
  EXPECT_EQ(generator->extendParams()["dialog_attributes"]["x"].asInt(), 1);

  // Any JSON value is stored, null included; a second value of a name replaces the first.
  EXPECT_EQ(generator->setExtendParam("Start_dialog_attributes", Json::Value("text")), 0);
  EXPECT_EQ(generator->setExtendParam("nothing", Json::Value()), 0);
  // The object stored under this name gives way to an array, which shows that a second value is
  // not merged into the first.
  EXPECT_EQ(generator->setExtendParam("dialog_attributes", ParseJsonOrFail("[1,2]")), 0);
  const Json::Value& params = generator->extendParams();
  ASSERT_TRUE(params.isObject());
  EXPECT_EQ(params.size(), 3u);
  EXPECT_EQ(params["dialog_attributes"], ParseJsonOrFail("[1,2]"));
  EXPECT_EQ(params["Start_dialog_attributes"], Json::Value("text"));
  // isMember is needed as well as isNull, because reading an absent member of a const Json::Value
  // also yields null.
  EXPECT_TRUE(params.isMember("nothing"));
  EXPECT_TRUE(params["nothing"].isNull());

  // A null name cannot name a member: refused, nothing stored.
  EXPECT_EQ(generator->setExtendParam(nullptr, Json::Value(1)), -1);
  EXPECT_EQ(generator->extendParams().size(), 3u);
}

TEST_P(OrvRequestGeneratorBaseTest, ExtendRuleIsReplacedWhole) {
  testing::LogCapture capture;
  const auto generator = GetParam().make();
  Json::Value rule = ParseJsonOrFail(R"({"payload":["Start_a"],"header":["Stop_b"]})");
  EXPECT_EQ(generator->setExtendRule(rule), 0);
  EXPECT_TRUE(capture.Contains(R"(set extend rule {"header":["Stop_b"],"payload":["Start_a"]}.)"))
      << capture.Text();
  // Changes the local value only: the stored payload list must still have one entry.
  rule["payload"].append("Start_c");
  EXPECT_EQ(generator->extendRule()["payload"].size(), 1u);

  EXPECT_EQ(generator->setExtendRule(ParseJsonOrFail(R"({"payload":["Stop_x"]})")), 0);
  // The header list of the first rule is gone, so lists that should survive have to be passed
  // again.
  EXPECT_EQ(generator->extendRule(), ParseJsonOrFail(R"({"payload":["Stop_x"]})"));
  // Any value is accepted.
  EXPECT_EQ(generator->setExtendRule(Json::Value("not a rule")), 0);
  EXPECT_EQ(generator->extendRule(), Json::Value("not a rule"));
}

TEST_P(OrvRequestGeneratorBaseTest, LogLinesCarryTheirTagsAndDestructorsLog) {
  // The capture is created outside the inner block so that it outlives the generator and still
  // receives the destructor lines.
  testing::LogCapture capture;
  {
    const auto generator = GetParam().make();
    generator->setExtendParam("k", Json::Value(1));
  }
  bool base_tag = false;
  bool own_line = false;
  bool base_line = false;
  for (const auto& piece : capture.Pieces()) {
    if (piece.text.find("set extend param k : 1.") != std::string::npos) {
      // The tag is taken from the very piece that holds the text, so a matching tag on some other
      // line does not count.
      base_tag = piece.tag.find("OrvRequestGenerator") != std::string::npos;
    }
    if (piece.text.find(GetParam().destructor_line) != std::string::npos) own_line = true;
    if (piece.text.find("\t\tOrvRequestGenerator destructor done") != std::string::npos) {
      base_line = true;
    }
  }
  // The flags show that each line appeared, not in which order.
  EXPECT_TRUE(base_tag) << capture.Text();
  EXPECT_TRUE(own_line) << capture.Text();
  EXPECT_TRUE(base_line) << capture.Text();
}

TEST_P(OrvRequestGeneratorBaseTest, NullArgumentsOfSetParamAreRefused) {
  const auto generator = GetParam().make();
  EXPECT_EQ(generator->setParam(nullptr, "x"), -1);
  EXPECT_EQ(generator->setParam("TaskId", nullptr), -1);
  EXPECT_EQ(generator->setParam(nullptr, nullptr), -1);
  // A valid call after the three refusals shows that the generator still accepts parameters.
  EXPECT_EQ(generator->setParam("TaskId", "t"), 0);
}

// Integer keys read their text the way atoi does, without overflowing.
TEST_P(OrvRequestGeneratorBaseTest, IntegerKeysReadDecimalPrefixes) {
  struct Case {
    const char* text;
    int expected;
  };
  // Reading stops at the first character that is not a digit: "12abc" gives 12 and "0x10" gives 0.
  // Values outside the int range are clamped, so 99999999999 becomes 2147483647. The lowest int is
  // written as a subtraction because 2147483648 does not fit an int literal.
  const Case kCases[] = {
      {"12", 12},
      {"  7", 7},
      {"-5", -5},
      {"+3", 3},
      {"12abc", 12},
      {"abc", 0},
      {"", 0},
      {"0x10", 0},
      {"2147483647", 2147483647},
      {"99999999999", 2147483647},
      {"-99999999999", -2147483647 - 1},
  };
  for (const Case& c : kCases) {
    // A new generator for each text, so a number left by an earlier case cannot pass for the
    // current one.
    const auto generator = GetParam().make();
    ASSERT_EQ(generator->setParam("SeqId", c.text), 0) << c.text;
    // The parsed number is observed through this request because its payload carries it as seq_id.
    const Json::Value request = ParseJsonOrFail(generator->getAvatarStateChangedRequest());
    const Json::Value& seq = request["payload"]["seq_id"];
    // Fails if the value went out as a JSON string, and guards asInt, which throws on a string.
    ASSERT_TRUE(seq.isInt()) << c.text;
    EXPECT_EQ(seq.asInt(), c.expected) << c.text;
  }
}

// Each test above runs once per kind, and the label closes its name. The factories return the base
// pointer, so destruction also goes through the base type.
INSTANTIATE_TEST_SUITE_P(
    Generators, OrvRequestGeneratorBaseTest,
    ::testing::Values(
        GeneratorKind{
            "VoiceChat",
            [] { return std::unique_ptr<OrvRequestGenerator>(new DuplexRequestGeneratorV2()); },
            "\t\tDuplexRequestGeneratorV2 destructor done"},
        GeneratorKind{
            "Kestrum",
            [] { return std::unique_ptr<OrvRequestGenerator>(new KestrumRequestGenerator()); },
            "\t\tKestrumRequestGenerator destructor done"}),
    [](const ::testing::TestParamInfo<GeneratorKind>& info) { return info.param.label; });

}  // namespace
}  // namespace redezur
