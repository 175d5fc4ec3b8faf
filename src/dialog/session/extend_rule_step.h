#ifndef REDEZUR_DIALOG_SESSION_EXTEND_RULE_STEP_H
#define REDEZUR_DIALOG_SESSION_EXTEND_RULE_STEP_H

#include <json/json.h>

#include <string>

namespace redezur {
namespace extend_rule {

// The steps that merge the host's extend parameters into a command, one
// named member at a time or as the extend rule lists them, shared by the
// command builders of the protocol modes; how strictly values are taken and
// how the log lines look are arguments.

// Sets target member `member` from the extend parameters: the
// command-specific name command + "_" + member first (when command is not
// empty), else the plain name; the value is copied whatever its type. Adds
// nothing when neither exists or target is not an object. True when a member
// was set. Logs "add special key:%s" or "add key:%s" with log_tag.
bool AddExtendAttribute(const Json::Value& extend_params, const std::string& member,
                        const std::string& command, const char* log_tag, Json::Value* target);

// How the step takes a listed extend parameter.
struct Style {
  bool objects_only = false;  // take only object values (else any non-null value)
  bool cut_prefix = true;     // add under the name without command + "_"
  bool log_each = true;       // log every member added
};

// The step's log lines: the caller's tag, and its log identifier first in
// every line when with_log_id ("[%p] now add json about ...").
struct LogLine {
  const char* tag = "";
  const void* log_id = nullptr;
  bool with_log_id = false;
};

// The rule maps a top-level member T of the command to an array of extend
// parameter names; those that begin with command + "_" and are present (and
// not null) are merged into the object at T (a copy of the command's T when
// that is an object, else a new one). T is replaced only when something was
// added. Nothing when the rule is missing or not an object, or the command is
// not an object; the extend parameters are never changed. Returns the number
// of members added.
int AddAllCustomParams(const Json::Value* rule, const Json::Value* extend_params,
                       const std::string& command, const Style& style, const LogLine& log,
                       Json::Value* command_object);

}  // namespace extend_rule
}  // namespace redezur

#endif  // REDEZUR_DIALOG_SESSION_EXTEND_RULE_STEP_H
