#ifndef REDEZUR_RUNTIME_UTIL_TEXT_UTILS_H
#define REDEZUR_RUNTIME_UTIL_TEXT_UTILS_H

#include <json/json.h>

#include <cstddef>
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
// At most this many bytes of an outside text (service messages, host JSON)
// go into one log line.
constexpr size_t kMaxLoggedTextBytes = 1024;

// The text itself when it fits in max_bytes; otherwise its first max_bytes,
// cut back to a whole UTF-8 character, and "...(N bytes)" with its length.
std::string TextForLog(const std::string& text, size_t max_bytes = kMaxLoggedTextBytes);

const char* MaskSensitiveText(const char* text, std::string* out, std::string key, int keep,
                              int count, char mask);

}  // namespace redezur

#endif  // REDEZUR_RUNTIME_UTIL_TEXT_UTILS_H
