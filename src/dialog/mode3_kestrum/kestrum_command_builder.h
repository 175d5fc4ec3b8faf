#ifndef REDEZUR_DIALOG_MODE3_KESTRUM_KESTRUM_COMMAND_BUILDER_H
#define REDEZUR_DIALOG_MODE3_KESTRUM_KESTRUM_COMMAND_BUILDER_H

#include <json/json.h>

#include <string>

#include "dialog/session/extend_rule_step.h"
#include "runtime/json/json_helpers.h"

namespace redezur {
namespace kestrum {

// The steps every task-protocol command ("run-task", "continue-task",
// "finish-task") is built from, shared by the WebSocket chain's request
// parameters and the RTC chain's generator. Where the two differ (where the
// values come from, how strictly the rule step takes values, the log lines)
// the difference is an argument here.

extern const char kRunTask[];       // "run-task"
extern const char kContinueTask[];  // "continue-task"
extern const char kFinishTask[];    // "finish-task"

// How log lines of the steps look: the request parameters begin every line
// with their log identifier ("[%p] add key:%s value:%s"), the generator has
// none and its own wording ("add key:%s val:%s").
struct LogStyle {
  const char* tag = "KestrumRequestParam";
  const void* log_id = nullptr;
  bool generator = false;
};

// How the rule step takes a listed extend parameter.
using RuleStyle = extend_rule::Style;

// Everything a command reads besides its own arguments. The two JSON
// documents are not owned and must outlive the call.
struct CommandContext {
  std::string task_id;
  std::string dialog_id;
  std::string app_id;
  std::string workspace_id;
  std::string start_name = "Start";
  const Json::Value* extend_params = nullptr;
  const Json::Value* extend_rule = nullptr;
  RuleStyle rule_style;
  LogStyle log;
};

// Header member action, task_id (when set) and streaming "duplex"; the
// payload's input (a copy of payload.input when that is an object, else a
// new object) gains directive (when not empty), app_id and workspace_id (the
// Start directive only, each when set) and dialog_id (when set). Written
// members replace existing ones. Both become objects when they are not.
void FillHeaderAndInput(const CommandContext& ctx, const std::string& action,
                        const std::string& directive, Json::Value* header, Json::Value* payload);

// A new command {"header", "payload": {"input"}} after FillHeaderAndInput.
Json::Value NewCommand(const CommandContext& ctx, const std::string& action,
                       const std::string& directive);

// Sets target member `member` from the extend parameters: directive + "_" +
// member first (when the directive is not empty), else the plain name; the
// value is copied whatever its type, null included. True when set.
bool AddExtendAttribute(const CommandContext& ctx, const std::string& member,
                        const std::string& directive, Json::Value* target);

// The extend rule maps a top-level member T of the command to an array of
// extend parameter names; those that begin with directive + "_" and are
// present (and not null) are merged into the object at T (a copy of the
// command's T when that is an object, else a new one), under the name with
// or without the prefix as the style says. T is replaced only when something
// was added. Nothing when the rule is not an object; the extend parameters
// are never changed. Returns the number of members added.
int AddAllCustomParams(const CommandContext& ctx, const std::string& directive,
                       Json::Value* command);

// "run-task": payload task_group, task, function and model from the extend
// parameters or their defaults, and parameters (always an object) from
// upstream, downstream, dialog_attributes, client_info and biz_params; then
// the rule step.
Json::Value BuildStart(const CommandContext& ctx);
// "finish-task" with directive "Stop" and payload model ""; then the rule step.
Json::Value BuildStop(const CommandContext& ctx);
// "continue-task" with only the input; the rule step when asked for.
Json::Value BuildContinue(const CommandContext& ctx, const std::string& directive,
                          bool custom_params);
// "continue-task" RequestToRespond: the members of params_text (when it
// parses to an object) but type and text copied into the payload, then
// input members type and text (each when not empty).
Json::Value BuildRequestToRespond(const CommandContext& ctx, const std::string& directive,
                                  const std::string& params_text, const std::string& type,
                                  const std::string& text);
// A custom message: its own header and payload kept, action, task_id,
// streaming and the input's dialog_id written over them, no directive.
// False (and *out untouched) when the message is not an object or holds a
// header or payload that is not an object.
bool BuildCustomMessage(const CommandContext& ctx, const Json::Value& message, Json::Value* out);

// A Start text for the log: payload.input's apikey, app_id and workspace_id
// cut to their first four characters (an apikey of four or fewer is masked
// whole). Empty when the text does not parse.
std::string ShortenStartForLog(const std::string& start_text);

// A command text for the log: the value of every member that holds a
// credential (apikey, api_key, token, appkey, authorization) masked and the
// identifiers app_id and workspace_id cut to four characters, wherever they
// sit in the document.
std::string MaskForLog(const std::string& text);

// One line, no blanks, members in ascending byte order, no final line feed.
using config_json::WriteCompact;

// Parses a whole text as JSON; false (and *out untouched) when it does not.
bool ParseJson(const std::string& text, Json::Value* out);

}  // namespace kestrum
}  // namespace redezur

#endif  // REDEZUR_DIALOG_MODE3_KESTRUM_KESTRUM_COMMAND_BUILDER_H
