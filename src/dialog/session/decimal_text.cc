/*
 * Digits accumulate in 64 bits and are capped at each step, so even endless digits cannot
 * overflow.
 */
#include "dialog/session/decimal_text.h"

#include <cctype>
#include <climits>
#include <cstdint>

namespace redezur {

int ReadClampedInt(const char* text) {
  const char* p = text;
  while (*p != '\0' && std::isspace(static_cast<unsigned char>(*p))) ++p;
  bool negative = false;
  if (*p == '+' || *p == '-') negative = (*p++ == '-');
  int64_t value = 0;
  // 2147483648, the magnitude of INT_MIN: "-2147483648" survives exactly, while "2147483648" is
  // lowered to 2147483647 after the sign.
  const int64_t limit = static_cast<int64_t>(INT_MAX) + 1;
  while (*p >= '0' && *p <= '9') {
    value = value * 10 + (*p++ - '0');
    if (value > limit) value = limit;
  }
  if (negative) value = -value;
  if (value > INT_MAX) value = INT_MAX;
  return static_cast<int>(value);
}

}  // namespace redezur
