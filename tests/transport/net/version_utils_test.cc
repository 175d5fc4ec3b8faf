/*
 * Pins the version text derived from a compiler-style date and the one-line JSON record written
 * for a key event, the latter against Python's own compact JSON output.
 */
#include "transport/net/version_utils.h"

#include <gtest/gtest.h>
#include <json/json.h>

#include <regex>
#include <string>

#include "testing/base/python_json.h"

namespace redezur {
namespace {

TEST(VersionUtilsTest, VersionTextFromTheBuildDate) {
  struct Case {
    const char* date;
    const char* version;
  } cases[] = {
      {"Dec  9 2026", "V1.4.13-02E-20261209"},
      {"Jan 15 2027", "V1.4.13-02E-20270115"},
      {"Sep 30 2030", "V1.4.13-02E-20300930"},
      {"Xyz 01 2026", "V1.4.13-02E-20260001"},  // no month name: month 0
  };
  // The dates have the layout of __DATE__, where a one-digit day is padded with a blank, so "Dec
  // 9 2026" must give 20261209 with a zero in place of the blank.
  for (const auto& c : cases) EXPECT_EQ(c.version, VersionUtils::GetVersionForDate(c.date));
  EXPECT_EQ("02E", VersionUtils::GetAppCode());
  EXPECT_TRUE(std::regex_match(VersionUtils::GetVersion(),
                               std::regex(R"(V1\.4\.13-02E-20\d{2}(0[1-9]|1[0-2])[0-3]\d)")))
      << VersionUtils::GetVersion();
}

TEST(VersionUtilsTest, KeypointRecordIsCompactSortedJsonWithALineFeed) {
  struct Case {
    const char* event;
    const char* mode;
    const char* task_id;
  } cases[] = {{"StartDialog", "Duplex", "0123456789abcdef0123456789abcdef"},
               {"Interrupt", "TapToTalk", ""}};
  for (const auto& c : cases) {
    const std::string text = BuildKeypointLog(c.event, c.mode, c.task_id);
    ASSERT_FALSE(text.empty());
    EXPECT_EQ('\n', text.back());
    Json::Value record;
    ASSERT_TRUE(Json::Reader().parse(text, record));
    EXPECT_EQ("mobile_voice_keypoint", record["loginfo"].asString());
    EXPECT_EQ(c.event, record["event"].asString());
    EXPECT_EQ(c.mode, record["interaction_type"].asString());
    // Checked before the value is read: reading an absent member yields a null whose text is empty
    // too, which the case with the empty task id could not tell from a real member.
    ASSERT_TRUE(record.isMember("taskid"));
    EXPECT_EQ(c.task_id, record["taskid"].asString());
    EXPECT_EQ("sdk", record["log_layer"].asString());
    EXPECT_TRUE(record["timestamp"].isIntegral());
    // A current time counted in seconds has ten digits and would fail here, so this pins
    // milliseconds.
    EXPECT_GT(record["timestamp"].asInt64(), 1700000000000LL);
    std::string reference;
    ASSERT_TRUE(testing::PythonCompactJson(text, "", &reference));
    EXPECT_EQ(reference + "\n", text);
  }
}

}  // namespace
}  // namespace redezur
