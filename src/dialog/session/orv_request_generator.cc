/*
 * Stores request settings: named text and integer fields, a set of extend parameters and an extend
 * rule, next to a fixed list of command names. setParam finds the field for a key through tables
 * of member pointers. Extend parameters accumulate by name, whereas a new rule replaces the old
 * one. Nothing here locks, so threads sharing an instance must take turns.
 */
#include "dialog/session/orv_request_generator.h"

#include "runtime/json/json_helpers.h"
#include "runtime/log/log_macros.h"

namespace redezur {
namespace {

constexpr const char* kTag = "OrvRequestGenerator";

}  // namespace

// commandName indexes this list with the Command value, so its order must follow that enum: index
// 0 gives "Start" and index 11 gives "HeartBeat".
OrvRequestGenerator::OrvRequestGenerator()
    : command_names_{"Start",
                     "Stop",
                     "SendSpeech",
                     "StopSpeech",
                     "RequestToSpeak",
                     "RequestToRespond",
                     "LocalRespondingStarted",
                     "LocalRespondingEnded",
                     "AvatarStateChanged",
                     "StartedReceived",
                     "UpdateInfo",
                     "HeartBeat"} {}

OrvRequestGenerator::~OrvRequestGenerator() {
  RZ_LOGD(kTag, "\t\tOrvRequestGenerator destructor done");
}

int OrvRequestGenerator::setExtendParam(const char* name, const Json::Value& value) {
  if (name == nullptr) return -1;
  if (logsdk::Log::IsLoggable(logsdk::Log::kVerbose)) {
    RZ_LOGV(kTag, "set extend param %s : %s.", name, config_json::WriteCompact(value).c_str());
  }
  // Indexing by name needs an object or null; any other type would make jsoncpp fail.
  if (!extend_params_.isObject()) extend_params_ = Json::Value(Json::objectValue);
  // Setting a name again overwrites its earlier value.
  extend_params_[name] = value;
  return 0;
}

int OrvRequestGenerator::setExtendRule(const Json::Value& rule) {
  if (logsdk::Log::IsLoggable(logsdk::Log::kVerbose)) {
    RZ_LOGV(kTag, "set extend rule %s.", config_json::WriteCompact(rule).c_str());
  }
  extend_rule_ = rule;
  return 0;
}

int OrvRequestGenerator::setParam(const char* key, const char* value) {
  // A new text key needs a row here and a std::string member; integer keys go in the table below.
  static const ParamMember<OrvRequestGenerator, std::string> kTextKeys[] = {
      {"RequestId", &OrvRequestGenerator::request_id_},
      {"NameSpace", &OrvRequestGenerator::name_space_},
      {"Name", &OrvRequestGenerator::name_},
      {"DialogId", &OrvRequestGenerator::dialog_id_},
      {"TaskId", &OrvRequestGenerator::task_id_},
      {"UserAgent", &OrvRequestGenerator::user_agent_},
      {"RespondType", &OrvRequestGenerator::respond_type_},
      {"RespondText", &OrvRequestGenerator::respond_text_},
      {"SdkVersion", &OrvRequestGenerator::sdk_version_},
      {"DeviceId", &OrvRequestGenerator::device_id_},
      {"Mode", &OrvRequestGenerator::mode_},
  };
  static const ParamMember<OrvRequestGenerator, int> kIntKeys[] = {
      {"FromState", &OrvRequestGenerator::from_state_},
      {"SeqId", &OrvRequestGenerator::seq_id_},
      {"ToState", &OrvRequestGenerator::to_state_},
  };
  if (key == nullptr || value == nullptr) return -1;
  // The integer table is tried only after the text table has not stored the value.
  if (StoreByTable(this, key, value, kTextKeys) || StoreByTable(this, key, value, kIntKeys)) {
    return 0;
  }
  return -1;
}

const std::string& OrvRequestGenerator::commandName(Command command) const {
  // Static, because the method returns a reference that must stay valid after the call.
  static const std::string kNone;
  if (command < 0 || command >= kCommandCount) return kNone;
  return command_names_[command];
}

}  // namespace redezur
