/*
 * Builds and combines the JSON parts of a command from values the caller hands in, keeping no
 * state between calls. FillHeader writes over whatever the header already holds, and
 * MergeCustomHeader uses it to lay the fields over a message's own header. The rule step, parsing
 * and log masking are passed on to shared helpers.
 */
#include "dialog/mode2_voicechat/voicechat_command_builder.h"

namespace redezur {
namespace voicechat {
namespace {

// A member of an object without adding it (operator[] would).
const Json::Value* FindMember(const Json::Value& object, const std::string& name) {
  // JsonCpp's find accepts only an object or null, so other types must be turned away first.
  if (!object.isObject()) return nullptr;
  return object.find(name.data(), name.data() + name.size());
}

}  // namespace

void FillHeader(const HeaderFields& fields, Json::Value* header) {
  if (!header->isObject()) *header = Json::Value(Json::objectValue);
  Json::Value& h = *header;
  h["namespace"] = fields.name_space;
  // An empty field is skipped rather than written as "", so a value already in the header stays.
  if (!fields.name.empty()) h["name"] = fields.name;
  if (!fields.appkey.empty()) h["appkey"] = fields.appkey;
  h[fields.id_member] = fields.id;
  if (!fields.dialog_id.empty()) h["dialog_id"] = fields.dialog_id;
  if (!fields.task_id.empty()) h["task_id"] = fields.task_id;
}

int AddAllCustomParams(const Json::Value& extend_rule, const Json::Value& extend_params,
                       const std::string& command, const CustomParamsStyle& style,
                       const char* log_tag, Json::Value* command_object) {
  extend_rule::LogLine log;
  log.tag = log_tag;
  return extend_rule::AddAllCustomParams(&extend_rule, &extend_params, command, style, log,
                                         command_object);
}

Json::Value MergeCustomHeader(const Json::Value& message, const HeaderFields& fields) {
  const Json::Value* own = FindMember(message, "header");
  const bool own_is_object = own != nullptr && own->isObject();
  Json::Value header = own_is_object ? *own : Json::Value(Json::objectValue);
  HeaderFields nameless = fields;
  nameless.name.clear();
  FillHeader(nameless, &header);
  // FillHeader writes namespace unconditionally, so the message's own has to be copied back: own
  // namespace "A" with name_space "B" ends as "A".
  if (own_is_object) {
    for (const char* member : {"name", "namespace"}) {
      if (const Json::Value* value = FindMember(*own, member)) header[member] = *value;
    }
  }
  return header;
}

bool ParseJson(const std::string& text, Json::Value* out) {
  // Text after the document would otherwise be dropped without a word.
  return config_json::ParseDocument(text, out, /*fail_if_extra=*/true);
}

std::string MaskForLog(const std::string& text) {
  return config_json::MaskStringValuesAfter(text, "\"appkey\":");
}

}  // namespace voicechat
}  // namespace redezur
