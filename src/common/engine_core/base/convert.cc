/*
 * Turns option texts into bool, int32 and float values and formats bools and integers back to
 * text. Each parser writes its output on every path, so after a warning the caller still holds a
 * defined value.
 */
#include "common/engine_core/base/convert.h"

#include <cstdio>
#include <cstdlib>

#include "common/engine_core/base/engine_log.h"

namespace deradudo {

namespace {

// Only A to Z are mapped, so the result does not depend on the locale.
std::string AsciiLower(const std::string& text) {
  std::string lower = text;
  for (char& c : lower) {
    if (c >= 'A' && c <= 'Z') {
      c = static_cast<char>(c - 'A' + 'a');
    }
  }
  return lower;
}

// The conversions' warnings name the engine's base-types source.
constexpr const char* kConvertSource = "common/engine_core/base/odra_types";
// A macro rather than a function, so that __LINE__ is the line of the warning itself.
#define CONVERT_WARNING() \
  ::redezur::LogMessage("Warning", "Convert", kConvertSource, __LINE__).stream()

}  // namespace

void Convert(const std::string& text, bool* value) {
  const std::string lower = AsciiLower(text);
  if (lower.empty() || lower == "true" || lower == "t" || lower == "1") {
    *value = true;
    return;
  }
  if (lower != "false" && lower != "f" && lower != "0") {
    CONVERT_WARNING() << "Invalid format for bool argument [expected true or false]: " << lower;
  }
  *value = false;
}

void Convert(const std::string& text, int32_t* value) {
  const char* begin = text.c_str();
  char* end = nullptr;
  // Base 0 takes the base from the prefix: "0x10" gives 16, "010" gives 8 and "10" gives 10.
  const long parsed = strtol(begin, &end, 0);
  // An unmoved end pointer means no number was found and parsed is 0: "abc" warns, while "12abc"
  // gives 12 silently.
  if (end == begin) {
    CONVERT_WARNING() << "Invalid integer option \"" << text << "\"";
  }
  *value = static_cast<int32_t>(parsed);
}

void Convert(const std::string& text, float* value) {
  const char* begin = text.c_str();
  char* end = nullptr;
  // strtod expects the decimal point of the current C locale.
  const double parsed = strtod(begin, &end);
  if (end == begin) {
    CONVERT_WARNING() << "Invalid floating-point option \"" << text << "\"";
  }
  *value = static_cast<float>(parsed);
}

std::string BoolToString(bool value) { return value ? "true" : "false"; }

std::string IntToString(int32_t value) {
  // The longest value, -2147483648, takes 11 characters and a NUL.
  char buf[16];
  snprintf(buf, sizeof(buf), "%d", value);
  return buf;
}

}  // namespace deradudo
#undef CONVERT_WARNING
