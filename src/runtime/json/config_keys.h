#ifndef REDEZUR_RUNTIME_JSON_CONFIG_KEYS_H
#define REDEZUR_RUNTIME_JSON_CONFIG_KEYS_H

#include <json/json.h>

#include <cstddef>
#include <string>
#include <vector>

// Tables of the keys a configuration text may hold and the JSON types each
// takes, so that a host's typo or a value of the wrong type is told at
// Connect instead of turning into a default far from its cause.
namespace redezur {
namespace config_json {

enum class KeyType {
  kInt,  // passes the JSON library's is-int test
  kString,
  kBool,
  kFlag,  // a bool, or the text "true" / "false" in any case
  kObject,
  kIntOrText,     // an int, or one of the names the key's reader knows
  kObjectOrText,  // passed through to the service as it stands
  kRate,          // a sample rate: an int
  kRateOrText,    // a sample rate: an int, or a text read by its leading number
  kAny,           // read by a rule of its own
};

struct ConfigKey {
  const char* name;
  KeyType type;
  // An object whose members have a table of their own.
  const ConfigKey* members = nullptr;
  size_t member_count = 0;
};

// The key named `name` in the table, or null.
const ConfigKey* FindConfigKey(const ConfigKey* table, size_t count, const std::string& name);

// Appends the path of every key of the table, members included, in table
// order: "name", then "name.member" below it (prefix goes before each).
void AppendKeyPaths(const ConfigKey* table, size_t count, const std::string& prefix,
                    std::vector<std::string>* paths);

// Whether value is of the key's type. A null value counts as absent and
// passes every type; so does a text that reads as a number for kRateOrText.
bool HasKeyType(const Json::Value& value, KeyType type);

// "an int", "true or false", ... for log lines.
const char* KeyTypeText(KeyType type);

// The number a kRate or kRateOrText value holds; false when it holds none.
bool ReadRateValue(const Json::Value& value, int* rate);

// A host's value as a log line may show it: a string quoted and cut to
// 80 characters, a bool as itself, any other value by its JSON type
// only. Not for the values of credential keys.
std::string ValueForLog(const Json::Value& value);
// A key name as a log line may show it (cut the same way, not quoted).
std::string KeyForLog(const std::string& name);

}  // namespace config_json
}  // namespace redezur

#endif  // REDEZUR_RUNTIME_JSON_CONFIG_KEYS_H
