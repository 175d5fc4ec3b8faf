#ifndef REDEZUR_RUNTIME_JSON_COMPACT_JSON_WRITER_H
#define REDEZUR_RUNTIME_JSON_COMPACT_JSON_WRITER_H

#include <json/json.h>

#include <string>

namespace redezur {
namespace config_json {

// Appends the compact text of `value` to *out, byte for byte what jsoncpp's
// stream writer gives with no indentation and its other defaults (members
// in name order, non-ASCII escaped as \uXXXX, reals to 17 significant
// digits), without its stream layer. A value that carries a comment is
// left to that writer: false, and *out holds a partial text.
bool AppendCompactJson(const Json::Value& value, std::string* out);

}  // namespace config_json
}  // namespace redezur

#endif  // REDEZUR_RUNTIME_JSON_COMPACT_JSON_WRITER_H
