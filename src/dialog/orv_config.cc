/*
 * Holds the dialog settings and fills them from a JSON text, from setters, or from both in turn.
 * UpdateOrvConfig checks the text, reads the general keys, lets the parser of the chosen protocol
 * mode read its own, and finally copies extension entries into extend_params_. A key missing from
 * a text generally keeps the value stored earlier, so a later text may be partial. The mode 2 and
 * 3 parsers also edit the parsed JSON, so that the extension step picks up the effective values
 * and not the raw ones. The task id has its own mutex, and its accessors lock it.
 */
#include "dialog/orv_config.h"

#include <algorithm>
#include <cctype>
#include <cstring>

#include "redezur/conv_types.h"
#include "runtime/json/config_keys.h"
#include "runtime/json/json_helpers.h"
#include "runtime/log/log_macros.h"
#include "runtime/util/text_utils.h"
#include "runtime/util/uuid_utils.h"
#include "transport/net/version_utils.h"

namespace redezur {
namespace {

constexpr const char* kTag = "OrvConfig";
// Extension texts longer than this are logged by name only.
constexpr size_t kMaxLoggedExtendText = 1023;
// The application code whose builds also rewrite the upstream audio format.
constexpr const char* kFormatRewriteAppCode = "02C";

// An int, or a string read by its leading decimal number.
bool ReadRate(const Json::Value& object, const char* key, int* out) {
  const Json::Value* member = config_json::FindMember(object, key);
  return member != nullptr && config_json::ReadRateValue(*member, out);
}

// The lambda takes unsigned char because std::tolower is undefined for negative values, which a
// plain char above 127 can be.
std::string AsciiLower(const std::string& text) {
  std::string lower = text;
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return lower;
}

}  // namespace

// These names decide which top-level keys the extension step copies into extend_params_;
// AddExtendParamsName can append to them later.
OrvConfig::OrvConfig()
    : extend_params_names_{
          "dialog_attributes", "advanced_attributes", "client_info", "extra_info", "context",
          "parameters",        "biz_params",          "upstream",    "downstream", "images"} {}

OrvConfig::~OrvConfig() { RZ_LOGV(kTag, "destruct OrvConfig"); }

// Members are default-initialised first and then assigned, so operator= is the single list of what
// a copy carries.
OrvConfig::OrvConfig(const OrvConfig& other) { *this = other; }

// Written out by hand because the std::mutex member cannot be copied; each object keeps its own. A
// new setting has to be added to this list, or copies will silently lack it.
OrvConfig& OrvConfig::operator=(const OrvConfig& other) {
  if (this == &other) return *this;
  appkey_ = other.appkey_;
  apikey_ = other.apikey_;
  token_ = other.token_;
  session_id_ = other.session_id_;
  user_agent_ = other.user_agent_;
  dialog_id_ = other.dialog_id_;
  device_id_ = other.device_id_;
  task_id_ = other.task_id_;
  voice_detection_enabled_ = other.voice_detection_enabled_;
  voice_detection_enabled_set_ = other.voice_detection_enabled_set_;
  enable_server_vad_start_ = other.enable_server_vad_start_;
  enable_server_vad_start_set_ = other.enable_server_vad_start_set_;
  continuous_bidirectional_data_ = other.continuous_bidirectional_data_;
  format_ = other.format_;
  sample_rate_ = other.sample_rate_;
  role_code_ = other.role_code_;
  outbound_format_ = other.outbound_format_;
  outbound_sample_rate_ = other.outbound_sample_rate_;
  url_ = other.url_;
  enable_direct_host_ = other.enable_direct_host_;
  host_ = other.host_;
  ws_version_ = other.ws_version_;
  type_ = other.type_;
  app_id_ = other.app_id_;
  workspace_id_ = other.workspace_id_;
  rtc_version_ = other.rtc_version_;
  extend_params_ = other.extend_params_;
  extend_params_names_ = other.extend_params_names_;
  params_rule_ = other.params_rule_;
  return *this;
}

// A null text counts as nothing to do and returns 0. Any other result than 0 ends the update at
// that step: later steps, the extension step included, do not run, while values already stored by
// ParseGeneralKeys stay.
int OrvConfig::UpdateOrvConfig(const char* json_text, int conv_mode, int chain_mode) {
  if (json_text == nullptr) return 0;
  Json::Value root;
  config_json::ParseError error;
  if (!config_json::ParseObject(json_text, strlen(json_text), &root, &error)) {
    RZ_LOGE(kTag, "wrong json format");
    return kInvalidParameters;
  }
  // Checked before any setting changes: a refused text leaves the record as it was.
  int result = CheckKeyValues(root);
  if (result != 0) return result;
  // Has to run before the switch, because it settles ws_version_, by which the mode parser is
  // chosen.
  result = ParseGeneralKeys(root);
  if (result != 0) return result;
  if (chain_mode == kChainModeWebsocket) {
    switch (ws_version_) {
      case DUPLEX: result = ParseDuplexKeys(root); break;
      case DUPLEX_V2: result = ParseDuplexV2Keys(&root); break;
      case KESTRUM: result = ParseKestrumKeys(&root, conv_mode); break;
      case ORV: break;  // no keys of its own
      default:
        // Not a protocol mode: refused here rather than failing after the
        // receive time-out.
        RZ_LOGE(kTag, "unsupported ws_version %d", ws_version_);
        result = kUnsupportedMode;
        break;
    }
    // Placed after the mode parsers because they may just have changed outbound_sample_rate_.
    if (result == 0) result = CheckOutboundRate();
    if (result != 0) return result;
  } else if (ws_version_ == KESTRUM) {
    ParseRtcKestrumIds(root);
  }
  // Runs last, on the JSON as edited by the mode parsers. It replaces whole entries of
  // extend_params_, so on unedited JSON it would undo the filled-in formats, rates and mode.
  ApplyExtensionStep(root);
  return 0;
}

// Reads the keys shared by the protocol modes. Only the url can make it fail, and only when
// neither this text nor an earlier setting supplies one.
int OrvConfig::ParseGeneralKeys(const Json::Value& root) {
  using config_json::GetBool;
  using config_json::GetInt;
  using config_json::GetString;
  RZ_LOGD(kTag, "parsing general protocol ->");

  std::string text;
  if (GetString(root, "url", &text)) {
    url_ = text;
    RZ_LOGD(kTag, "url is %s", config_json::MaskCredentialsInText(url_).c_str());
  } else if (url_.empty()) {
    RZ_LOGE(kTag, "no url setting !!!");
    return kUnsupportedMode;
  } else {
    RZ_LOGW(kTag, "no url setting !!!");
  }
  // Tested on the stored url, whether or not this text named it. An explicit ws_version is read
  // afterwards and so wins over this choice; an update without one selects KESTRUM again for such
  // a url.
  if (url_.find("ferncloud") != std::string::npos) {
    ws_version_ = KESTRUM;
    RZ_LOGD(kTag, "modify ws protocol to V3 automatically for ferncloud");
  }
  int number = 0;
  if (GetInt(root, "ws_version", &number)) {
    ws_version_ = number;
    RZ_LOGD(kTag, "ws_protocol_ver is %d", ws_version_);
  }
  bool flag = false;
  if (GetBool(root, "enable_direct_host", &flag)) {
    enable_direct_host_ = flag;
    RZ_LOGD(kTag, "direct_host_enabled is %d", enable_direct_host_ ? 1 : 0);
  } else {
    RZ_LOGD(kTag, "no direct_host_enabled setting, use default.");
  }
  if (GetString(root, "host", &text)) {
    host_ = text;
    RZ_LOGD(kTag, "host is %s", host_.c_str());
  } else {
    RZ_LOGD(kTag, "no host setting !!!");
  }
  if (GetString(root, "type", &text)) {
    type_ = text;
    RZ_LOGD(kTag, "type is %s", type_.c_str());
  } else if (type_.empty()) {
    RZ_LOGD(kTag, "no type setting, use AudioOnly");
    type_ = "AudioOnly";
  }
  // Sources in order of preference: a non-empty device_id, a non-empty client_info.device.uuid,
  // then client_info.user_id. With device_id "" and uuid "u1" the result is "u1". If none is
  // given, the stored id stays.
  if (GetString(root, "device_id", &text) && !text.empty()) {
    device_id_ = text;
    RZ_LOGD(kTag, "device_id is %s", device_id_.c_str());
  } else if (const Json::Value* client_info = config_json::FindObject(root, "client_info")) {
    const Json::Value* device = config_json::FindObject(*client_info, "device");
    std::string uuid;
    if (device != nullptr && GetString(*device, "uuid", &uuid) && !uuid.empty()) {
      device_id_ = uuid;
      RZ_LOGD(kTag, "device_id from client_info.device.uuid: %s", device_id_.c_str());
    } else if (GetString(*client_info, "user_id", &text)) {
      device_id_ = text;
      RZ_LOGD(kTag, "device_id from client_info.user_id: %s", device_id_.c_str());
    }
  }
  if (GetString(root, "user_agent", &text)) {
    user_agent_ = text;
    RZ_LOGD(kTag, "user_agent is %s", user_agent_.c_str());
  } else {
    RZ_LOGD(kTag, "no user_agent setting !!!");
  }
  if (GetBool(root, "voice_detection_enabled", &flag)) {
    voice_detection_enabled_ = flag;
    voice_detection_enabled_set_ = true;
    RZ_LOGI(kTag, "voice_detection_enabled is %s", BoolText(flag));
  } else {
    // The set flag tells whether the latest text named the key, so it is cleared here while the
    // value itself is kept.
    voice_detection_enabled_set_ = false;
    RZ_LOGD(kTag, "no voice_detection_enabled setting, use default %s.",
            BoolText(voice_detection_enabled_));
  }
  if (GetString(root, "dialog_id", &text)) {
    dialog_id_ = text;
    RZ_LOGI(kTag, "dialog_id is %s", dialog_id_.c_str());
  } else if (dialog_id_.empty()) {
    RZ_LOGD(kTag, "no dialog_id setting!!!");
  }
  if (GetString(root, "task_id", &text)) {
    {
      // The inner scope ends the lock before logging. The other branch calls GetTaskId, which
      // takes the same non-recursive mutex, so the lock must not be widened to cover the whole
      // statement.
      std::lock_guard<std::mutex> lock(task_id_mutex_);
      task_id_ = text;
    }
    RZ_LOGI(kTag, "task_id is %s", text.c_str());
  } else if (GetTaskId().empty()) {
    RZ_LOGD(kTag, "no task_id setting!!!");
  }
  if (GetInt(root, "rtc_version", &number)) {
    rtc_version_ = number;
    RZ_LOGD(kTag, "rtc_protocol_ver is %d", rtc_version_);
  }
  return 0;
}

// Writes to result only on failure, so the caller must set it to 0 first. A token stored earlier
// satisfies the requirement when this text has none.
void OrvConfig::ParseToken(const Json::Value& root, int* result) {
  std::string text;
  if (config_json::GetString(root, "token", &text)) {
    token_ = text;
    RZ_LOGD(kTag, "part token is %s", config_json::MaskSecret(token_).c_str());
  } else if (token_.empty()) {
    RZ_LOGE(kTag, "no token setting !!!");
    *result = kUnsupportedMode;
  } else {
    RZ_LOGW(kTag, "no token setting !!!");
  }
}

// Mode 1 reads its settings from the top level of the JSON and requires only a token. The JSON is
// left unedited here.
int OrvConfig::ParseDuplexKeys(const Json::Value& root) {
  using config_json::GetInt;
  using config_json::GetString;
  RZ_LOGD(kTag, "parsing websocket protocol V1 ->");
  int result = 0;
  ParseToken(root, &result);
  if (result != 0) return result;

  std::string text;
  if (GetString(root, "session_id", &text)) {
    session_id_ = text;
    RZ_LOGI(kTag, "session_id is %s", session_id_.c_str());
  } else if (session_id_.empty()) {
    RZ_LOGD(kTag, "no session_id setting!!!");
  }
  if (GetString(root, "format", &text)) {
    format_ = text;
    RZ_LOGI(kTag, "format is %s", format_.c_str());
  } else if (format_.empty()) {
    RZ_LOGI(kTag, "no format setting, use default opus");
    format_ = "opus";
  }
  int number = 0;
  if (GetInt(root, "sample_rate", &number)) {
    sample_rate_ = number;
    RZ_LOGI(kTag, "sample_rate is %d", sample_rate_);
  } else if (sample_rate_ == 0) {
    RZ_LOGI(kTag, "no sample_rat setting, keep empty");
  }
  if (GetString(root, "role_code", &text)) {
    role_code_ = text;
    RZ_LOGI(kTag, "role_code is %s", role_code_.c_str());
  } else if (role_code_.empty()) {
    RZ_LOGW(kTag, "no role_code setting!!!");
  }
  // Two spellings of one setting, read in this order, so the second wins: out_format "pcm" with
  // outbound_format "mp3" stores "mp3".
  for (const char* key : {"out_format", "outbound_format"}) {
    if (GetString(root, key, &text)) {
      outbound_format_ = text;
      RZ_LOGI(kTag, "out format is %s", outbound_format_.c_str());
    } else if (outbound_format_.empty()) {
      RZ_LOGW(kTag, "no outbound format setting, use default by server.");
    }
  }
  // Same precedence as for the formats. A stored rate of 0 means unset.
  for (const char* key : {"out_sample_rate", "outbound_sample_rate"}) {
    if (GetInt(root, key, &number)) {
      outbound_sample_rate_ = number;
      RZ_LOGI(kTag, "out sample_rate is %d", outbound_sample_rate_);
    } else if (outbound_sample_rate_ == 0) {
      RZ_LOGW(kTag, "no outbound sample_rate setting, use default by server.");
    }
  }
  return 0;
}

// Reads mode 2 settings, most of them from dialog_attributes, and writes the effective values back
// into that object. An application key and a token are required, from this text or from earlier.
int OrvConfig::ParseDuplexV2Keys(Json::Value* root) {
  using config_json::GetBool;
  using config_json::GetInt;
  using config_json::GetString;
  RZ_LOGD(kTag, "parsing websocket protocol V2 ->");
  std::string text;
  // If both spellings are present, app_key is read last and wins.
  for (const char* key : {"appkey", "app_key"}) {
    if (GetString(*root, key, &text)) {
      appkey_ = text;
      RZ_LOGD(kTag, "appkey is %s", config_json::MaskSecret(appkey_).c_str());
    }
  }
  if (appkey_.empty()) {
    RZ_LOGE(kTag, "no appkey setting !!!");
    return kUnsupportedMode;
  }
  int result = 0;
  ParseToken(*root, &result);
  if (result != 0) return result;

  const Json::Value* found = config_json::FindObject(*root, "dialog_attributes");
  // Without the object the update still succeeds; formats, rates and voice keep their stored
  // values and the opus default is not applied.
  if (found == nullptr) return 0;
  // A working copy: later lines change it and store it back into root, from where the extension
  // step reads it.
  Json::Value attributes = *found;
  if (GetString(attributes, "voice", &text)) {
    role_code_ = text;
    RZ_LOGI(kTag, "voice is %s", role_code_.c_str());
  } else if (role_code_.empty()) {
    RZ_LOGW(kTag, "no voice setting!!!");
  }
  if (GetString(attributes, "inbound_format", &text)) {
    format_ = text;
    RZ_LOGI(kTag, "inbound format is %s", format_.c_str());
  } else if (format_.empty()) {
    RZ_LOGI(kTag, "no inbound format setting, use default opus");
    format_ = "opus";
  }
  if (!format_.empty()) {
    attributes["inbound_format"] = format_;
    (*root)["dialog_attributes"] = attributes;
  }
  if (GetString(attributes, "outbound_format", &text)) {
    outbound_format_ = text;
    RZ_LOGI(kTag, "outbound format is %s", outbound_format_.c_str());
  } else if (outbound_format_.empty()) {
    RZ_LOGW(kTag, "no outbound format setting, use default by server.");
  }
  // Uses the stored value, not only the one from this text. If an earlier update set "mp3" and
  // this one names no format, the attributes still carry "mp3".
  if (!outbound_format_.empty()) {
    attributes["outbound_format"] = outbound_format_;
    (*root)["dialog_attributes"] = attributes;
  }
  int number = 0;
  if (GetInt(attributes, "outbound_sample_rate", &number)) {
    outbound_sample_rate_ = number;
    RZ_LOGI(kTag, "outbound sample_rate is %d", outbound_sample_rate_);
  } else if (outbound_sample_rate_ == 0) {
    RZ_LOGW(kTag, "no outbound sample_rat setting, use default by server.");
  }
  // Leaves out the unset value 0, and keeps negative numbers away from the unsigned cast.
  if (outbound_sample_rate_ > 0) {
    attributes["outbound_sample_rate"] =
        Json::Value(static_cast<Json::UInt>(outbound_sample_rate_));
    (*root)["dialog_attributes"] = attributes;
  }
  bool flag = false;
  if (GetBool(attributes, "voice_detection_enabled", &flag)) {
    voice_detection_enabled_ = flag;
    voice_detection_enabled_set_ = true;
    RZ_LOGI(kTag, "voice_detection_enabled is %s", BoolText(flag));
  } else {
    // Once dialog_attributes exists, the flag follows that object alone, whatever the general step
    // recorded from the top level.
    voice_detection_enabled_set_ = false;
    RZ_LOGD(kTag, "no voice_detection_enabled setting, use default.");
  }
  // Replaces the previous entry as a whole: attributes that only an earlier text contained are
  // gone, apart from the effective values filled in above.
  extend_params_["dialog_attributes"] = attributes;
  RZ_LOGI(kTag, "dialog_attributes params %s", config_json::WriteCompactForLog(attributes).c_str());
  return 0;
}

void OrvConfig::ParseRtcKestrumIds(const Json::Value& root) {
  // The RTC chain's mode-3 Start names the application in its input; the
  // host's own channel carries the credentials, so none is required here.
  std::string text;
  if (config_json::GetString(root, "apikey", &text)) {
    apikey_ = text;
    RZ_LOGD(kTag, "apikey is %s", config_json::MaskSecret(apikey_).c_str());
  }
  if (config_json::GetString(root, "app_id", &text)) app_id_ = text;
  if (config_json::GetString(root, "workspace_id", &text)) {
    workspace_id_ = text;
    // The precision limits the log to the first four characters of the id.
    RZ_LOGD(kTag, "workspace_id is %.4s", workspace_id_.c_str());
  }
}

// Reads mode 3 settings: three required ids at the top level, then the inbound side from upstream
// and the outbound side from downstream. Each id may come from an earlier update. Changes to
// either object go back into root for the extension step, and conv_mode only serves to fill in a
// missing upstream mode.
int OrvConfig::ParseKestrumKeys(Json::Value* root, int conv_mode) {
  using config_json::GetBool;
  using config_json::GetString;
  RZ_LOGD(kTag, "parsing websocket protocol Kestrum ->");
  std::string text;
  if (GetString(*root, "apikey", &text)) {
    apikey_ = text;
    RZ_LOGD(kTag, "apikey is %s", config_json::MaskSecret(apikey_).c_str());
  }
  if (apikey_.empty()) {
    RZ_LOGE(kTag, "no apikey setting !!!");
    return kUnsupportedMode;
  }
  if (GetString(*root, "app_id", &text)) app_id_ = text;
  if (app_id_.empty()) {
    RZ_LOGE(kTag, "no app_id setting !!!");
    return kUnsupportedMode;
  }
  if (GetString(*root, "workspace_id", &text)) {
    workspace_id_ = text;
    RZ_LOGD(kTag, "workspace_id is %.4s", workspace_id_.c_str());
  }
  if (workspace_id_.empty()) {
    RZ_LOGE(kTag, "no workspace_id setting !!!");
    return kUnsupportedMode;
  }

  // The top-level rate (the key of mode 1) is the inbound rate here too when
  // the upstream entry names none: the audio is taken at it, and the
  // service is told.
  int top_rate = 0;
  const bool has_top_rate = config_json::GetInt(*root, "sample_rate", &top_rate);
  if (const Json::Value* found = config_json::FindObject(*root, "upstream")) {
    // Kept unmodified so that the log can show the object before and after the edits.
    const Json::Value before = *found;
    Json::Value upstream = *found;
    if (GetString(upstream, "type", &text)) {
      type_ = text;
      RZ_LOGD(kTag, "type is %s", type_.c_str());
    } else if (type_.empty()) {
      RZ_LOGD(kTag, "no type setting, use AudioOnly");
      type_ = "AudioOnly";
    }
    // Without this member format_ keeps its value, even an empty one. The pcm default applies only
    // when the member is present but not readable as a string and no format is stored.
    if (upstream.isMember("audio_format")) {
      if (GetString(upstream, "audio_format", &text)) {
        format_ = text;
        // Only the local format_ becomes "raw-opus"; the audio_format inside upstream stays
        // "opus". The flag must be set before the update, since SetContinuousBidirectionalData
        // does not revise a format already stored.
        if (continuous_bidirectional_data_ && format_ == "opus") {
          format_ = "raw-opus";
          RZ_LOGW(kTag, "continuous bidrectional mode will use raw-opus instead of opus.");
        } else {
          RZ_LOGI(kTag, "inbound format is %s", format_.c_str());
        }
      } else if (format_.empty()) {
        RZ_LOGI(kTag, "no inbound format setting, use default pcm");
        format_ = "pcm";
      }
    }
    int rate = 0;
    // The rate in upstream comes first, then the top-level one, then the stored one. With "48000"
    // here and 16000 at the top level, 48000 is used; with no rate here, 16000 is used and also
    // written into upstream.
    if (ReadRate(upstream, "sample_rate", &rate)) {
      sample_rate_ = rate;
      RZ_LOGI(kTag, "sample_rate is %d", sample_rate_);
    } else if (has_top_rate) {
      sample_rate_ = top_rate;
      upstream["sample_rate"] = top_rate;
      (*root)["upstream"] = upstream;
      RZ_LOGI(kTag, "sample_rate is %d, from the top level into upstream", sample_rate_);
    } else if (sample_rate_ == 0) {
      RZ_LOGI(kTag, "no sample_rat setting, keep empty");
    }
    bool flag = false;
    if (GetBool(upstream, "enable_server_vad_start", &flag)) {
      enable_server_vad_start_ = flag;
      // From now on SetEnableServerVadStart leaves the value alone. An upstream object without the
      // key clears the flag and lets that setter work again.
      enable_server_vad_start_set_ = true;
      RZ_LOGI(kTag, "enable_server_vad_start is %s", BoolText(flag));
    } else {
      RZ_LOGD(kTag, "no enable_server_vad_start setting, use default %s.",
              BoolText(enable_server_vad_start_));
      enable_server_vad_start_set_ = false;
    }
    // A mode named in the text is never overwritten. Otherwise it follows conv_mode: both
    // tap-to-talk modes give "tap2talk", for example, and a conversation mode not listed leaves
    // the member out.
    if (!upstream.isMember("mode")) {
      const char* mode = nullptr;
      switch (conv_mode) {
        case kModeMixDuplex:
        case kModeMixKwsDuplex:
        case kModeCloudDuplex:
        case kModeFullDuplex: mode = "duplex"; break;
        case kModeTapToTalk:
        case kModeTapToTalkOnce: mode = "tap2talk"; break;
        case kModePushToTalk: mode = "push2talk"; break;
        default: break;
      }
      if (mode != nullptr) upstream["mode"] = mode;
      // Stored in both places: extend_params_ holds the result at once, and root keeps the
      // extension step from putting the object without a mode back.
      extend_params_["upstream"] = upstream;
      (*root)["upstream"] = upstream;
      LogUpstreamChange(before, upstream);
    }
  } else if (has_top_rate) {
    // With no upstream object one is created just to carry the rate; no mode, type or format is
    // filled in on this path.
    sample_rate_ = top_rate;
    Json::Value upstream(Json::objectValue);
    upstream["sample_rate"] = top_rate;
    (*root)["upstream"] = upstream;
    RZ_LOGI(kTag, "sample_rate is %d, from the top level into upstream", sample_rate_);
  }

  if (const Json::Value* found = config_json::FindObject(*root, "downstream")) {
    Json::Value downstream = *found;
    if (GetString(downstream, "audio_format", &text)) {
      outbound_format_ = text;
      RZ_LOGI(kTag, "outbound format is %s", outbound_format_.c_str());
    } else if (outbound_format_.empty()) {
      RZ_LOGW(kTag, "no outbound format setting, use default by server.");
    }
    int rate = 0;
    if (ReadRate(downstream, "sample_rate", &rate)) {
      outbound_sample_rate_ = rate;
      RZ_LOGI(kTag, "outbound sample_rate is %d", outbound_sample_rate_);
    } else if (outbound_sample_rate_ == 0) {
      RZ_LOGW(kTag, "no outbound sample_rat setting, use default by server.");
    }
    if (!outbound_format_.empty()) {
      // Works on the effective format: if SetOutboundFormat stored "MP3" and this text names none,
      // downstream still receives "mp3".
      const std::string lower = AsciiLower(outbound_format_);
      if (lower != outbound_format_) {
        downstream["audio_format"] = lower;
        (*root)["downstream"] = downstream;
        // The service is asked in lower case, so its answer is decoded by
        // that name too: "OPUS" would ask for Opus and pass it on undecoded.
        outbound_format_ = lower;
      }
    }
  }
  return 0;
}

// Collects the extension entries in two passes. Top-level keys matching a known name are taken
// first, then the members of orv_params, so the latter win where both give the same key.
void OrvConfig::ApplyExtensionStep(const Json::Value& root) {
  const std::vector<std::string> keys = root.getMemberNames();
  for (const std::string& name : extend_params_names_) {
    for (const std::string& key : keys) {
      if (!ExtendKeyMatches(key, name)) continue;
      const Json::Value& value = root[key];
      // Numbers, booleans, arrays and nulls at the top level are skipped. Members of orv_params
      // have no such limit.
      if (value.isObject() || value.isString()) extend_params_[key] = value;
    }
  }
  if (const Json::Value* rule = config_json::FindObject(root, "orv_rule")) SetRule(*rule);
  if (const Json::Value* params = config_json::FindObject(root, "orv_params")) {
    for (const std::string& name : params->getMemberNames()) {
      // Registering the name lets later updates pick the same key up from the top level too.
      AddExtendParamsName(name);
      SetExtendParams(name, (*params)[name]);
    }
  }
}

// Accepts the name itself, or the name after a prefix of at least one character and an underscore.
// For "context", the keys "context" and "a_context" match, while "_context", "mycontext" and
// "context2" do not. Only the first occurrence is examined and the text after it is not, so
// "a_context2" matches as well.
bool OrvConfig::ExtendKeyMatches(const std::string& key, const std::string& name) {
  if (name.empty()) return false;
  const size_t pos = key.find(name);
  if (pos == std::string::npos) return false;
  if (pos == 0) return key == name;
  return pos >= 2 && key[pos - 1] == '_';
}

void OrvConfig::LogUpstreamChange(const Json::Value& before, const Json::Value& after) const {
  RZ_LOGD(kTag, "modify upstream_json\nfrom\n  %s\nto\n  %s",
          config_json::WriteCompactForLog(before).c_str(),
          config_json::WriteCompactForLog(after).c_str());
}

// Leaves voice_detection_enabled_set_ untouched, since that flag records only what a text named.
// The attributes entry is updated only if it is already an object.
void OrvConfig::SetVoiceDetectionEnabled(bool enabled) {
  voice_detection_enabled_ = enabled;
  // Looking the entry up creates a null one when it is absent; it stays null.
  Json::Value& attributes = extend_params_["dialog_attributes"];
  if (attributes.isObject()) attributes["voice_detection_enabled"] = enabled;
}

// Sets the value from inside the program; one given by the user's text takes precedence. For mode
// 3 on either chain the value is also placed in the upstream entry, which is created if absent.
void OrvConfig::SetEnableServerVadStart(bool enabled) {
  if (enable_server_vad_start_set_) {
    RZ_LOGI(kTag, "enable_server_vad_start setting by user, skip setting inside.");
    return;
  }
  enable_server_vad_start_ = enabled;
  if (ws_version_ != KESTRUM && rtc_version_ != KESTRUM) return;
  auto it = extend_params_.find("upstream");
  if (it == extend_params_.end()) {
    Json::Value upstream(Json::objectValue);
    upstream["enable_server_vad_start"] = enabled;
    extend_params_["upstream"] = upstream;
    return;
  }
  // A null entry may pass because JsonCpp turns null into an object on member access; on a string
  // the same access is an error.
  if (!it->second.isObject() && !it->second.isNull()) {
    // A string entry (taken by the extension step) has no members to set.
    RZ_LOGW(kTag, "upstream extend params is a %s, cannot set enable_server_vad_start",
            config_json::TypeName(it->second));
    return;
  }
  const Json::Value before = it->second;
  it->second["enable_server_vad_start"] = enabled;
  LogUpstreamChange(before, it->second);
}

void OrvConfig::SetContinuousBidirectionalData(bool enabled) {
  continuous_bidirectional_data_ = enabled;
  RZ_LOGI(kTag, "%s continuous bidirectional data!!!", enabled ? "Enable" : "Diable");
}

// An empty format is ignored, so the stored one cannot be cleared this way. The upstream entry is
// changed only for one application code and only where audio_format already exists; the member is
// never added.
void OrvConfig::SetFormat(const std::string& format) {
  if (format.empty()) return;
  format_ = format;
  if (VersionUtils::GetAppCode() != kFormatRewriteAppCode) return;
  auto it = extend_params_.find("upstream");
  if (it == extend_params_.end() || !it->second.isObject() ||
      !it->second.isMember("audio_format")) {
    return;
  }
  const Json::Value before = it->second;
  it->second["audio_format"] = format;
  LogUpstreamChange(before, it->second);
}

// Unlike SetFormat this accepts an empty text, which returns the format to unset.
void OrvConfig::SetOutboundFormat(const std::string& format) {
  RZ_LOGV(kTag, "Set outbound format from (%s) to (%s).", outbound_format_.c_str(), format.c_str());
  outbound_format_ = format;
}

void OrvConfig::SetOutboundSampleRate(int sample_rate) {
  RZ_LOGV(kTag, "Set outbound sample_rate from (%d) to (%d).", outbound_sample_rate_, sample_rate);
  outbound_sample_rate_ = sample_rate;
}

void OrvConfig::SetTaskId(const std::string& task_id) {
  {
    std::lock_guard<std::mutex> lock(task_id_mutex_);
    task_id_ = task_id;
  }
  RZ_LOGI(kTag, "set task_id: %s", task_id.c_str());
}

// The id is generated and logged through a local copy, so the mutex is held only for the
// assignment.
void OrvConfig::RefreshTaskId() {
  const std::string task_id = GenerateUuidText();
  {
    std::lock_guard<std::mutex> lock(task_id_mutex_);
    task_id_ = task_id;
  }
  RZ_LOGI(kTag, "refresh a new task_id: %s", task_id.c_str());
}

// Returns a copy made under the lock, so the caller's text stays intact when another thread sets a
// new id.
std::string OrvConfig::GetTaskId() const {
  std::lock_guard<std::mutex> lock(task_id_mutex_);
  return task_id_;
}

// Replaces the entry as a whole. It does not register the name for the extension step;
// AddExtendParamsName does that.
void OrvConfig::SetExtendParams(const std::string& name, const Json::Value& value) {
  extend_params_[name] = value;
  // Leaves early when debug logging is off, so that large values are not turned into text for
  // nothing.
  if (!logsdk::Log::IsLoggable(logsdk::Log::kDebug)) return;
  const std::string text = config_json::WriteCompactForLog(value);
  // A text of 1023 bytes is still logged in full, one of 1024 only by its name.
  if (text.size() > kMaxLoggedExtendText) {
    RZ_LOGD(kTag, "set extend params (%s) in OrvConfig.", name.c_str());
  } else {
    RZ_LOGD(kTag, "set extend params (%s) in OrvConfig: %s", name.c_str(), text.c_str());
  }
}

// Returns a copy, so changing it does not affect the settings. An absent entry gives a null value,
// the same as an entry that holds null.
Json::Value OrvConfig::GetExtendParams(const std::string& name) const {
  auto it = extend_params_.find(name);
  if (it == extend_params_.end()) return Json::Value();
  if (logsdk::Log::IsLoggable(logsdk::Log::kDebug)) {
    const std::string text = config_json::WriteCompactForLog(it->second);
    if (text.size() > kMaxLoggedExtendText) {
      RZ_LOGD(kTag, "get extend params (%s)", name.c_str());
    } else {
      RZ_LOGD(kTag, "get extend params (%s): %s", name.c_str(), text.c_str());
    }
  }
  return it->second;
}

// Empty and already known names are ignored, so repeated updates with the same orv_params do not
// make the list grow.
void OrvConfig::AddExtendParamsName(const std::string& name) {
  if (name.empty()) return;
  if (std::find(extend_params_names_.begin(), extend_params_names_.end(), name) !=
      extend_params_names_.end()) {
    return;
  }
  extend_params_names_.push_back(name);
  RZ_LOGD(kTag, "add (%s) in extend_params_names", name.c_str());
}

// The new rule replaces the old one completely; nothing is merged.
void OrvConfig::SetRule(const Json::Value& rule) {
  RZ_LOGD(kTag, "set custome params rule in OrvConfig: %s",
          config_json::WriteCompactForLog(rule).c_str());
  params_rule_ = rule;
}

// Uses the same matching as the extension step, so asking for "upstream" also finds an entry
// stored under "a_upstream". The result is empty if nothing matches.
std::vector<std::string> OrvConfig::GetExtendParamsKeys(const std::string& name) const {
  std::vector<std::string> keys;
  for (const auto& entry : extend_params_) {
    if (ExtendKeyMatches(entry.first, name)) keys.push_back(entry.first);
  }
  return keys;
}

}  // namespace redezur
