#include "runtime/json/compact_json_writer.h"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>

namespace redezur {
namespace config_json {
namespace {

constexpr char kHex[] = "0123456789abcdef";

bool HasComment(const Json::Value& value) {
  return value.hasComment(Json::commentBefore) || value.hasComment(Json::commentAfterOnSameLine) ||
         value.hasComment(Json::commentAfter);
}

void AppendEscape(unsigned code, std::string* out) {
  char text[6] = {'\\',
                  'u',
                  kHex[(code >> 12) & 0xf],
                  kHex[(code >> 8) & 0xf],
                  kHex[(code >> 4) & 0xf],
                  kHex[code & 0xf]};
  out->append(text, sizeof(text));
}

// The code point of the UTF-8 sequence at *at, advancing *at to its last
// byte; U+FFFD for a sequence cut short, too long for its value, or a
// surrogate. Lead bytes are taken as the reference writer takes them: a
// stray continuation byte as the start of a two-byte sequence.
unsigned DecodeUtf8(const unsigned char** at, const unsigned char* end) {
  constexpr unsigned kReplacement = 0xFFFD;
  const unsigned char* s = *at;
  const unsigned first = s[0];
  if (first < 0x80) return first;
  if (first < 0xE0) {
    // Returns without moving *at, so only the lead byte is replaced and any bytes left after it
    // are decoded on their own.
    if (end - s < 2) return kReplacement;
    // Only the low six bits of a following byte are used; its top bits are not checked. C3 A9
    // gives (3 << 6) | 0x29 = 0xE9.
    const unsigned code = ((first & 0x1F) << 6) | (s[1] & 0x3F);
    *at = s + 1;
    return code < 0x80 ? kReplacement : code;
  }
  if (first < 0xF0) {
    if (end - s < 3) return kReplacement;
    const unsigned code = ((first & 0x0F) << 12) | ((s[1] & 0x3F) << 6) | (s[2] & 0x3F);
    *at = s + 2;
    // *at has already moved, so an encoded surrogate gives one replacement for all three bytes.
    if (code >= 0xD800 && code <= 0xDFFF) return kReplacement;
    return code < 0x800 ? kReplacement : code;
  }
  if (first < 0xF8) {
    if (end - s < 4) return kReplacement;
    const unsigned code =
        ((first & 0x07) << 18) | ((s[1] & 0x3F) << 12) | ((s[2] & 0x3F) << 6) | (s[3] & 0x3F);
    *at = s + 3;
    return code < 0x10000 ? kReplacement : code;
  }
  // Lead bytes from 0xF8 up start no valid sequence; each one is replaced alone.
  return kReplacement;
}

void AppendQuoted(const char* text, size_t length, std::string* out) {
  const unsigned char* s = reinterpret_cast<const unsigned char*>(text);
  const unsigned char* const end = s + length;
  // Most texts need no escape: one append between the quotes.
  const unsigned char* plain = s;
  while (plain != end && *plain >= 0x20 && *plain < 0x80 && *plain != '"' && *plain != '\\') {
    ++plain;
  }
  out->push_back('"');
  out->append(text, static_cast<size_t>(plain - s));
  // Takes over where the plain scan stopped; the continue statements in the switch move this loop
  // on to the next byte.
  for (const unsigned char* c = plain; c != end; ++c) {
    const unsigned char byte = *c;
    switch (byte) {
      case '"': out->append("\\\"", 2); continue;
      case '\\': out->append("\\\\", 2); continue;
      case '\b': out->append("\\b", 2); continue;
      case '\f': out->append("\\f", 2); continue;
      case '\n': out->append("\\n", 2); continue;
      case '\r': out->append("\\r", 2); continue;
      case '\t': out->append("\\t", 2); continue;
      default: break;
    }
    if (byte >= 0x20 && byte < 0x80) {
      out->push_back(static_cast<char>(byte));
      continue;
    }
    unsigned code = DecodeUtf8(&c, end);
    if (code < 0x10000) {
      AppendEscape(code, out);
    } else {
      code -= 0x10000;
      AppendEscape(0xD800 + ((code >> 10) & 0x3FF), out);
      AppendEscape(0xDC00 + (code & 0x3FF), out);
    }
  }
  out->push_back('"');
}

void AppendReal(double value, std::string* out) {
  // JSON has no infinity or NaN. The exponent 9999 is far outside the range of a double, so it
  // stands for infinity in number syntax.
  if (!std::isfinite(value)) {
    out->append(std::isnan(value) ? "null" : value < 0 ? "-1e+9999" : "1e+9999");
    return;
  }
  char text[40];
  // 17 significant digits are enough to get the same double back, at the price of longer text: 0.1
  // becomes 0.10000000000000001.
  int length = std::snprintf(text, sizeof(text), "%.17g", value);
  if (length < 0) return;
  if (length >= static_cast<int>(sizeof(text))) length = static_cast<int>(sizeof(text)) - 1;
  // Tells whether the text already looks real: 1.0 prints as "1" and needs the suffix, while 1e+20
  // has an exponent and does not.
  bool point = false;
  for (int i = 0; i < length; ++i) {
    // A locale's decimal comma is written as a point.
    if (text[i] == ',') text[i] = '.';
    if (text[i] == '.' || text[i] == 'e') point = true;
  }
  out->append(text, static_cast<size_t>(length));
  // Still a real when read back.
  if (!point) out->append(".0", 2);
}

template <class Integer>
void AppendInteger(Integer value, std::string* out) {
  // The longest 64-bit values take 20 characters, sign included, so to_chars cannot run out of
  // room. It writes no terminator, hence the length from result.ptr.
  char text[24];
  const std::to_chars_result result = std::to_chars(text, text + sizeof(text), value);
  out->append(text, static_cast<size_t>(result.ptr - text));
}

}  // namespace

bool AppendCompactJson(const Json::Value& value, std::string* out) {
  if (HasComment(value)) return false;
  switch (value.type()) {
    case Json::nullValue: out->append("null", 4); return true;
    case Json::intValue: AppendInteger<int64_t>(value.asLargestInt(), out); return true;
    // Kept apart from the signed case so that values above the int64_t maximum do not turn
    // negative.
    case Json::uintValue: AppendInteger<uint64_t>(value.asLargestUInt(), out); return true;
    case Json::realValue: AppendReal(value.asDouble(), out); return true;
    case Json::booleanValue:
      value.asBool() ? out->append("true", 4) : out->append("false", 5);
      return true;
    case Json::stringValue: {
      const char* begin = nullptr;
      const char* end = nullptr;
      // A string value without storage is written as nothing at all, as
      // the reference writer does.
      if (value.getString(&begin, &end)) AppendQuoted(begin, static_cast<size_t>(end - begin), out);
      return true;
    }
    case Json::arrayValue: {
      const Json::ArrayIndex size = value.size();
      if (size == 0) {
        out->append("[]", 2);
        return true;
      }
      out->push_back('[');
      for (Json::ArrayIndex i = 0; i < size; ++i) {
        if (i > 0) out->push_back(',');
        // A comment deeper in the tree ends the output at once, and the false passes up through
        // every level.
        if (!AppendCompactJson(value[i], out)) return false;
      }
      out->push_back(']');
      return true;
    }
    case Json::objectValue: {
      if (value.empty()) {
        out->append("{}", 2);
        return true;
      }
      out->push_back('{');
      bool first = true;
      for (Json::ValueConstIterator it = value.begin(); it != value.end(); ++it) {
        if (!first) out->push_back(',');
        first = false;
        const char* name_end = nullptr;
        // The end pointer gives the key's length, so a key with an embedded zero byte is written
        // whole.
        const char* name = it.memberName(&name_end);
        AppendQuoted(name, static_cast<size_t>(name_end - name), out);
        out->push_back(':');
        if (!AppendCompactJson(*it, out)) return false;
      }
      out->push_back('}');
      return true;
    }
  }
  return true;
}

}  // namespace config_json
}  // namespace redezur
