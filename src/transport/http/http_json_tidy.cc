/*
 * Unpacks JSON that was sent as a string inside other JSON. JsonStringTidy parses the text, Tidy
 * walks the tree and swaps each such string for the value it holds, and the tree is written out
 * again only if something was swapped. Otherwise the caller gets the original text, with its
 * spacing and member order.
 */
#include "transport/http/http_json_tidy.h"

#include <json/json.h>

#include <memory>
#include <sstream>

#include "runtime/json/json_helpers.h"
#include "runtime/log/log_macros.h"

namespace convtrans {
namespace {

constexpr const char* kTag = "Transfer";
// Nesting bound for strings that hold JSON that holds strings that hold JSON.
constexpr int kMaxDepth = 8;

bool ParseJson(const std::string& text, Json::Value* out) {
  return redezur::config_json::ParseText(text, out) == redezur::config_json::kJsonParsed;
}

// A string whose text, less surrounding white space, is a JSON object or array.
bool StringHoldsJson(const Json::Value& value, Json::Value* parsed) {
  if (!value.isString()) return false;
  const std::string text = value.asString();
  const size_t first = text.find_first_not_of(" \t\r\n");
  // Strings such as "123" or "true" are valid JSON too, but must stay strings, so only an opening
  // brace or bracket leads to a parse.
  if (first == std::string::npos || (text[first] != '{' && text[first] != '[')) return false;
  return ParseJson(text, parsed) && (parsed->isObject() || parsed->isArray());
}

// Returns whether anything below value was replaced. The root has depth 0, and each nested
// container or unpacked string adds one, so depth 9 is left as it is.
bool Tidy(Json::Value* value, int depth) {
  if (depth > kMaxDepth) return false;
  bool changed = false;
  if (value->isObject()) {
    for (const std::string& name : value->getMemberNames()) {
      Json::Value& member = (*value)[name];
      Json::Value parsed;
      if (StringHoldsJson(member, &parsed)) {
        // The result is not needed, since replacing the string is already a change.
        Tidy(&parsed, depth + 1);
        member = std::move(parsed);
        changed = true;
      } else if (member.isObject() || member.isArray()) {
        // Tidy stands left of the || so that it still runs when changed is already true.
        changed = Tidy(&member, depth + 1) || changed;
      }
    }
  } else if (value->isArray()) {
    for (Json::ArrayIndex i = 0; i < value->size(); ++i) {
      Json::Value& item = (*value)[i];
      Json::Value parsed;
      if (StringHoldsJson(item, &parsed)) {
        Tidy(&parsed, depth + 1);
        item = std::move(parsed);
        changed = true;
      } else if (item.isObject() || item.isArray()) {
        changed = Tidy(&item, depth + 1) || changed;
      }
    }
  }
  return changed;
}

}  // namespace

std::string JsonStringTidy(const std::string& text) {
  // A quote inside a JSON string needs an escape, so a text without a backslash skips the parse.
  if (text.find('\\') == std::string::npos) {
    RZ_LOGW(kTag, "no-JsonStringTidy");
    return text;
  }
  Json::Value root;
  if (!ParseJson(text, &root) || !Tidy(&root, 0)) return text;
  Json::StreamWriterBuilder writer;
  writer["indentation"] = "";
  writer["emitUTF8"] = true;
  return Json::writeString(writer, root);
}

}  // namespace convtrans
