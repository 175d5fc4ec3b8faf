/*
 * Copies the host's extend parameters into a command under construction. AddExtendAttribute sets
 * one named member, while AddAllCustomParams walks a rule object that lists parameter names for
 * each target member and merges the matching ones. Both look parameters up through FindMember and
 * write copies into the caller's object. No state is kept between calls.
 */
#include "dialog/session/extend_rule_step.h"

#include <utility>

#include "runtime/json/json_helpers.h"
#include "runtime/log/log_macros.h"

namespace redezur {
namespace extend_rule {
namespace {

// A member of an object without adding it (operator[] would); null values
// count as present.
const Json::Value* FindMember(const Json::Value* object, const std::string& name) {
  // The type test has to come first, because jsoncpp's find fails on a value that is neither an
  // object nor null.
  if (object == nullptr || !object->isObject()) return nullptr;
  return object->find(name.data(), name.data() + name.size());
}

}  // namespace

bool AddExtendAttribute(const Json::Value& extend_params, const std::string& member,
                        const std::string& command, const char* log_tag, Json::Value* target) {
  // A default-constructed Json::Value is null and is refused here too, so the caller must pass one
  // made as an object.
  if (!target->isObject()) return false;
  if (!command.empty()) {
    // With command "Start" and member "format" this looks for "Start_format" and stores its value
    // under "format". A special key holding null still wins over the plain one.
    const std::string special = command + "_" + member;
    if (const Json::Value* value = FindMember(&extend_params, special)) {
      RZ_LOGD(log_tag, "add special key:%s", special.c_str());
      (*target)[member] = *value;
      return true;
    }
  }
  if (const Json::Value* value = FindMember(&extend_params, member)) {
    RZ_LOGD(log_tag, "add key:%s", member.c_str());
    (*target)[member] = *value;
    return true;
  }
  return false;
}

int AddAllCustomParams(const Json::Value* rule, const Json::Value* extend_params,
                       const std::string& command, const Style& style, const LogLine& log,
                       Json::Value* command_object) {
  if (rule == nullptr || !rule->isObject() || !command_object->isObject()) return 0;
  const std::string prefix = command + "_";
  int total = 0;
  for (const std::string& target_name : rule->getMemberNames()) {
    if (log.with_log_id) {
      RZ_LOGD(log.tag, "[%p] now add json about (%s) in addAllCustomParams", log.log_id,
              target_name.c_str());
    } else {
      RZ_LOGD(log.tag, "now add json about (%s) in addAllCustomParams", target_name.c_str());
    }
    const Json::Value& names = (*rule)[target_name];
    if (!names.isArray()) continue;
    const Json::Value* current = FindMember(command_object, target_name);
    // Works on a copy, so the command keeps its old member if no parameter qualifies. A member
    // that is not an object is replaced as soon as one does.
    Json::Value target =
        (current != nullptr && current->isObject()) ? *current : Json::Value(Json::objectValue);
    int added = 0;
    for (const Json::Value& element : names) {
      if (!element.isString()) continue;
      const std::string name = element.asString();
      // A name shorter than the prefix compares unequal and is skipped as well.
      if (name.compare(0, prefix.size(), prefix) != 0) continue;
      const Json::Value* value = FindMember(extend_params, name);
      if (value == nullptr || value->isNull()) continue;
      if (style.objects_only && !value->isObject()) continue;
      // With prefix "Start_", the name "Start_voice" is stored as "voice" when the prefix is cut,
      // else as "Start_voice".
      const std::string key = style.cut_prefix ? name.substr(prefix.size()) : name;
      if (style.log_each && logsdk::Log::IsLoggable(logsdk::Log::kDebug)) {
        const std::string text = config_json::WriteCompact(*value);
        if (log.with_log_id) {
          RZ_LOGD(log.tag, "[%p] add key(%s) and val(%s) into %s at addAllCustomParams.",
                  log.log_id, key.c_str(), text.c_str(), target_name.c_str());
        } else {
          RZ_LOGD(log.tag, "add key(%s) and val(%s) into %s at addAllCustomParams.", key.c_str(),
                  text.c_str(), target_name.c_str());
        }
      }
      target[key] = *value;
      // Counts assignments: a name listed twice in the array is stored once but adds two here.
      ++added;
    }
    if (added > 0) {
      (*command_object)[target_name] = std::move(target);
      total += added;
    }
  }
  return total;
}

}  // namespace extend_rule
}  // namespace redezur
