// The protocol keys of the connect JSON and the types they take.
#include <iterator>
#include <string>

#include "dialog/orv_config.h"
#include "redezur/conv_types.h"
#include "runtime/json/config_keys.h"
#include "runtime/json/json_helpers.h"
#include "runtime/log/log_macros.h"

namespace redezur {

namespace {

using config_json::ConfigKey;
using config_json::KeyType;

constexpr const char* kTag = "OrvConfig";

// Members the protocol modes read from the pass-through objects; the
// service's own members beside them are not the library's to check.
const ConfigKey kDialogAttributesKeys[] = {
    {"voice", KeyType::kString},
    {"inbound_format", KeyType::kString},
    {"outbound_format", KeyType::kString},
    {"outbound_sample_rate", KeyType::kRate},
    {"voice_detection_enabled", KeyType::kBool},
};
const ConfigKey kUpstreamKeys[] = {
    {"type", KeyType::kString},
    {"audio_format", KeyType::kString},
    {"sample_rate", KeyType::kRateOrText},
    {"enable_server_vad_start", KeyType::kBool},
    {"mode", KeyType::kAny},  // when given, the library does not write its own
};
// Where the device id comes from without "device_id"; read only when it is
// a string.
const ConfigKey kClientDeviceKeys[] = {
    {"uuid", KeyType::kAny},
};
const ConfigKey kClientInfoKeys[] = {
    {"device", KeyType::kAny, kClientDeviceKeys, std::size(kClientDeviceKeys)},
    {"user_id", KeyType::kAny},
};
const ConfigKey kDownstreamKeys[] = {
    {"audio_format", KeyType::kString},
    {"sample_rate", KeyType::kRateOrText},
};

// Every top-level key a protocol mode reads, whichever mode is configured.
const ConfigKey kProtocolKeys[] = {
    // All modes and chains.
    {"url", KeyType::kString},
    {"ws_version", KeyType::kInt},
    {"enable_direct_host", KeyType::kBool},
    {"host", KeyType::kString},
    {"type", KeyType::kString},
    {"device_id", KeyType::kString},
    {"user_agent", KeyType::kString},
    {"voice_detection_enabled", KeyType::kBool},
    {"dialog_id", KeyType::kString},
    {"task_id", KeyType::kString},
    {"rtc_version", KeyType::kInt},
    // Mode 1.
    {"token", KeyType::kString},
    {"session_id", KeyType::kString},
    {"format", KeyType::kString},
    {"sample_rate", KeyType::kRate},
    {"role_code", KeyType::kString},
    {"out_format", KeyType::kString},
    {"outbound_format", KeyType::kString},
    {"out_sample_rate", KeyType::kRate},
    {"outbound_sample_rate", KeyType::kRate},
    // Mode 2.
    {"appkey", KeyType::kString},
    {"app_key", KeyType::kString},
    // Mode 3.
    {"apikey", KeyType::kString},
    {"app_id", KeyType::kString},
    {"workspace_id", KeyType::kString},
    // The extension parameters: the built-in names go to the service as
    // objects or strings.
    {"orv_rule", KeyType::kObject},
    {"orv_params", KeyType::kObject},
    {"dialog_attributes", KeyType::kObjectOrText, kDialogAttributesKeys,
     std::size(kDialogAttributesKeys)},
    {"advanced_attributes", KeyType::kObjectOrText},
    {"client_info", KeyType::kObjectOrText, kClientInfoKeys, std::size(kClientInfoKeys)},
    {"extra_info", KeyType::kObjectOrText},
    {"context", KeyType::kObjectOrText},
    {"parameters", KeyType::kObjectOrText},
    {"biz_params", KeyType::kObjectOrText},
    {"upstream", KeyType::kObjectOrText, kUpstreamKeys, std::size(kUpstreamKeys)},
    {"downstream", KeyType::kObjectOrText, kDownstreamKeys, std::size(kDownstreamKeys)},
    {"images", KeyType::kObjectOrText},
};

std::string SampleRatesText() {
  std::string text;
  for (int rate : kSupportedSampleRates) {
    if (!text.empty()) text += ", ";
    text += std::to_string(rate);
  }
  return text;
}

// The downstream formats the library decodes, and the rates an Opus
// decoder puts out among those the configuration takes.
const char* const kDecodedFormats[] = {"opus", "opu", "raw-opus"};
const int kOpusDecodeRates[] = {8000, 16000, 24000, 48000};
constexpr const char* kOpusDecodeRatesText = "8000, 16000, 24000 or 48000";

bool IsDecodedFormat(const std::string& format) {
  for (const char* name : kDecodedFormats) {
    if (format == name) return true;
  }
  return false;
}

bool IsOpusDecodeRate(int rate) {
  for (int opus : kOpusDecodeRates) {
    if (rate == opus) return true;
  }
  return false;
}

bool IsRateKey(KeyType type) { return type == KeyType::kRate || type == KeyType::kRateOrText; }

// Logs and refuses a value of the wrong type or a rate outside the table.
bool ValueFits(const ConfigKey& key, const std::string& path, const Json::Value& value) {
  if (!config_json::HasKeyType(value, key.type)) {
    // A credential's value is never shown, not even a mistyped one.
    const std::string given = config_json::IsCredentialName(key.name)
                                  ? std::string("a value of type ") + config_json::TypeName(value)
                                  : config_json::ValueForLog(value);
    RZ_LOGE(kTag, "%s takes %s, not %s: refused.", config_json::KeyForLog(path).c_str(),
            config_json::KeyTypeText(key.type), given.c_str());
    return false;
  }
  int rate = 0;
  if (IsRateKey(key.type) && config_json::ReadRateValue(value, &rate) && rate != 0 &&
      !OrvConfig::IsSupportedSampleRate(rate)) {
    RZ_LOGE(kTag, "%s %d Hz is not a sample rate the library takes (%s; 0 for the default).",
            config_json::KeyForLog(path).c_str(), rate, SampleRatesText().c_str());
    return false;
  }
  return true;
}

}  // namespace

std::vector<std::string> OrvConfig::KeyPaths() {
  std::vector<std::string> paths;
  config_json::AppendKeyPaths(kProtocolKeys, std::size(kProtocolKeys), "", &paths);
  return paths;
}

bool OrvConfig::IsSupportedSampleRate(int rate) {
  for (int supported : kSupportedSampleRates) {
    if (rate == supported) return true;
  }
  return false;
}

bool OrvConfig::IsProtocolKey(const std::string& name, const Json::Value& root) const {
  if (config_json::FindConfigKey(kProtocolKeys, std::size(kProtocolKeys), name) != nullptr) {
    return true;
  }
  for (const std::string& extension : extend_params_names_) {
    if (ExtendKeyMatches(name, extension)) return true;
  }
  if (const Json::Value* params = config_json::FindObject(root, "orv_params")) {
    for (const std::string& extension : params->getMemberNames()) {
      if (ExtendKeyMatches(name, extension)) return true;
    }
  }
  return false;
}

int OrvConfig::CheckOutboundRate() const {
  if (!IsDecodedFormat(outbound_format_)) return 0;
  const char* format_key = "downstream.audio_format";
  const char* rate_key = "downstream.sample_rate";
  if (ws_version_ == DUPLEX) {
    format_key = "outbound_format";
    rate_key = "outbound_sample_rate";
  } else if (ws_version_ == DUPLEX_V2) {
    format_key = "dialog_attributes.outbound_format";
    rate_key = "dialog_attributes.outbound_sample_rate";
  }
  if (outbound_sample_rate_ < 1) {
    // Modes 1 and 2 learn the rate from the service's Initialized message,
    // which mode 3 does not have.
    if (ws_version_ != KESTRUM) return 0;
    RZ_LOGE(kTag, "%s %s needs %s (%s): refused.", format_key, outbound_format_.c_str(), rate_key,
            kOpusDecodeRatesText);
    return kInvalidParameters;
  }
  if (IsOpusDecodeRate(outbound_sample_rate_)) return 0;
  RZ_LOGE(kTag, "%s %d Hz cannot come down as %s, which takes %s: refused.", rate_key,
          outbound_sample_rate_, outbound_format_.c_str(), kOpusDecodeRatesText);
  return kInvalidParameters;
}

int OrvConfig::CheckKeyValues(const Json::Value& root) {
  if (!root.isObject()) return kInvalidParameters;
  int result = 0;
  for (const std::string& name : root.getMemberNames()) {
    const ConfigKey* key =
        config_json::FindConfigKey(kProtocolKeys, std::size(kProtocolKeys), name);
    if (key == nullptr) continue;
    const Json::Value& value = root[name];
    if (!ValueFits(*key, name, value)) {
      result = kInvalidParameters;
      continue;
    }
    if (key->members == nullptr || !value.isObject()) continue;
    for (const std::string& member : value.getMemberNames()) {
      const ConfigKey* inner = config_json::FindConfigKey(key->members, key->member_count, member);
      if (inner != nullptr && !ValueFits(*inner, name + "." + member, value[member])) {
        result = kInvalidParameters;
      }
    }
  }
  return result;
}

}  // namespace redezur
