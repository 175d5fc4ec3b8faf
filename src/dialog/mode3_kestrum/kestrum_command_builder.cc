/*
 * Turns a CommandContext and a directive into task-protocol JSON, and prepares command texts for
 * the log. NewCommand lays down the header and payload.input through FillHeaderAndInput; the Build
 * functions then add payload members, and the rule step, where used, comes last because it merges
 * into what is already there. BuildCustomMessage starts from the caller's header and payload
 * instead. All inputs arrive through the context and the arguments, so the functions share no
 * mutable state.
 */
#include "dialog/mode3_kestrum/kestrum_command_builder.h"

#include <strings.h>

#include <cstring>
#include <utility>

#include "runtime/log/log_macros.h"

namespace redezur {
namespace kestrum {

// The extern declarations in the header give these const arrays external linkage; without them
// they would be local to this file.
const char kRunTask[] = "run-task";
const char kContinueTask[] = "continue-task";
const char kFinishTask[] = "finish-task";

namespace {

using logsdk::Log;

// Values longer than this are logged by their size only.
constexpr size_t kMaxLoggedValue = 1023;
// Characters of an identifier or key a log line may show.
constexpr size_t kShownChars = 4;

// A member of an object without adding it (operator[] would).
const Json::Value* FindMember(const Json::Value* object, const std::string& name) {
  // A null pointer counts as an object without members, so a context whose extend_params is unset
  // simply finds nothing.
  if (object == nullptr || !object->isObject()) return nullptr;
  return object->find(name.data(), name.data() + name.size());
}

// Text of four characters or fewer comes back whole: "abcdef" gives "abcd", "abc" stays "abc".
std::string FirstChars(const std::string& text) { return text.substr(0, kShownChars); }

// A credential shows not one character: a prefix is most of a short one.
std::string ShortenSecret(const std::string&) { return std::string("****"); }

// Compares the whole name and ignores case: "ApiKey" matches, "apikey_id" does not.
bool IsCredentialName(const std::string& name) {
  static const char* const kNames[] = {"apikey", "api_key", "token", "appkey", "authorization"};
  for (const char* n : kNames) {
    if (strcasecmp(name.c_str(), n) == 0) return true;
  }
  return false;
}

// Walks the document depth first and edits it in place. getMemberNames returns a copy of the
// names, so assigning to members inside the loop does not disturb the iteration.
void MaskMembers(Json::Value* value) {
  if (value->isArray()) {
    for (Json::Value& element : *value) MaskMembers(&element);
    return;
  }
  if (!value->isObject()) return;
  for (const std::string& name : value->getMemberNames()) {
    Json::Value& member = (*value)[name];
    // Only a string is replaced here. An object or array under one of these names is walked
    // instead, and its members are judged by their own names.
    if (member.isString() && IsCredentialName(name)) {
      member = ShortenSecret(member.asString());
    } else if (member.isString() && (name == "app_id" || name == "workspace_id")) {
      member = FirstChars(member.asString());
    } else {
      MaskMembers(&member);
    }
  }
}

// For a text that is not JSON: every quoted credential value masked whole.
std::string MaskCredentialsInText(const std::string& text) {
  // Each pass works on the output of the one before, so the maskings add up.
  std::string out = text;
  for (const char* name : {"\"apikey\":", "\"api_key\":", "\"token\":", "\"appkey\":"}) {
    out = config_json::MaskStringValuesAfter(out, name);
  }
  return out;
}

}  // namespace

void FillHeaderAndInput(const CommandContext& ctx, const std::string& action,
                        const std::string& directive, Json::Value* header, Json::Value* payload) {
  if (!header->isObject()) *header = Json::Value(Json::objectValue);
  if (!payload->isObject()) *payload = Json::Value(Json::objectValue);
  (*header)["action"] = action;
  if (!ctx.task_id.empty()) (*header)["task_id"] = ctx.task_id;
  (*header)["streaming"] = "duplex";

  // The input is built in a copy and moved back at the end, so members the caller put there
  // survive unless written below: {"a":1} with dialog_id "d1" becomes {"a":1,"dialog_id":"d1"}
  // when the directive is empty.
  const Json::Value* own = FindMember(payload, "input");
  Json::Value input = (own != nullptr && own->isObject()) ? *own : Json::Value(Json::objectValue);
  if (!directive.empty()) input["directive"] = directive;
  if (ctx.log.generator) {
    RZ_LOGV(ctx.log.tag, "name:%s app_id:%.4s workspace_id:%.4s", directive.c_str(),
            ctx.app_id.c_str(), ctx.workspace_id.c_str());
  }
  // Compared with the context's start_name, not a fixed "Start", so a renamed start directive
  // still carries both identifiers.
  if (directive == ctx.start_name) {
    if (!ctx.app_id.empty()) input["app_id"] = ctx.app_id;
    if (!ctx.workspace_id.empty()) input["workspace_id"] = ctx.workspace_id;
  }
  if (!ctx.dialog_id.empty()) input["dialog_id"] = ctx.dialog_id;
  (*payload)["input"] = std::move(input);
}

Json::Value NewCommand(const CommandContext& ctx, const std::string& action,
                       const std::string& directive) {
  Json::Value command(Json::objectValue);
  Json::Value header(Json::objectValue);
  Json::Value payload(Json::objectValue);
  FillHeaderAndInput(ctx, action, directive, &header, &payload);
  command["header"] = std::move(header);
  command["payload"] = std::move(payload);
  return command;
}

// With directive "Start" and member "model", "Start_model" is looked up before "model"; either way
// the value is stored under "model".
bool AddExtendAttribute(const CommandContext& ctx, const std::string& member,
                        const std::string& directive, Json::Value* target) {
  if (!target->isObject()) return false;
  const LogStyle& log = ctx.log;
  if (!directive.empty()) {
    const std::string special = directive + "_" + member;
    if (const Json::Value* value = FindMember(ctx.extend_params, special)) {
      (*target)[member] = *value;
      // The value is turned into text only when debug lines are written, which spares large values
      // the cost otherwise.
      if (Log::IsLoggable(Log::kDebug)) {
        const std::string text = WriteCompact(*value);
        if (log.generator) {
          RZ_LOGD(log.tag, "add special key:%s val:%s", special.c_str(), text.c_str());
        } else {
          RZ_LOGD(log.tag, "[%p] add special key:%s value:%s", log.log_id, special.c_str(),
                  text.c_str());
        }
      }
      return true;
    }
  }
  const Json::Value* value = FindMember(ctx.extend_params, member);
  if (value == nullptr) return false;
  (*target)[member] = *value;
  if (Log::IsLoggable(Log::kDebug)) {
    const std::string text = WriteCompact(*value);
    if (log.generator) {
      RZ_LOGD(log.tag, "add key:%s val:%s", member.c_str(), text.c_str());
    } else if (text.size() > kMaxLoggedValue) {
      // A text of 1023 bytes is still printed in full; from 1024 on only the size appears.
      RZ_LOGD(log.tag, "[%p] add key:%s with %zubytes", log.log_id, member.c_str(), text.size());
    } else {
      RZ_LOGD(log.tag, "[%p] add key:%s value:%s", log.log_id, member.c_str(), text.c_str());
    }
  }
  return true;
}

int AddAllCustomParams(const CommandContext& ctx, const std::string& directive,
                       Json::Value* command) {
  extend_rule::LogLine log;
  log.tag = ctx.log.tag;
  log.log_id = ctx.log.log_id;
  // Only the generator's lines go without the log identifier.
  log.with_log_id = !ctx.log.generator;
  return extend_rule::AddAllCustomParams(ctx.extend_rule, ctx.extend_params, directive,
                                         ctx.rule_style, log, command);
}

Json::Value BuildStart(const CommandContext& ctx) {
  const std::string& directive = ctx.start_name;
  Json::Value command = NewCommand(ctx, kRunTask, directive);
  Json::Value& payload = command["payload"];
  static const std::pair<const char*, const char*> kDefaults[] = {
      {"task_group", "aigc"},
      {"task", "multimodal-generation"},
      {"function", "generation"},
      {"model", "multimodal-dialog"},
  };
  for (const auto& entry : kDefaults) {
    // The default is used only when neither name exists. An extend parameter that is present but
    // null counts as set, so the member stays null.
    if (!AddExtendAttribute(ctx, entry.first, directive, &payload)) {
      payload[entry.first] = entry.second;
    }
  }
  Json::Value parameters(Json::objectValue);
  for (const char* member :
       {"upstream", "downstream", "dialog_attributes", "client_info", "biz_params"}) {
    AddExtendAttribute(ctx, member, directive, &parameters);
  }
  // Must be in place before the rule step, which merges into a copy of the payload as it stands
  // then. When no member was found, an empty object is still sent.
  payload["parameters"] = std::move(parameters);
  AddAllCustomParams(ctx, directive, &command);
  return command;
}

Json::Value BuildStop(const CommandContext& ctx) {
  Json::Value command = NewCommand(ctx, kFinishTask, "Stop");
  // Written before the rule step so that the step merges into a payload that already holds it.
  command["payload"]["model"] = "";
  AddAllCustomParams(ctx, "Stop", &command);
  return command;
}

Json::Value BuildContinue(const CommandContext& ctx, const std::string& directive,
                          bool custom_params) {
  Json::Value command = NewCommand(ctx, kContinueTask, directive);
  if (custom_params) AddAllCustomParams(ctx, directive, &command);
  return command;
}

Json::Value BuildRequestToRespond(const CommandContext& ctx, const std::string& directive,
                                  const std::string& params_text, const std::string& type,
                                  const std::string& text) {
  Json::Value command = NewCommand(ctx, kContinueTask, directive);
  Json::Value& payload = command["payload"];
  Json::Value params;
  // A params_text that does not parse is not an error: the command goes on with the input built
  // above.
  if (ParseJson(params_text, &params)) {
    if (ctx.log.generator) {
      RZ_LOGV(ctx.log.tag, "Input %s", params_text.c_str());
    } else {
      RZ_LOGV(ctx.log.tag, "[%p] Input %s", ctx.log.log_id, params_text.c_str());
    }
    // Only an object has members to copy; any other value adds nothing.
    if (params.isObject()) {
      for (const std::string& name : params.getMemberNames()) {
        // These two belong in the input and come from the arguments, so the copies in the params
        // are left out of the payload.
        if (name == "type" || name == "text") continue;
        payload[name] = params[name];
      }
    }
  }
  // With neither value to add, the payload's input is left exactly as it stands.
  if (type.empty() && text.empty()) return command;
  Json::Value input = payload["input"];
  // Params may have replaced the input by something that holds no members.
  if (!input.isObject()) input = Json::Value(Json::objectValue);
  if (!type.empty()) input["type"] = type;
  if (!text.empty()) input["text"] = text;
  payload["input"] = std::move(input);
  return command;
}

// All checks come before anything is built, and *out is assigned last, so a refused message leaves
// it as it was. Top-level members other than header and payload are not carried over, because the
// command starts as a new object.
bool BuildCustomMessage(const CommandContext& ctx, const Json::Value& message, Json::Value* out) {
  if (!message.isObject()) return false;
  const Json::Value* own_header = FindMember(&message, "header");
  const Json::Value* own_payload = FindMember(&message, "payload");
  if (own_header != nullptr && !own_header->isObject()) return false;
  if (own_payload != nullptr && !own_payload->isObject()) return false;
  Json::Value header = own_header != nullptr ? *own_header : Json::Value(Json::objectValue);
  Json::Value payload = own_payload != nullptr ? *own_payload : Json::Value(Json::objectValue);
  // The empty directive leaves a directive in the message's own input untouched.
  FillHeaderAndInput(ctx, kContinueTask, std::string(), &header, &payload);
  Json::Value command(Json::objectValue);
  command["header"] = std::move(header);
  command["payload"] = std::move(payload);
  *out = std::move(command);
  return true;
}

std::string ShortenStartForLog(const std::string& start_text) {
  Json::Value root;
  if (!ParseJson(start_text, &root)) return std::string();
  // isMember is asked first because operator[] on a non-const value would add a missing payload.
  Json::Value* payload = (root.isObject() && root.isMember("payload")) ? &root["payload"] : nullptr;
  if (payload != nullptr && payload->isObject() && (*payload)["input"].isObject()) {
    Json::Value& input = (*payload)["input"];
    for (const char* name : {"apikey", "app_id", "workspace_id"}) {
      const Json::Value* value = FindMember(&input, name);
      if (value == nullptr || !value->isString()) continue;
      // Copied out first, since value points at the very member the next line replaces.
      const std::string text = value->asString();
      input[name] = std::strcmp(name, "apikey") == 0 ? ShortenSecret(text) : FirstChars(text);
    }
  }
  return WriteCompact(root);
}

// JSON is masked by structure and written out again, so blanks and member order may differ from
// the text that was sent. Text that does not parse is masked by pattern and otherwise keeps its
// form.
std::string MaskForLog(const std::string& text) {
  Json::Value root;
  if (!ParseJson(text, &root)) return MaskCredentialsInText(text);
  MaskMembers(&root);
  return WriteCompact(root);
}

bool ParseJson(const std::string& text, Json::Value* out) {
  // Unlike the "VoiceChat" parser, this one accepts text after the document: {"a":1} followed by x
  // still yields the object.
  return config_json::ParseDocument(text, out, /*fail_if_extra=*/false);
}

}  // namespace kestrum
}  // namespace redezur
