#ifndef REDEZUR_RUNTIME_JSON_JSON_HELPERS_H
#define REDEZUR_RUNTIME_JSON_JSON_HELPERS_H

#include <json/json.h>

#include <cstddef>
#include <string>

// JSON reading and writing shared by every layer that reads configuration,
// event records or command texts: member lookups that never throw on a value of the
// wrong type, compact writing, and the masking of credentials before anything
// reaches a log.
namespace redezur {
namespace config_json {

// Results of ParseText.
enum JsonParseResult : int {
  kJsonParsed = 0,
  kJsonNoText = 1,        // a null text
  kJsonSyntaxError = 2,   // not one JSON document (or text after it, when refused)
  kJsonTooDeep = 3,       // arrays and objects nested deeper than kJsonMaxDepth
  kJsonNotObject = 4,     // parsed, but an object was asked for
  kJsonReaderFailed = 5,  // the reader gave up (out of memory)
};

// Deepest nesting of arrays and objects an outside text may have. The
// reader recurses once per level and throws past its own limit; deeper
// texts are refused before it runs.
constexpr int kJsonMaxDepth = 1000;

struct ParseOptions {
  // Text after the document fails the parse.
  bool fail_if_extra = false;
  // The root must be an object.
  bool object_only = false;
};

struct ParseError {
  // Byte offset of the parser's error in the text; -1 when unknown.
  long offset = -1;
  // True when the text parsed but its root is not an object.
  bool not_object = false;
  // The JsonParseResult of the parse.
  int code = kJsonParsed;
};

// The one parse of every text from outside the library (host, service,
// files). Never throws; on failure *out is left untouched and the result
// (and *error, when given) says why.
int ParseText(const char* text, size_t length, Json::Value* out,
              const ParseOptions& options = ParseOptions(), ParseError* error = nullptr);
int ParseText(const std::string& text, Json::Value* out,
              const ParseOptions& options = ParseOptions(), ParseError* error = nullptr);
// A short name of a JsonParseResult for log lines.
const char* ParseResultName(int code);
// The deepest nesting of arrays and objects in text, strings skipped; stops
// counting once past limit.
int NestingDepth(const char* text, size_t length, int limit);

// Parses text as one JSON document whose root is an object. Never throws;
// on failure *root is null and *error says where the parse stopped.
bool ParseObject(const char* text, size_t length, Json::Value* root, ParseError* error);
bool ParseObject(const std::string& text, Json::Value* root, ParseError* error);
// Parses text as one JSON document of any type; false (and *out untouched)
// when it does not parse. Text after the document fails the parse only when
// fail_if_extra.
bool ParseDocument(const std::string& text, Json::Value* out, bool fail_if_extra);

// The member `key` of `object`, or null when object is not an object, lacks
// the member or holds null there.
const Json::Value* FindMember(const Json::Value& object, const char* key);
// The member when it is an object, else null.
const Json::Value* FindObject(const Json::Value& object, const char* key);
// The member's text when it is a string.
bool GetString(const Json::Value& object, const char* key, std::string* out);
// The member's value when it passes the library's is-int test.
bool GetInt(const Json::Value& object, const char* key, int* out);
bool GetBool(const Json::Value& object, const char* key, bool* out);
// A short name of the value's JSON type for log lines.
const char* TypeName(const Json::Value& value);

// Compact text: no indentation or line breaks, members in name order, no
// final line feed. Cheap enough for every command text: one writer per thread.
std::string WriteCompact(const Json::Value& value);
// The same text written into *out (cleared first; its capacity is kept, so
// a caller that reuses or reserves the string writes without allocating).
void WriteCompactTo(const Json::Value& value, std::string* out);
// Compact text with every credential member masked (see MaskSecret).
std::string WriteCompactForLog(const Json::Value& value);

// True for the member names that hold credentials ("token", "apikey",
// "appkey", "app_key"), compared without ASCII case.
bool IsCredentialName(const std::string& name);
// A secret as it may appear in a log: its length only, "<n characters>".
std::string MaskSecret(const std::string& secret);
// Replaces credential values in place, at any depth.
void MaskCredentialMembers(Json::Value* value);
// For texts that are not JSON (or not known to be): masks what follows a
// credential name and a ':' or '=' up to the next quote, separator or white
// space, every character of it.
std::string MaskCredentialsInText(const std::string& text);
// Every string value that directly follows `key` (a quoted member name and
// its colon, such as "\"appkey\":") masked whole; other values untouched.
std::string MaskStringValuesAfter(const std::string& text, const std::string& key);

}  // namespace config_json
}  // namespace redezur

#endif  // REDEZUR_RUNTIME_JSON_JSON_HELPERS_H
