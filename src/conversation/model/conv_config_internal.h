#ifndef REDEZUR_CONVERSATION_MODEL_CONV_CONFIG_INTERNAL_H
#define REDEZUR_CONVERSATION_MODEL_CONV_CONFIG_INTERNAL_H

#include <json/json.h>

#include <string>

#include "runtime/util/text_utils.h"

// Helpers shared by the files that make up ConvConfig.
namespace redezur {
namespace conv_config_internal {

constexpr const char* kTag = "ConvConfig";

using ::redezur::BoolText;
inline const char* EnableText(bool value) { return value ? "enable" : "disable"; }

// How a flag key was found: a bool, or the string "true"/"false" in any case.
enum class FlagRead { kAbsent, kGiven, kInvalidString, kWrongType };
FlagRead ReadFlag(const Json::Value* value, bool* flag, std::string* text);

// Logs a value whose JSON type the key does not accept; the caller keeps
// or resets the setting by its own rule.
void WarnWrongType(const void* owner, const char* key, const Json::Value& value);

}  // namespace conv_config_internal
}  // namespace redezur

#endif  // REDEZUR_CONVERSATION_MODEL_CONV_CONFIG_INTERNAL_H
