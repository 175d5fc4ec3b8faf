#ifndef REDEZUR_COMMON_ENGINE_CORE_BASE_CONVERT_H
#define REDEZUR_COMMON_ENGINE_CORE_BASE_CONVERT_H

#include <cstdint>
#include <string>

namespace deradudo {

// Option texts to typed values. None of them fails: bad text logs one
// warning and gives false or 0.
//
// bool: "true", "t", "1" and "" are true, "false", "f", "0" false (ASCII
// case ignored).
void Convert(const std::string& text, bool* value);
// int32: strtol with base 0; text after the number is ignored.
void Convert(const std::string& text, int32_t* value);
// float: strtod narrowed to float; text after the number is ignored.
void Convert(const std::string& text, float* value);

// The same as values, for call sites that read better that way.
template <class T>
T Convert(const std::string& text) {
  T value{};
  Convert(text, &value);
  return value;
}

std::string BoolToString(bool value);
std::string IntToString(int32_t value);

}  // namespace deradudo

#endif  // REDEZUR_COMMON_ENGINE_CORE_BASE_CONVERT_H
