/*
 * Walks UTF-8 bytes, decodes each character to a 16-bit value, filters it, and encodes the kept
 * ones again as separate strings. DecodeOne reports how many bytes it used, and that count drives
 * the walk. A failed decode is the value 0, which the filter drops like punctuation, so bad input
 * needs no error path.
 */
#include "common/engine_core/base/utf8_characters.h"

#include <cstddef>
#include <cstdint>

namespace deradudo {

namespace {

bool IsContinuation(uint8_t c) { return (c & 0xC0) == 0x80; }

// One character of at most three bytes; an over-long, truncated or
// unsupported sequence decodes as 0 with one byte used.
uint16_t DecodeOne(const uint8_t* p, size_t left, size_t* used) {
  *used = 1;
  const uint8_t lead = p[0];
  if (lead < 0x80) {
    return lead;
  }
  // C3 A9 gives 3 << 6 | 0x29 = 0xE9. C1 81 would give 0x41, which fits in one byte, so it is
  // refused as over-long.
  if ((lead & 0xE0) == 0xC0 && left >= 2 && IsContinuation(p[1])) {
    const uint16_t value = static_cast<uint16_t>((lead & 0x1F) << 6 | (p[1] & 0x3F));
    if (value <= 0x7F) {
      return 0;
    }
    *used = 2;
    return value;
  }
  // E4 B8 AD gives 0x4000 | 0xE00 | 0x2D = 0x4E2D.
  if ((lead & 0xF0) == 0xE0 && left >= 3 && IsContinuation(p[1]) && IsContinuation(p[2])) {
    const uint16_t value =
        static_cast<uint16_t>((lead & 0x0F) << 12 | (p[1] & 0x3F) << 6 | (p[2] & 0x3F));
    if (value < 0x800) {
      return 0;
    }
    *used = 3;
    return value;
  }
  return 0;
}

std::string Encode(uint16_t unit) {
  std::string out;
  if (unit < 0x80) {
    out.push_back(static_cast<char>(unit));
  } else if (unit < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (unit >> 6)));
    out.push_back(static_cast<char>(0x80 | (unit & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xE0 | (unit >> 12)));
    out.push_back(static_cast<char>(0x80 | ((unit >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (unit & 0x3F)));
  }
  return out;
}

bool IsKept(uint16_t unit) {
  return (unit >= 0x3400 && unit <= 0x9FFF) || (unit >= '0' && unit <= '9') ||
         (unit >= 'a' && unit <= 'z') || (unit >= 'A' && unit <= 'Z');
}

}  // namespace

void SplitUtf8Characters(const std::string& text, std::vector<std::string>* out) {
  out->clear();
  const uint8_t* p = reinterpret_cast<const uint8_t*>(text.data());
  size_t left = text.size();
  while (left > 0) {
    size_t used = 1;
    const uint16_t unit = DecodeOne(p, left, &used);
    if (IsKept(unit)) {
      out->push_back(Encode(unit));
    }
    // used is at least 1 and at most left, so the loop ends and left cannot wrap. A four-byte
    // character is passed one byte at a time, each decoding as 0.
    p += used;
    left -= used;
  }
}

}  // namespace deradudo
