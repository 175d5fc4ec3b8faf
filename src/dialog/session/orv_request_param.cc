/*
 * Keeps the settings of one dialog in plain members and lets callers reach them by text key.
 * setParam and getParam first look a key up in one shared table of text members, then in chains of
 * comparisons for the flags and numbers. Both take the recursive mutex, as do the setters of the
 * extend parameters and the extend rule, so a thread that already holds it for a command build can
 * call them again. The masking helpers prepare texts for log lines and change no parameter.
 */
#include "dialog/session/orv_request_param.h"

#include <cstring>

#include "dialog/session/decimal_text.h"
#include "runtime/json/json_helpers.h"
#include "runtime/log/log_macros.h"
#include "runtime/util/uuid_utils.h"

namespace redezur {
namespace {

constexpr const char* kTag = "IOrvRequestParam";

// Only the exact text "true" counts: "True", "1" and an empty text all read as false.
bool ReadBool(const char* text) { return std::strcmp(text, "true") == 0; }

}  // namespace

// A new object starts with a task id of its own, which stays until TaskId is set again. The call
// names the base's setParam outright: while this constructor runs, the derived mode is not built
// yet and its override could not be used.
IOrvRequestParam::IOrvRequestParam(int protocol_mode, const void* log_id)
    : protocol_mode_(protocol_mode), log_id_(log_id) {
  std::string task_id = GenerateUuidText();
  RZ_LOGI(kTag, "[%p] Random a new task_id(%s) when new IOrvRequestParam.", log_id_,
          task_id.c_str());
  IOrvRequestParam::setParam("TaskId", task_id.c_str());
}

IOrvRequestParam::~IOrvRequestParam() = default;

// A null text leaves the stored one as it was; the returned pointer lets calls be chained.
IOrvRequestParam* IOrvRequestParam::setSpareText(const char* text) {
  if (text != nullptr) spare_text_ = text;
  return this;
}

// An empty secret stays empty, so a log line still tells an unset secret from a set one.
std::string IOrvRequestParam::MaskSecret(const std::string& secret) {
  if (secret.empty()) return std::string();
  // Not one character, not even of a long secret (a prefix is most of a
  // short one); the fixed width hides the length too.
  return "****";
}

// Works on a copy by plain search, without parsing. In {"token": "abc"} the three characters
// between the quotes become ****, and the loop then looks for further "token" members. A value
// that is not a quoted text is left alone.
std::string IOrvRequestParam::MaskTokenInText(const std::string& text) {
  static const char kKey[] = "\"token\"";
  std::string out = text;
  size_t pos = 0;
  while ((pos = out.find(kKey, pos)) != std::string::npos) {
    // sizeof counts the closing null, hence the minus one: the key with both quotes is 7
    // characters long, and p lands just behind it.
    size_t p = pos + sizeof(kKey) - 1;
    while (p < out.size() && out[p] == ' ') ++p;
    if (p >= out.size() || out[p] != ':') {
      pos = p;
      continue;
    }
    ++p;
    while (p < out.size() && out[p] == ' ') ++p;
    if (p >= out.size() || out[p] != '"') {
      pos = p;
      continue;
    }
    size_t begin = p + 1;
    size_t end = begin;
    // A backslash takes the next character with it, so an escaped quote does not end the value. If
    // the closing quote is missing, everything up to the end of the text is masked.
    while (end < out.size() && out[end] != '"') {
      end += (out[end] == '\\' && end + 1 < out.size()) ? 2 : 1;
    }
    std::string masked = MaskSecret(out.substr(begin, end - begin));
    out.replace(begin, end - begin, masked);
    pos = begin + masked.size();
  }
  return out;
}

// Matching respects case, and two spellings such as Appkey and appkey share one member. Pointers
// to members need no object, so one static table serves all instances. A text key added here
// becomes both settable and readable.
IOrvRequestParam::TextMember IOrvRequestParam::FindTextMember(const std::string& key) {
  struct TextKey {
    const char* key;
    TextMember member;
  };
  static const TextKey kTextKeys[] = {
      {"Token", &IOrvRequestParam::token_},
      {"Appkey", &IOrvRequestParam::app_key_},
      {"appkey", &IOrvRequestParam::app_key_},
      {"MessageId", &IOrvRequestParam::message_id_},
      {"ApiKey", &IOrvRequestParam::api_key_},
      {"AppId", &IOrvRequestParam::app_id_},
      {"WorkspaceId", &IOrvRequestParam::workspace_id_},
      {"DeviceId", &IOrvRequestParam::device_id_},
      {"DialogId", &IOrvRequestParam::dialog_id_},
      {"RespondType", &IOrvRequestParam::respond_type_},
      {"RespondText", &IOrvRequestParam::respond_text_},
      {"ExtraInfo", &IOrvRequestParam::extra_info_},
      {"RequestToRespondParams", &IOrvRequestParam::request_to_respond_params_},
      {"CustomMessage", &IOrvRequestParam::custom_message_},
      {"RequestId", &IOrvRequestParam::request_id_},
      {"NameSpace", &IOrvRequestParam::name_space_},
      {"Name", &IOrvRequestParam::name_},
      {"Platform", &IOrvRequestParam::platform_},
      {"LoginType", &IOrvRequestParam::login_type_},
      {"UserAgent", &IOrvRequestParam::user_agent_},
      {"SessionId", &IOrvRequestParam::session_id_},
      {"Mode", &IOrvRequestParam::mode_},
      {"Url", &IOrvRequestParam::url_},
      {"Type", &IOrvRequestParam::type_},
      {"Host", &IOrvRequestParam::host_},
      {"Format", &IOrvRequestParam::format_},
      {"format", &IOrvRequestParam::format_},
      {"Voice", &IOrvRequestParam::voice_},
      {"RoleCode", &IOrvRequestParam::role_code_},
      {"OutboundFormat", &IOrvRequestParam::outbound_format_},
      {"TaskId", &IOrvRequestParam::task_id_},
      {"InterruptionAction", &IOrvRequestParam::interruption_action_},
      {"SdkVersion", &IOrvRequestParam::sdk_version_},
  };
  for (const auto& entry : kTextKeys) {
    if (key == entry.key) return entry.member;
  }
  return nullptr;
}

// Null arguments are refused before the lock is taken. The value is logged first, in a form that
// depends on the key, and stored afterwards, so an unknown key can reach the log before it is
// refused with -1.
int IOrvRequestParam::setParam(const char* key, const char* value) {
  if (key == nullptr || value == nullptr) return -1;
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  const std::string k(key);
  if (k == "Token" || k == "Appkey" || k == "appkey") {
    // Mode 1's and mode 2's credentials: not one character.
    RZ_LOGD(kTag, "[%p] IOrvRequestParam set param %s %s", log_id_, key, MaskSecret(value).c_str());
  } else if (k == "AppId" || k == "WorkspaceId") {
    RZ_LOGD(kTag, "[%p] IOrvRequestParam set param %s %.*s", log_id_, key, 4, value);
  } else if (k != "ApiKey" && logsdk::Log::IsLoggable(logsdk::Log::kDebug)) {
    // Host texts such as a custom message may carry credentials of their
    // own: they are logged through the mode's command mask.
    // A URL may hold a token in its query.
    const std::string shown = config_json::MaskCredentialsInText(maskCommandForLog(value));
    // Reached only when debug lines are written, which spares the masking work otherwise. ApiKey
    // is kept out of this branch, so its value is not logged here in any form.
    RZ_LOGD(kTag, "[%p] IOrvRequestParam set param %s %.*s", log_id_, key,
            static_cast<int>(shown.size()), shown.c_str());
  }

  if (TextMember member = FindTextMember(k)) {
    this->*member = value;
    return 0;
  }
  if (k == "KeepContext") {
    keep_context_ = ReadBool(value);
  } else if (k == "DirectHost") {
    direct_host_ = ReadBool(value);
  } else if (k == "VoiceDetectionEnabled") {
    voice_detection_enabled_ = ReadBool(value);
  } else if (k == "Participants") {
    participants_ = ReadClampedInt(value);
  } else if (k == "SampleRate" || k == "sample_rate") {
    sample_rate_ = ReadClampedInt(value);
  } else if (k == "OutboundSampleRate") {
    outbound_sample_rate_ = ReadClampedInt(value);
  } else if (k == "TimeOut") {
    time_out_ms_ = ReadClampedInt(value);
  } else if (k == "PingIntervalMs") {
    ping_interval_ms_ = ReadClampedInt(value);
  } else if (k == "HeartBeatIntervalMs") {
    heart_beat_interval_ms_ = ReadClampedInt(value);
  } else {
    // Nothing was stored; the -1 lets a derived mode notice the unknown key and keep it through
    // addCustomParam.
    return -1;
  }
  return 0;
}

// Returns a copy made under the lock, so it stays valid when another thread sets the parameter
// later. A null or unknown key answers an empty text, the same as a text that was never set; so do
// KeepContext and Participants, which have no branch here.
std::string IOrvRequestParam::getParam(const char* key) {
  if (key == nullptr) return std::string();
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  const std::string k(key);
  if (TextMember member = FindTextMember(k)) return this->*member;
  if (k == "DirectHost") return direct_host_ ? "true" : "false";
  if (k == "VoiceDetectionEnabled") return voice_detection_enabled_ ? "true" : "false";
  if (k == "SampleRate" || k == "sample_rate") return std::to_string(sample_rate_);
  if (k == "OutboundSampleRate") return std::to_string(outbound_sample_rate_);
  if (k == "TimeOut") return std::to_string(time_out_ms_);
  if (k == "PingIntervalMs") return std::to_string(pingIntervalMs());
  if (k == "HeartBeatIntervalMs") return std::to_string(heartBeatIntervalMs());
  return std::string();
}

// A null name stores nothing and still answers 0; a name already present is overwritten.
int IOrvRequestParam::setExtendParam(const char* name, const Json::Value& value) {
  if (name == nullptr) return 0;
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  // The parameters stay null until the first one is stored.
  if (extend_params_.isNull()) extend_params_ = Json::Value(Json::objectValue);
  extend_params_[name] = value;
  return 0;
}

// Replaces the whole rule without merging or checking its type, so a null value clears the earlier
// one.
int IOrvRequestParam::setExtendRule(const Json::Value& value) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  extend_rule_ = value;
  return 0;
}

}  // namespace redezur
