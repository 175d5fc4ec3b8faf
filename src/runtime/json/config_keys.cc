/*
 * Looks up keys in static tables, checks a JSON value against the type its table entry names, and
 * words keys, types and values for log lines. The table functions scan in order, and nested tables
 * are reached through an entry's members pointer. The type check and the rate reader share one
 * number parser, so a text passes as a rate exactly when a number can be read from it. Nothing
 * here keeps state.
 */
#include "runtime/json/config_keys.h"

#include <strings.h>

#include <cctype>
#include <climits>

#include "runtime/json/json_helpers.h"

namespace redezur {
namespace config_json {

namespace {

// Enough of a value or name to recognise it (the longest key path the
// library reads has 62 characters); a host's text is not copied into the
// log whole.
constexpr size_t kShownChars = 80;

// The limit counts bytes and leaves out the dots: 80 bytes pass unchanged, 81 become 80 plus
// "...".
std::string Cut(const std::string& text) {
  return text.size() <= kShownChars ? text : text.substr(0, kShownChars) + "...";
}

// The whole text must match, so " true" with a leading space is no flag.
bool IsFlagText(const std::string& text) {
  return strcasecmp(text.c_str(), "true") == 0 || strcasecmp(text.c_str(), "false") == 0;
}

// A text's leading decimal number, optionally signed.
bool LeadingInt(const std::string& text, int* out) {
  size_t i = 0;
  bool negative = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) {
    negative = text[i] == '-';
    ++i;
  }
  // A sign alone, an empty text or leading white space ends here, with *out untouched.
  if (i >= text.size() || std::isdigit(static_cast<unsigned char>(text[i])) == 0) return false;
  long long value = 0;
  // Stops at the first non-digit and ignores the rest: "16000 Hz" gives 16000.
  for (; i < text.size() && std::isdigit(static_cast<unsigned char>(text[i])) != 0; ++i) {
    value = value * 10 + (text[i] - '0');
    // Tested after every digit, so value cannot overflow however long the text is.
    if (value > INT_MAX) return false;
  }
  *out = static_cast<int>(negative ? -value : value);
  return true;
}

}  // namespace

const ConfigKey* FindConfigKey(const ConfigKey* table, size_t count, const std::string& name) {
  for (size_t i = 0; i < count; ++i) {
    if (name == table[i].name) return &table[i];
  }
  return nullptr;
}

void AppendKeyPaths(const ConfigKey* table, size_t count, const std::string& prefix,
                    std::vector<std::string>* paths) {
  for (size_t i = 0; i < count; ++i) {
    // With an empty prefix, a key "a" holding a member "b" gives "a", then "a.b". The recursion
    // ends only if no table contains itself.
    const std::string path = prefix + table[i].name;
    paths->push_back(path);
    if (table[i].members != nullptr) {
      AppendKeyPaths(table[i].members, table[i].member_count, path + ".", paths);
    }
  }
}

bool HasKeyType(const Json::Value& value, KeyType type) {
  if (value.isNull()) return true;
  switch (type) {
    case KeyType::kInt:
    case KeyType::kRate: return value.isInt();
    case KeyType::kString: return value.isString();
    case KeyType::kBool: return value.isBool();
    case KeyType::kFlag:
      // The isString test must come first: asString would also convert numbers to text.
      return value.isBool() || (value.isString() && IsFlagText(value.asString()));
    case KeyType::kObject: return value.isObject();
    case KeyType::kIntOrText: return value.isInt() || value.isString();
    case KeyType::kObjectOrText: return value.isObject() || value.isString();
    case KeyType::kRateOrText: {
      // Only the verdict counts here; the number read is dropped.
      int rate = 0;
      return ReadRateValue(value, &rate);
    }
    case KeyType::kAny: return true;
  }
  return false;
}

const char* KeyTypeText(KeyType type) {
  switch (type) {
    case KeyType::kInt: return "an int";
    case KeyType::kString: return "a string";
    case KeyType::kBool: return "true or false";
    case KeyType::kFlag: return "true or false";
    case KeyType::kObject: return "an object";
    case KeyType::kIntOrText: return "an int or a name";
    case KeyType::kObjectOrText: return "an object or a string";
    case KeyType::kRate: return "a sample rate in Hz (an int)";
    case KeyType::kRateOrText: return "a sample rate in Hz";
    case KeyType::kAny: return "any value";
  }
  return "?";
}

bool ReadRateValue(const Json::Value& value, int* rate) {
  // A real with a whole value, such as 16000.0, passes isInt too.
  if (value.isInt()) {
    *rate = value.asInt();
    return true;
  }
  return value.isString() && LeadingInt(value.asString(), rate);
}

std::string ValueForLog(const Json::Value& value) {
  if (value.isString()) return "\"" + Cut(value.asString()) + "\"";
  if (value.isBool()) return value.asBool() ? "true" : "false";
  if (value.isNull()) return "null";
  // Numbers too go by their type: a misplaced credential may be one.
  if (value.isInt()) return "an integer";
  // Reached only when isInt failed: 3000000000 is integral but too large, 1.5 is not integral.
  if (value.isNumeric()) {
    return value.isIntegral() ? "an integer outside the int range" : "a number that is no int";
  }
  // Only arrays and objects are left by now, so "an" fits both.
  return std::string("an ") + TypeName(value);
}

std::string KeyForLog(const std::string& name) { return Cut(name); }

}  // namespace config_json
}  // namespace redezur
