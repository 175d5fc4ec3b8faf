#ifndef REDEZUR_DIALOG_MODE2_VOICECHAT_VOICECHAT_COMMAND_BUILDER_H
#define REDEZUR_DIALOG_MODE2_VOICECHAT_VOICECHAT_COMMAND_BUILDER_H

#include <json/json.h>

#include <string>

#include "dialog/session/extend_rule_step.h"
#include "runtime/json/json_helpers.h"

namespace redezur {
namespace voicechat {

// The pieces every "VoiceChat" command is built from, shared by the
// WebSocket chain's request parameters and the RTC chain's generator. They
// differ in the header's identifier member, where the dialog id goes and how
// strictly the rule step takes values; the differences are arguments here.

// One header's values. Members are written in this order: namespace
// (always), name, appkey (each when not empty), the identifier member
// (always), dialog_id and task_id (each when not empty).
struct HeaderFields {
  std::string name_space;
  std::string name;
  std::string appkey;
  std::string id_member = "message_id";
  std::string id;
  std::string dialog_id;
  std::string task_id;
};

// Writes the fields over *header, which becomes an object when it is not one.
void FillHeader(const HeaderFields& fields, Json::Value* header);

// Sets payload member `member` from the extend parameters: the
// command-specific name command + "_" + member first (when command is not
// empty), else the plain name; the value is copied whatever its type. Adds
// nothing when neither exists. True when a member was set.
using extend_rule::AddExtendAttribute;

// How the rule step takes a listed extend parameter.
using CustomParamsStyle = extend_rule::Style;

// The rule maps a top-level member T of the command to an array of extend
// parameter names; those that begin with command + "_" and are present are
// merged into the object at T (a copy of the command's T when that is an
// object, else a new one). T is replaced only when something was added.
// Does nothing when the rule is not an object. Never adds to the extend
// parameters. Returns the number of members added.
int AddAllCustomParams(const Json::Value& extend_rule, const Json::Value& extend_params,
                       const std::string& command, const CustomParamsStyle& style,
                       const char* log_tag, Json::Value* command_object);

// The header of a custom message: the message's "header" when it is an
// object (else an empty one), the fields written over it with no name, then
// the message's own "name" and "namespace" put back.
Json::Value MergeCustomHeader(const Json::Value& message, const HeaderFields& fields);

// One line, no blanks, members in ascending byte order, no final line feed.
using config_json::WriteCompact;

// Parses a whole text as JSON; false (and *out untouched) when it does not.
bool ParseJson(const std::string& text, Json::Value* out);

// A command text for the log: the value of every "appkey" member masked.
std::string MaskForLog(const std::string& text);

}  // namespace voicechat
}  // namespace redezur

#endif  // REDEZUR_DIALOG_MODE2_VOICECHAT_VOICECHAT_COMMAND_BUILDER_H
