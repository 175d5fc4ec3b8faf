/*
 * Checks the text conversions used for option values. Convert turns text into bool, int32_t or
 * float and logs a message when the text does not fit, while still yielding a value; BoolToString
 * and IntToString go the other way. Numbers are compared with what strtol and strtod give for the
 * same text, and a LogCapture per case ties each message to its input.
 */
#include "common/engine_core/base/convert.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <string>

#include "testing/base/log_capture.h"

namespace deradudo {
namespace {

using redezur::testing::LogCapture;

TEST(ConvertTest, BoolTexts) {
  struct Case {
    std::string text;
    bool expect;
    bool warns;
  };
  // Case does not matter, and empty text counts as true without a warning. Text outside the known
  // words gives false with a warning; blanks are not trimmed, so " true" is refused.
  const Case cases[] = {
      {"true", true, false},   {"TRUE", true, false},   {"T", true, false},
      {"t", true, false},      {"1", true, false},      {"", true, false},
      {"false", false, false}, {"False", false, false}, {"F", false, false},
      {"0", false, false},     {"yes", false, true},    {"01", false, true},
      {" true", false, true},
  };
  for (const Case& c : cases) {
    LogCapture capture;
    // Starts from the wrong answer, so a Convert that leaves the value unwritten fails the check.
    bool value = !c.expect;
    Convert(c.text, &value);
    EXPECT_EQ(c.expect, value) << "'" << c.text << "'";
    EXPECT_EQ(c.warns, capture.Contains("Invalid format for bool argument [expected true or "
                                        "false]: "))
        << "'" << c.text << "': " << capture.Text();
  }
  LogCapture capture;
  EXPECT_FALSE(Convert<bool>("YES"));
  // The lowered text follows the message, after the header naming Convert
  // and the engine's base-types source.
  EXPECT_TRUE(capture.Contains("Convert common/engine_core/base/odra_types ")) << capture.Text();
  EXPECT_TRUE(capture.Contains("[expected true or false]: yes")) << capture.Text();
}

// The integer and float conversions are glibc's strtol and strtod; the table
// mixes bases, signs, white space, trailing text and texts without digits.
TEST(ConvertTest, NumbersAgreeWithStrtolAndStrtod) {
  const char* texts[] = {"0",   "42",         "-17",   "+8",     "  12",  "0x10", "0X1f",
                         "010", "08",         "12abc", "abc",    "",      " ",    "-",
                         "0x",  "2147483647", "1e-3",  "-2.5e2", "0x1p4", ".5",   "inf",
                         "nan", "3.0 ",       "1,5",   "\t-0x8"};
  for (const char* text : texts) {
    char* end = nullptr;
    // Base 0 lets the prefix choose: "0x10" is 16, "010" is octal 8, and "08" stops before the 8
    // and gives 0.
    const long want_int = strtol(text, &end, 0);
    // An end pointer still at the start means no digits were used. Trailing text is no failure:
    // "12abc" converts to 12 without a message.
    const bool int_converted = end != text;
    const double want_float = strtod(text, &end);
    const bool float_converted = end != text;

    LogCapture capture;
    EXPECT_EQ(static_cast<int32_t>(want_int), Convert<int32_t>(text)) << "'" << text << "'";
    EXPECT_EQ(!int_converted,
              capture.Contains("Invalid integer option \"" + std::string(text) + "\""))
        << "'" << text << "': " << capture.Text();
    capture.Clear();
    const float got = Convert<float>(text);
    // NaN is unequal to itself, so it needs its own check; EXPECT_EQ would fail even when both
    // sides are NaN.
    if (want_float != want_float) {
      EXPECT_NE(got, got) << "'" << text << "'";
    } else {
      EXPECT_EQ(static_cast<float>(want_float), got) << "'" << text << "'";
    }
    EXPECT_EQ(!float_converted,
              capture.Contains("Invalid floating-point option \"" + std::string(text) + "\""))
        << "'" << text << "': " << capture.Text();
  }
  // Fixed results that hold without consulting the C library in the loop above.
  EXPECT_EQ(16, Convert<int32_t>("0x10"));
  EXPECT_EQ(12, Convert<int32_t>("12abc"));
  EXPECT_FLOAT_EQ(0.001f, Convert<float>("1e-3"));
}

TEST(ConvertTest, ValuesToText) {
  EXPECT_EQ("true", BoolToString(true));
  EXPECT_EQ("false", BoolToString(false));
  EXPECT_EQ("0", IntToString(0));
  // The magnitude of INT32_MIN does not fit in int32_t, so negating it first would overflow.
  EXPECT_EQ("-2147483648", IntToString(INT32_MIN));
  EXPECT_EQ("2147483647", IntToString(INT32_MAX));
}

}  // namespace
}  // namespace deradudo
