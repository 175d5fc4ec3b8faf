#include "runtime/json/json_helpers.h"

#include <strings.h>

#include <cctype>
#include <climits>
#include <cstring>
#include <exception>
#include <memory>
#include <ostream>
#include <streambuf>
#include <utility>
#include <vector>

#include "runtime/json/compact_json_writer.h"
#include "runtime/util/text_utils.h"

namespace redezur {
namespace config_json {

int NestingDepth(const char* text, size_t length, int limit) {
  int depth = 0;
  int deepest = 0;
  bool in_string = false;
  for (size_t i = 0; i < length; ++i) {
    const char c = text[i];
    if (in_string) {
      if (c == '\\') {
        ++i;
      } else if (c == '"') {
        in_string = false;
      }
      continue;
    }
    if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      if (++depth > deepest) {
        deepest = depth;
        if (deepest > limit) break;
      }
    } else if ((c == ']' || c == '}') && depth > 0) {
      --depth;
    }
  }
  return deepest;
}

namespace {

// Where the older reader stops in a text that failed; -1 when unknown.
long SyntaxErrorOffset(const char* text, size_t length) {
  try {
    Json::Reader reader;
    Json::Value ignored;
    if (reader.parse(text, text + length, ignored, false)) return -1;
    std::vector<Json::Reader::StructuredError> errors = reader.getStructuredErrors();
    if (!errors.empty()) return static_cast<long>(errors.front().offset_start);
  } catch (const std::exception&) {
  }
  return -1;
}

// One reader per thread and setting: building a reader costs more than
// reading a service message, and every received message is read. A reader
// starts each parse afresh; one that threw is dropped anyway.
std::unique_ptr<Json::CharReader>& CachedReader(bool fail_if_extra) {
  thread_local std::unique_ptr<Json::CharReader> readers[2];
  std::unique_ptr<Json::CharReader>& reader = readers[fail_if_extra ? 1 : 0];
  if (reader == nullptr) {
    Json::CharReaderBuilder builder;
    builder["collectComments"] = false;
    builder["failIfExtra"] = fail_if_extra;
    // Above our own bound, so that the reader never meets its limit.
    builder["stackLimit"] = kJsonMaxDepth + 16;
    reader.reset(builder.newCharReader());
  }
  return reader;
}

// Appends what an ostream writes to a string the caller owns.
class StringAppendBuffer : public std::streambuf {
 public:
  void Target(std::string* out) { out_ = out; }

 protected:
  int_type overflow(int_type c) override {
    if (c != traits_type::eof()) out_->push_back(static_cast<char>(c));
    return traits_type::not_eof(c);
  }
  std::streamsize xsputn(const char* s, std::streamsize n) override {
    out_->append(s, static_cast<size_t>(n));
    return n;
  }

 private:
  std::string* out_ = nullptr;
};

}  // namespace

int ParseText(const char* text, size_t length, Json::Value* out, const ParseOptions& options,
              ParseError* error) {
  ParseError local;
  ParseError* err = error != nullptr ? error : &local;
  *err = ParseError();
  int code = kJsonParsed;
  Json::Value parsed;
  if (text == nullptr || out == nullptr) {
    code = kJsonNoText;
  } else if (NestingDepth(text, length, kJsonMaxDepth) > kJsonMaxDepth) {
    code = kJsonTooDeep;
  } else {
    std::unique_ptr<Json::CharReader>& reader = CachedReader(options.fail_if_extra);
    try {
      // Null: the reader collects no error text (a syntax error's offset
      // comes from SyntaxErrorOffset).
      if (!reader->parse(text, text + length, &parsed, nullptr)) {
        code = kJsonSyntaxError;
        // Found by a second read: only for a caller that asks.
        if (error != nullptr) err->offset = SyntaxErrorOffset(text, length);
      }
    } catch (const std::exception&) {
      reader.reset();
      code = kJsonReaderFailed;
    }
  }
  if (code == kJsonParsed && options.object_only && !parsed.isObject()) {
    err->not_object = true;
    code = kJsonNotObject;
  }
  err->code = code;
  if (code != kJsonParsed) return code;
  out->swap(parsed);
  return kJsonParsed;
}

int ParseText(const std::string& text, Json::Value* out, const ParseOptions& options,
              ParseError* error) {
  return ParseText(text.data(), text.size(), out, options, error);
}

const char* ParseResultName(int code) {
  switch (code) {
    case kJsonParsed: return "parsed";
    case kJsonNoText: return "no text";
    case kJsonSyntaxError: return "syntax error";
    case kJsonTooDeep: return "nested too deep";
    case kJsonNotObject: return "not an object";
    case kJsonReaderFailed: return "reader failed";
    default: return "unknown";
  }
}

bool ParseObject(const char* text, size_t length, Json::Value* root, ParseError* error) {
  *root = Json::Value();
  ParseOptions options;
  options.object_only = true;
  return ParseText(text, length, root, options, error) == kJsonParsed;
}

bool ParseObject(const std::string& text, Json::Value* root, ParseError* error) {
  return ParseObject(text.data(), text.size(), root, error);
}

bool ParseDocument(const std::string& text, Json::Value* out, bool fail_if_extra) {
  ParseOptions options;
  options.fail_if_extra = fail_if_extra;
  return ParseText(text, out, options) == kJsonParsed;
}

const Json::Value* FindMember(const Json::Value& object, const char* key) {
  if (!object.isObject() || key == nullptr) return nullptr;
  const Json::Value* member = object.find(key, key + strlen(key));
  if (member == nullptr || member->isNull()) return nullptr;
  return member;
}

const Json::Value* FindObject(const Json::Value& object, const char* key) {
  const Json::Value* member = FindMember(object, key);
  return member != nullptr && member->isObject() ? member : nullptr;
}

bool GetString(const Json::Value& object, const char* key, std::string* out) {
  const Json::Value* member = FindMember(object, key);
  if (member == nullptr || !member->isString()) return false;
  *out = member->asString();
  return true;
}

bool GetInt(const Json::Value& object, const char* key, int* out) {
  const Json::Value* member = FindMember(object, key);
  if (member == nullptr || !member->isInt()) return false;
  *out = member->asInt();
  return true;
}

bool GetBool(const Json::Value& object, const char* key, bool* out) {
  const Json::Value* member = FindMember(object, key);
  if (member == nullptr || !member->isBool()) return false;
  *out = member->asBool();
  return true;
}

const char* TypeName(const Json::Value& value) {
  switch (value.type()) {
    case Json::nullValue: return "null";
    case Json::intValue:
    case Json::uintValue: return "integer";
    case Json::realValue: return "number";
    case Json::stringValue: return "string";
    case Json::booleanValue: return "bool";
    case Json::arrayValue: return "array";
    case Json::objectValue: return "object";
  }
  return "unknown";
}

void WriteCompactTo(const Json::Value& value, std::string* out) {
  out->clear();
  // Written straight into the string: through jsoncpp's stream layer the
  // same text costs 2.4 to 2.9 times as much (downlink_event_bench,
  // BM_WriteCompact and BM_WriteStream), and a received event is written
  // again for its local task id.
  if (AppendCompactJson(value, out)) return;
  // Comments only jsoncpp's writer places. One writer and one stream per
  // thread: building them per text would cost more than the text itself.
  thread_local std::unique_ptr<Json::StreamWriter> writer = [] {
    Json::StreamWriterBuilder builder;
    builder["indentation"] = "";
    return std::unique_ptr<Json::StreamWriter>(builder.newStreamWriter());
  }();
  thread_local StringAppendBuffer buffer;
  thread_local std::ostream stream(&buffer);
  out->clear();
  buffer.Target(out);
  stream.clear();
  writer->write(value, &stream);
  buffer.Target(nullptr);
}

std::string WriteCompact(const Json::Value& value) {
  std::string out;
  WriteCompactTo(value, &out);
  return out;
}

std::string WriteCompactForLog(const Json::Value& value) {
  Json::Value copy = value;
  MaskCredentialMembers(&copy);
  return WriteCompact(copy);
}

bool IsCredentialName(const std::string& name) {
  static const char* const kNames[] = {"token", "apikey", "appkey", "app_key"};
  for (const char* candidate : kNames) {
    if (strcasecmp(name.c_str(), candidate) == 0) return true;
  }
  return false;
}

std::string MaskSecret(const std::string& secret) {
  // Not one character: a short key's first few are most of it.
  return "<" + std::to_string(secret.size()) + " characters>";
}

void MaskCredentialMembers(Json::Value* value) {
  if (value->isObject()) {
    for (const std::string& name : value->getMemberNames()) {
      Json::Value& member = (*value)[name];
      if (IsCredentialName(name) && !member.isNull()) {
        member =
            member.isString() ? Json::Value(MaskSecret(member.asString())) : Json::Value("****");
      } else if (member.isObject() || member.isArray()) {
        MaskCredentialMembers(&member);
      }
    }
  } else if (value->isArray()) {
    for (Json::Value& element : *value) {
      if (element.isObject() || element.isArray()) MaskCredentialMembers(&element);
    }
  }
}

namespace {

bool IsValueEnd(char c) {
  return c == '"' || c == '\'' || c == ',' || c == '}' || c == ']' || c == '&' || c == ';' ||
         std::isspace(static_cast<unsigned char>(c)) != 0;
}

}  // namespace

std::string MaskCredentialsInText(const std::string& text) {
  static const char* const kNames[] = {"token", "apikey", "appkey", "app_key"};
  std::string lower(text.size(), '\0');
  for (size_t i = 0; i < text.size(); ++i) {
    lower[i] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[i])));
  }
  std::string out = text;
  for (const char* name : kNames) {
    const size_t name_length = strlen(name);
    for (size_t pos = lower.find(name); pos != std::string::npos; pos = lower.find(name, pos + 1)) {
      size_t i = pos + name_length;
      if (i < text.size() && (text[i] == '"' || text[i] == '\'')) ++i;
      while (i < text.size() && std::isspace(static_cast<unsigned char>(text[i])) != 0) ++i;
      if (i >= text.size() || (text[i] != ':' && text[i] != '=')) continue;
      ++i;
      while (i < text.size() && std::isspace(static_cast<unsigned char>(text[i])) != 0) ++i;
      if (i < text.size() && (text[i] == '"' || text[i] == '\'')) ++i;
      size_t end = i;
      // A backslash is part of the value so that an escaped quote cannot end it early.
      while (end < text.size() && (text[end] == '\\' || !IsValueEnd(text[end]))) {
        end += text[end] == '\\' && end + 1 < text.size() ? 2 : 1;
      }
      if (end > text.size()) end = text.size();
      for (size_t k = i; k < end; ++k) out[k] = '*';
    }
  }
  return out;
}

std::string MaskStringValuesAfter(const std::string& text, const std::string& key) {
  std::string out = text;
  size_t pos = 0;
  while ((pos = out.find(key, pos)) != std::string::npos) {
    const size_t value_at = pos + key.size();
    // Only string values: the mask starts one character after the key, which
    // must be the opening quote.
    if (value_at < out.size() && out[value_at] == '"') {
      std::string masked;
      MaskSensitiveText(out.c_str() + pos, &masked, key, 0, INT_MAX, '*');
      out.replace(pos, std::string::npos, masked);
    }
    pos = value_at;
  }
  return out;
}

}  // namespace config_json
}  // namespace redezur
