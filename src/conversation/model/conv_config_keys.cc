// The engine key table of the connect JSON.
#include <strings.h>

#include "conversation/model/conv_config.h"
#include "conversation/model/conv_config_internal.h"
#include "runtime/json/json_helpers.h"
#include "runtime/log/log_macros.h"

namespace redezur {

using conv_config_internal::BoolText;
using conv_config_internal::FlagRead;
using conv_config_internal::kTag;
using conv_config_internal::ReadFlag;
using conv_config_internal::WarnWrongType;

namespace {

struct NamedValue {
  const char* name;
  int value;
};

const NamedValue kModeNames[] = {
    {"tap2talk", kModeTapToTalk},          {"tap_to_talk", kModeTapToTalk},
    {"mix_duplex", kModeMixDuplex},        {"duplex", kModeMixDuplex},
    {"push_to_talk", kModePushToTalk},     {"push2talk", kModePushToTalk},
    {"mix_kws_duplex", kModeMixKwsDuplex}, {"kws_duplex", kModeMixKwsDuplex},
    {"cloud_duplex", kModeCloudDuplex},    {"full_duplex", kModeFullDuplex},
    {"tap2talk_once", kModeTapToTalkOnce}, {"tap_to_talk_once", kModeTapToTalkOnce},
};

const NamedValue kChainNames[] = {
    {"ws", kChainModeWebsocket},
    {"websocket", kChainModeWebsocket},
    {"rtc", kChainModeRTC},
};

const NamedValue kLogLevelNames[] = {
    {"verbose", kConvLogLevelVerbose}, {"debug", kConvLogLevelDebug},
    {"info", kConvLogLevelInfo},       {"warning", kConvLogLevelWarning},
    {"warn", kConvLogLevelWarning},    {"error", kConvLogLevelError},
    {"none", kConvLogLevelNone},
};

template <size_t N>
bool LookUpName(const NamedValue (&table)[N], const std::string& name, int* value) {
  for (const NamedValue& entry : table) {
    if (strcasecmp(entry.name, name.c_str()) == 0) {
      *value = entry.value;
      return true;
    }
  }
  return false;
}

}  // namespace

void ConvConfig::ParseEngineKeys(const Json::Value& root) {
  using config_json::FindMember;
  using config_json::GetInt;
  using config_json::GetString;

  // "chain_mode": an int, or "ws" / "websocket" / "rtc".
  const Json::Value* value = FindMember(root, "chain_mode");
  int number = 0;
  if (value == nullptr) {
    RZ_LOGW(kTag,
            "[%p] no chain_mode setting, use default %d(0:kChainModeWebsocket, 1:kChainModeRTC).",
            owner_, chain_mode_);
  } else if (value->isInt()) {
    chain_mode_ = value->asInt();
    RZ_LOGI(kTag, "[%p] chain_mode is %d (0:kChainModeWebsocket, 1:kChainModeRTC)", owner_,
            chain_mode_);
  } else if (value->isString()) {
    if (LookUpName(kChainNames, value->asString(), &number)) {
      chain_mode_ = number;
      RZ_LOGI(kTag, "[%p] chain_mode is %d (0:kChainModeWebsocket, 1:kChainModeRTC)", owner_,
              chain_mode_);
    } else {
      RZ_LOGW(kTag, "[%p] invalid chain_mode %s, use default kChainModeWebsocket.", owner_,
              value->asCString());
    }
  } else {
    WarnWrongType(owner_, "chain_mode", *value);
  }

  // "mode": an int (mode_set_by_user untouched) or a mode name.
  value = FindMember(root, "mode");
  bool mode_read = false;
  if (value == nullptr) {
    mode_set_by_user_ = false;
    RZ_LOGW(kTag, "[%p] no conv_mode setting, use default %d.", owner_, conv_mode_);
  } else if (value->isInt()) {
    conv_mode_ = value->asInt();
    mode_read = true;
  } else if (value->isString()) {
    if (LookUpName(kModeNames, value->asString(), &number)) {
      conv_mode_ = number;
      mode_set_by_user_ = true;
      mode_read = true;
    } else {
      mode_set_by_user_ = false;
      RZ_LOGW(kTag, "[%p] invalid conv_mode %s, use default kModeMixDuplex.", owner_,
              value->asCString());
    }
  } else {
    mode_set_by_user_ = false;
    WarnWrongType(owner_, "mode", *value);
  }
  if (mode_read) {
    RZ_LOGI(kTag,
            "[%p] conv_mode is %d (0:kModeTapToTalk,1:kModeMixDuplex,2:kModePushToTalk,"
            "3:kModeMixKwsDuplex,4:kModeCloudDuplex,5:kModeFullDuplex,6:kModeTapToTalkOnce)",
            owner_, conv_mode_);
  }

  std::string text;
  if (GetString(root, "workspace", &text)) {
    workspace_ = text;
    RZ_LOGI(kTag, "[%p] workspace is %s", owner_, workspace_.c_str());
  } else {
    RZ_LOGW(kTag, "[%p] no workspace setting !!!", owner_);
  }
  if (GetString(root, "debug_path", &text)) {
    debug_path_ = text;
    RZ_LOGI(kTag, "[%p] debug_path is %s", owner_, debug_path_.c_str());
  } else if (debug_path_.empty()) {
    RZ_LOGW(kTag, "[%p] no debug_path setting, use default workspace/debug", owner_);
    debug_path_ = workspace_ + "/debug";
  }

  struct FlagKey {
    const char* key;
    const char* log_name;
    bool* flag;
    bool absent_is_warning;
  };
  const FlagKey flag_keys[] = {
      {"save_log", "save_logs_flag", &save_log_, true},
      {"save_wav", "save_wavs_flag", &save_wav_, false},
  };
  for (const FlagKey& key : flag_keys) {
    bool flag = false;
    switch (ReadFlag(FindMember(root, key.key), &flag, &text)) {
      case FlagRead::kGiven:
        *key.flag = flag;
        // The text forms "true" / "false" are taken without a line.
        if (!FindMember(root, key.key)->isString()) {
          RZ_LOGI(kTag, "[%p] %s is %s", owner_, key.log_name, BoolText(flag));
        }
        break;
      case FlagRead::kAbsent:
        if (key.absent_is_warning) {
          RZ_LOGW(kTag, "[%p] no %s setting !!!", owner_, key.log_name);
        } else {
          RZ_LOGD(kTag, "[%p] no %s setting !!!", owner_, key.log_name);
        }
        break;
      case FlagRead::kInvalidString:
        RZ_LOGW(kTag, "[%p] invalid %s %s !!!", owner_, key.log_name, text.c_str());
        break;
      case FlagRead::kWrongType: WarnWrongType(owner_, key.key, *FindMember(root, key.key)); break;
    }
  }

  value = FindMember(root, "log_level");
  if (value == nullptr) {
    RZ_LOGW(kTag, "[%p] no log_level setting, use default kConvLogLevelInfo", owner_);
  } else if (value->isInt()) {
    log_level_ = value->asInt();
    RZ_LOGI(kTag, "[%p] log_level is %d", owner_, log_level_);
  } else if (value->isString()) {
    if (LookUpName(kLogLevelNames, value->asString(), &number)) {
      log_level_ = number;
      RZ_LOGI(kTag, "[%p] log_level is %d(0:VERBOSE 1:DEBUG 2:INFO 3:WARN 4:ERROR 5:NONE)", owner_,
              log_level_);
    } else {
      RZ_LOGW(kTag, "[%p] invalid log_level %s, use default kConvLogLevelInfo.", owner_,
              value->asCString());
    }
  } else {
    WarnWrongType(owner_, "log_level", *value);
  }

  // Keys that fall back to their built-in default when absent or not an int.
  struct ResetKey {
    const char* key;
    int32_t* member;
    int32_t fallback;
    const char* read_format;
    const char* missing_format;
    bool read_at_info;
  };
  const ResetKey reset_keys[] = {
      {"log_file_size", &log_file_size_mb_, default_log_file_size_mb,
       "[%p] log_file_size_mb is %d MB", "[%p] no log_file_size_mb setting, use default %d.", true},
      {"log_file_count", &log_file_count_, default_log_file_count, "[%p] log_file_count is %d",
       "[%p] no log_file_count setting, use default %d.", true},
      {"audio_save_size", &audio_save_size_mb_, default_audio_save_size_mb,
       "[%p] audio_save_size_mb is %d MB", "[%p] no audio_save_size_mb setting, use default %d MB",
       true},
      {"init_timeout", &init_timeout_s_, default_init_timeout_s, "[%p] conv_init_timeout is %d",
       "[%p] no conv_init_timeout setting, use default %ds.", false},
      {"recv_timeout", &recv_timeout_ms_, default_recv_timeout_ms, "[%p] conv_recv_timeout is %d",
       "[%p] no conv_recv_timeout setting, use default %dms.", false},
      {"aec_apply_scale", &aec_apply_scale_, default_aec_apply_scale,
       "[%p] aec_apply_scale is %dms", "[%p] no aec_apply_scale setting, use default %d.", false},
      {"aec_callback_frame_ms", &aec_callback_frame_ms_, default_aec_callback_frame_ms,
       "[%p] aec_callback_frame is %dms", "[%p] no aec_callback_frame_ms setting, use default %d.",
       false},
  };
  for (const ResetKey& key : reset_keys) {
    if (GetInt(root, key.key, &number)) {
      *key.member = number;
      if (key.read_at_info) {
        logsdk::Log::i(kTag, __LINE__, key.read_format, owner_, number);
      } else {
        logsdk::Log::d(kTag, __LINE__, key.read_format, owner_, number);
      }
    } else {
      *key.member = key.fallback;
      logsdk::Log::d(kTag, __LINE__, key.missing_format, owner_, key.fallback);
    }
  }

  value = FindMember(root, "inbound_frame_len");
  if (value != nullptr && value->isInt()) {
    inbound_frame_len_ = value->asInt();
    RZ_LOGI(kTag, "[%p] frame_len is %d", owner_, inbound_frame_len_);
  } else if (value != nullptr) {
    WarnWrongType(owner_, "inbound_frame_len", *value);
  }

  if (debug_path_.empty()) {
    RZ_LOGW(kTag, "[%p] The debug path is empty, take save_wav and save_log to false.", owner_);
    save_wav_ = false;
    save_log_ = false;
  }

  struct IntervalKey {
    const char* key;
    int64_t* member;
  };
  const IntervalKey interval_keys[] = {
      {"ping_interval_ms", &ping_interval_ms_},
      {"heart_beat_interval_ms", &heart_beat_interval_ms_},
  };
  for (const IntervalKey& key : interval_keys) {
    value = FindMember(root, key.key);
    if (value != nullptr && value->isInt()) {
      *key.member = value->asInt();
      RZ_LOGD(kTag, "[%p] %s is %llums", owner_, key.key,
              static_cast<unsigned long long>(*key.member));
    } else if (value != nullptr) {
      WarnWrongType(owner_, key.key, *value);
    }
  }
}

void ConvConfig::ParseChannelSelect(const Json::Value& root) {
  int number = 0;
  if (config_json::GetInt(root, "channel_select", &number)) {
    channel_select_ = number;
    RZ_LOGI(kTag, "[%p] channel_select is %d", owner_, channel_select_);
  } else {
    RZ_LOGD(kTag, "[%p] no channel_select setting, use default %d(0:First,1:Second,2:Stereo).",
            owner_, channel_select_);
  }
}

int ConvConfig::ParseKwsExtras(const Json::Value& root) {
  const Json::Value* attributes = config_json::FindObject(root, "key_words_spotting_attributes");
  if (attributes == nullptr) return 0;
  int number = 0;
  if (config_json::GetInt(*attributes, "vad_asleep_tail_timeout", &number)) {
    vad_asleep_tail_timeout_ms_ = number;
    RZ_LOGI(kTag, "[%p] vad asleep tail timeout is %d ms", owner_, number);
  }
  if (config_json::GetInt(*attributes, "vad_awake_front_timeout", &number)) {
    vad_awake_front_timeout_ms_ = number;
    RZ_LOGI(kTag, "[%p] vad awake front timeout is %d ms", owner_, number);
  }
  if (attributes->isMember("word_list")) {
    const Json::Value& word_list = (*attributes)["word_list"];
    if (!word_list.isArray()) {
      RZ_LOGE(kTag, "[%p] word_list of KWS is invalid!", owner_);
      return kUnsupportedMode;
    }
    Json::Value holder(Json::objectValue);
    holder["word_list"] = word_list;
    kws_word_list_ = holder;
  }
  bool flag = false;
  if (config_json::GetBool(*attributes, "independent_kws_mode", &flag)) {
    independent_kws_mode_ = flag;
    RZ_LOGD(kTag, "[%p] %s independent KWS mode.", owner_, flag ? "enable" : "disable");
  }
  return 0;
}

}  // namespace redezur
