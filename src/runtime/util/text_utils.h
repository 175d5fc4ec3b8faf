#ifndef REDEZUR_RUNTIME_TEXT_UTILS_H
#define REDEZUR_RUNTIME_TEXT_UTILS_H

#include <json/json.h>

#include <string>

namespace redezur {

// "true" or "false", for log lines.
inline const char* BoolText(bool value) { return value ? "true" : "false"; }

// True for a null pointer or "".
bool IsNullOrEmpty(const char* text);

// Removes every null member of objects, descending into nested objects and
// arrays. Null elements of arrays stay, so indices keep their meaning.
void RemoveNullMembers(Json::Value& value);

// Copies text into *out and masks part of what follows the first occurrence
// of key: after skipping the character right behind the key and walking up
// to `keep` characters (stopping after a '"'), masking starts `keep`
// characters further on and covers up to `count` characters, stopping at a
// '"' or the end. An empty or null text leaves *out unchanged. Returns
// out->c_str() (or nullptr when out is null).
const char* MaskSensitiveText(const char* text, std::string* out, std::string key, int keep,
                              int count, char mask);

}  // namespace redezur

#endif  // REDEZUR_RUNTIME_TEXT_UTILS_H
