// The engine key table of the connect JSON.
#include <strings.h>

#include <iterator>

#include "conversation/model/conv_config.h"
#include "conversation/model/conv_config_internal.h"
#include "runtime/json/config_keys.h"
#include "runtime/json/json_helpers.h"
#include "runtime/log/log_macros.h"

namespace redezur {

using config_json::ConfigKey;
using config_json::FindMember;
using config_json::GetInt;
using config_json::GetString;
using conv_config_internal::BoolText;
using conv_config_internal::FlagRead;
using conv_config_internal::kTag;
using conv_config_internal::ReadFlag;
using conv_config_internal::WarnWrongType;

namespace {

using config_json::KeyType;

struct NamedValue {
  const char* name;
  int value;
};

// Matched without regard to case, so "Duplex" and "mix_duplex" both give kModeMixDuplex. Row order
// has no effect on the lookup as long as the names are unique, but it is the order in which a
// refusal lists them.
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

// Linear search for the first row whose name matches, ignoring case. On a miss value is left as it
// was, which lets callers use a scratch variable and keep their setting.
bool LookUpName(const NamedValue* table, size_t count, const std::string& name, int* value) {
  for (size_t i = 0; i < count; ++i) {
    if (strcasecmp(table[i].name, name.c_str()) == 0) {
      *value = table[i].value;
      return true;
    }
  }
  return false;
}

// The engine keys of the connect JSON. The protocol part has its own
// table (OrvConfig); a top-level key in neither is unknown.
const ConfigKey kAecAttributeKeys[] = {
    {"enable_aec_module", KeyType::kFlag},
    {"enable_external_aec_module", KeyType::kFlag},
};
const ConfigKey kVadAttributeKeys[] = {
    {"enable_vad_module", KeyType::kFlag},
    {"enable_external_vad_module", KeyType::kFlag},
};
// The last four keys are known only inside this object; at the top level they are not engine keys.
// The two module flags are accepted in both places.
const ConfigKey kKwsAttributeKeys[] = {
    {"enable_kws_module", KeyType::kFlag},
    {"enable_external_kws_module", KeyType::kFlag},
    {"vad_asleep_tail_timeout", KeyType::kInt},
    {"vad_awake_front_timeout", KeyType::kInt},
    {"word_list", KeyType::kAny},  // not an array: 54, where it is read
    {"independent_kws_mode", KeyType::kBool},
};
// Makes a key known to CheckKeys and KeyPaths, with the type it must have; it does not read
// anything. A new key also needs a row or a call in the parse methods, otherwise it passes the
// check and has no effect. Object rows carry a second table for their members, one level deep.
const ConfigKey kEngineKeys[] = {
    {"chain_mode", KeyType::kIntOrText},
    {"mode", KeyType::kAny},  // any mistake in it is 13
    {"workspace", KeyType::kString},
    {"debug_path", KeyType::kString},
    {"save_log", KeyType::kFlag},
    {"save_wav", KeyType::kFlag},
    {"log_level", KeyType::kIntOrText},
    {"log_file_size", KeyType::kInt},
    {"log_file_count", KeyType::kInt},
    {"audio_save_size", KeyType::kInt},
    {"init_timeout", KeyType::kInt},
    {"recv_timeout", KeyType::kInt},
    {"aec_apply_scale", KeyType::kInt},
    {"aec_callback_frame_ms", KeyType::kInt},
    {"inbound_frame_len", KeyType::kInt},
    {"ping_interval_ms", KeyType::kInt},
    {"heart_beat_interval_ms", KeyType::kInt},
    {"channel_select", KeyType::kInt},
    // The module keys, also read at the top level.
    {"enable_aec_module", KeyType::kFlag},
    {"enable_external_aec_module", KeyType::kFlag},
    {"enable_vad_module", KeyType::kFlag},
    {"enable_external_vad_module", KeyType::kFlag},
    {"enable_kws_module", KeyType::kFlag},
    {"enable_external_kws_module", KeyType::kFlag},
    {"acoustic_echo_cancelling_attributes", KeyType::kObject, kAecAttributeKeys,
     std::size(kAecAttributeKeys)},
    {"voice_activity_detection_attributes", KeyType::kObject, kVadAttributeKeys,
     std::size(kVadAttributeKeys)},
    {"key_words_spotting_attributes", KeyType::kObject, kKwsAttributeKeys,
     std::size(kKwsAttributeKeys)},
};

// "a, b or c" of a name table, for the line that refuses a name.
std::string NamesText(const NamedValue* table, size_t count) {
  std::string text;
  for (size_t i = 0; i < count; ++i) {
    // With the three chain names, i = 1 adds ", " and i = 2, the last, adds " or ", giving "ws,
    // websocket or rtc". A single name gets no separator.
    if (i > 0) text += i + 1 == count ? " or " : ", ";
    text += table[i].name;
  }
  return text;
}

constexpr const char* kConvModeReadFormat =
    "[%p] conv_mode is %d (0:kModeTapToTalk,1:kModeMixDuplex,2:kModePushToTalk,"
    "3:kModeMixKwsDuplex,4:kModeCloudDuplex,5:kModeFullDuplex,6:kModeTapToTalkOnce)";

// Keys that take an int or a name of their table: absent, a name not in
// the table or another type keep the member's value. "mode" also tells
// whether the user named a mode (an int leaves that as it was).
struct NamedIntKey {
  const char* key;
  const NamedValue* names;
  size_t name_count;
  int32_t* member;
  // Null for keys that do not track this; of the three rows in ParseEngineKeys, mode alone sets
  // it.
  bool* named_by_user;
  const char* absent_format;   // owner, current value
  const char* int_format;      // owner, value
  const char* name_format;     // owner, value
  const char* invalid_format;  // owner, the name
};

// named starts out false, so an absent key, a wrong type or an unknown name all clear the user
// flag, while the number itself stays. After an update with "duplex", one without a mode keeps
// kModeMixDuplex but turns the flag off.
void ReadNamedInt(const Json::Value& root, const NamedIntKey& key, const void* owner) {
  const Json::Value* value = FindMember(root, key.key);
  int number = 0;
  bool named = false;  // the user named a value of the table
  if (value == nullptr) {
    logsdk::Log::w(kTag, __LINE__, key.absent_format, owner, *key.member);
  } else if (value->isInt()) {
    *key.member = value->asInt();
    logsdk::Log::i(kTag, __LINE__, key.int_format, owner, *key.member);
    if (key.named_by_user != nullptr) named = *key.named_by_user;  // left as it was
  } else if (!value->isString()) {
    WarnWrongType(owner, key.key, *value);
  } else if (LookUpName(key.names, key.name_count, value->asString(), &number)) {
    *key.member = number;
    named = true;
    logsdk::Log::i(kTag, __LINE__, key.name_format, owner, *key.member);
  } else {
    logsdk::Log::w(kTag, __LINE__, key.invalid_format, owner, value->asCString());
  }
  if (key.named_by_user != nullptr) *key.named_by_user = named;
}

// Boolean keys: true/false or their texts.
struct FlagKey {
  const char* key;
  const char* log_name;
  bool* flag;
  bool absent_is_warning;
};

// Stores a flag only on kGiven; the other three results log and leave the setting alone, so a flag
// from an earlier update survives a text without its key.
void ReadFlagKeys(const Json::Value& root, const FlagKey* keys, size_t count, const void* owner) {
  std::string text;
  for (size_t i = 0; i < count; ++i) {
    const FlagKey& key = keys[i];
    bool flag = false;
    switch (ReadFlag(FindMember(root, key.key), &flag, &text)) {
      case FlagRead::kGiven:
        *key.flag = flag;
        // The text forms "true" / "false" are taken without a line.
        if (!FindMember(root, key.key)->isString()) {
          RZ_LOGI(kTag, "[%p] %s is %s", owner, key.log_name, BoolText(flag));
        }
        break;
      case FlagRead::kAbsent:
        if (key.absent_is_warning) {
          RZ_LOGW(kTag, "[%p] no %s setting !!!", owner, key.log_name);
        } else {
          RZ_LOGD(kTag, "[%p] no %s setting !!!", owner, key.log_name);
        }
        break;
      case FlagRead::kInvalidString:
        RZ_LOGW(kTag, "[%p] invalid %s %s !!!", owner, key.log_name, text.c_str());
        break;
      case FlagRead::kWrongType: WarnWrongType(owner, key.key, *FindMember(root, key.key)); break;
    }
  }
}

// Keys that fall back to their built-in default when absent or not an int.
struct ResetKey {
  const char* key;
  int32_t* member;
  // Written on each update that lacks the key, not just the first. A log_file_count of 8 from one
  // text goes back to 5 when the next text leaves it out, unlike the keys read by ReadNamedInt.
  int32_t fallback;
  const char* read_format;
  const char* missing_format;
  bool read_at_info;
};

void ReadResetKeys(const Json::Value& root, const ResetKey* keys, size_t count, const void* owner) {
  int number = 0;
  for (size_t i = 0; i < count; ++i) {
    const ResetKey& key = keys[i];
    if (GetInt(root, key.key, &number)) {
      *key.member = number;
      if (key.read_at_info) {
        logsdk::Log::i(kTag, __LINE__, key.read_format, owner, number);
      } else {
        logsdk::Log::d(kTag, __LINE__, key.read_format, owner, number);
      }
    } else {
      *key.member = key.fallback;
      logsdk::Log::d(kTag, __LINE__, key.missing_format, owner, key.fallback);
    }
  }
}

// Millisecond intervals: an int is taken, another type only logged.
struct IntervalKey {
  const char* key;
  int64_t* member;
};

// An absent key is passed over without a log line and keeps its interval, so
// heart_beat_interval_ms stays at 50000 until a text sets it. The member is 64 bits wide, yet a
// number beyond the int range fails isInt and is treated here as a wrong type.
void ReadIntervalKeys(const Json::Value& root, const IntervalKey* keys, size_t count,
                      const void* owner) {
  for (size_t i = 0; i < count; ++i) {
    const IntervalKey& key = keys[i];
    const Json::Value* value = FindMember(root, key.key);
    if (value != nullptr && value->isInt()) {
      *key.member = value->asInt();
      RZ_LOGD(kTag, "[%p] %s is %llums", owner, key.key,
              static_cast<unsigned long long>(*key.member));
    } else if (value != nullptr) {
      WarnWrongType(owner, key.key, *value);
    }
  }
}

}  // namespace

// The empty prefix gives top-level names; nested ones come out as
// "acoustic_echo_cancelling_attributes.enable_aec_module". The protocol paths are appended after
// them, with no removal of duplicates.
std::vector<std::string> ConvConfig::KeyPaths() {
  std::vector<std::string> paths;
  config_json::AppendKeyPaths(kEngineKeys, std::size(kEngineKeys), "", &paths);
  for (const std::string& path : OrvConfig::KeyPaths()) paths.push_back(path);
  return paths;
}

// No audio moves in frames of no samples; the frame's bytes stay within the
// microphone ring, so that its buffers stay within memory and within an int.
bool ConvConfig::FrameLenFits(int len) const {
  // Half the ring because a sample takes two bytes: 512000 / 2 = 256000, so 256000 passes while 0
  // and 256001 are refused. The built-in default size counts here, not mic_ring_buffer_size_.
  const int most = default_mic_ring_buffer_size / 2;
  if (len >= 1 && len <= most) return true;
  RZ_LOGE(kTag,
          "[%p] inbound_frame_len %d is not a frame length: it takes 1 to %d (samples of one "
          "microphone frame): refused.",
          owner_, len, most);
  return false;
}

// Walks the whole object even after a mistake, so that one run logs the others too, then returns
// the first code. Being const, it leaves the settings as they were, and UpdateConvConfig stores
// engine keys only after it has returned 0.
int ConvConfig::CheckKeys(const Json::Value& root) const {
  int result = 0;
  auto refuse = [&result](int code) {
    if (result == 0) result = code;
  };
  // The type test of one key; a wrong one is logged with the key's path.
  auto fits = [this](const ConfigKey& key, const std::string& path, const Json::Value& value) {
    if (config_json::HasKeyType(value, key.type)) return true;
    RZ_LOGE(kTag, "[%p] %s takes %s, not %s: refused.", owner_,
            config_json::KeyForLog(path).c_str(), config_json::KeyTypeText(key.type),
            config_json::ValueForLog(value).c_str());
    return false;
  };
  // A name the key's table does not hold.
  auto named = [this](const char* key, const Json::Value& value, const NamedValue* names,
                      size_t count) {
    int number = 0;
    // A value that is not a string passes here because fits has already tested its type; only text
    // needs a look-up. number is thrown away, as ReadNamedInt looks the name up again when it
    // stores the setting.
    if (!value.isString() || LookUpName(names, count, value.asString(), &number)) return true;
    RZ_LOGE(kTag, "[%p] invalid %s %s, refused: it takes an int or %s.", owner_, key,
            config_json::ValueForLog(value).c_str(), NamesText(names, count).c_str());
    return false;
  };
  // JsonCpp returns the names sorted, so the first mistake is the first by name and not by
  // position in the text. With inbound_frame_len 0 and an unknown mode name, the code is
  // kInvalidParameters, since "i" sorts before "m".
  for (const std::string& name : root.getMemberNames()) {
    const Json::Value& value = root[name];
    const ConfigKey* key = config_json::FindConfigKey(kEngineKeys, std::size(kEngineKeys), name);
    if (key == nullptr) {
      if (!orv_config.IsProtocolKey(name, root)) {
        RZ_LOGW(kTag, "[%p] unknown key %s, ignored.", owner_,
                config_json::KeyForLog(name).c_str());
      }
      continue;
    }
    // Handled before the general type test because mistakes here have their own code,
    // kInvalidConvMode. A null passes, and so does any int: this test does not look at the range,
    // which the echo-canceller step checks later.
    if (name == "mode") {
      int number = 0;
      const bool takes = value.isNull() || value.isInt() ||
                         (value.isString() &&
                          LookUpName(kModeNames, std::size(kModeNames), value.asString(), &number));
      if (!takes) {
        RZ_LOGE(kTag, "[%p] invalid conv_mode %s, refused: it takes 0..6 or %s.", owner_,
                config_json::ValueForLog(value).c_str(),
                NamesText(kModeNames, std::size(kModeNames)).c_str());
        refuse(kInvalidConvMode);
      }
      continue;
    }
    if (!fits(*key, name, value)) {
      refuse(kInvalidParameters);
      continue;
    }
    // The length is checked here, before anything is stored, because ParseEngineKeys takes the int
    // as it stands.
    if (name == "inbound_frame_len" && value.isInt() && !FrameLenFits(value.asInt())) {
      refuse(kInvalidParameters);
      continue;
    }
    if ((name == "chain_mode" &&
         !named("chain_mode", value, kChainNames, std::size(kChainNames))) ||
        (name == "log_level" &&
         !named("log_level", value, kLogLevelNames, std::size(kLogLevelNames)))) {
      refuse(kInvalidParameters);
      continue;
    }
    if (key->members == nullptr || !value.isObject()) continue;
    for (const std::string& member : value.getMemberNames()) {
      // The full path goes into the log, so that enable_vad_module inside its object can be told
      // from the top-level key of the same name.
      const std::string path = name + "." + member;
      const ConfigKey* inner = config_json::FindConfigKey(key->members, key->member_count, member);
      if (inner == nullptr) {
        RZ_LOGW(kTag, "[%p] unknown key %s, ignored.", owner_,
                config_json::KeyForLog(path).c_str());
      } else if (!fits(*inner, path, value[member])) {
        refuse(kInvalidParameters);
      }
    }
  }
  // Runs whatever happened above, so the protocol keys are checked in the same pass. Its code
  // counts only when no engine key was refused, and a 0 leaves the result as it is.
  refuse(OrvConfig::CheckKeyValues(root));
  return result;
}

// Later steps use fields set by earlier ones: workspace_ feeds the default debug path, and the
// debug path decides whether the save flags survive. The module attributes, the word list and
// channel_select are left to the methods that UpdateConvConfig calls afterwards.
void ConvConfig::ParseEngineKeys(const Json::Value& root) {
  // Rows are picked by index below, chain_mode as 0, mode as 1 and log_level as 2, so a change of
  // order here must be followed there.
  const NamedIntKey named_keys[] = {
      {"chain_mode", kChainNames, std::size(kChainNames), &chain_mode_, nullptr,
       "[%p] no chain_mode setting, use default %d(0:kChainModeWebsocket, 1:kChainModeRTC).",
       "[%p] chain_mode is %d (0:kChainModeWebsocket, 1:kChainModeRTC)",
       "[%p] chain_mode is %d (0:kChainModeWebsocket, 1:kChainModeRTC)",
       "[%p] invalid chain_mode %s, use default kChainModeWebsocket."},
      {"mode", kModeNames, std::size(kModeNames), &conv_mode_, &mode_set_by_user_,
       "[%p] no conv_mode setting, use default %d.", kConvModeReadFormat, kConvModeReadFormat,
       "[%p] invalid conv_mode %s, use default kModeMixDuplex."},
      {"log_level", kLogLevelNames, std::size(kLogLevelNames), &log_level_, nullptr,
       "[%p] no log_level setting, use default kConvLogLevelInfo", "[%p] log_level is %d",
       "[%p] log_level is %d(0:VERBOSE 1:DEBUG 2:INFO 3:WARN 4:ERROR 5:NONE)",
       "[%p] invalid log_level %s, use default kConvLogLevelInfo."},
  };
  ReadNamedInt(root, named_keys[0], owner_);  // chain_mode
  ReadNamedInt(root, named_keys[1], owner_);  // mode

  const Json::Value* value = nullptr;
  std::string text;
  if (GetString(root, "workspace", &text)) {
    workspace_ = text;
    RZ_LOGI(kTag, "[%p] workspace is %s", owner_, workspace_.c_str());
  } else {
    RZ_LOGW(kTag, "[%p] no workspace setting !!!", owner_);
  }
  // A path in the text wins. Otherwise a path that is already set stays, and only an empty one is
  // derived: workspace "/data/app" gives "/data/app/debug". A later text that brings just a new
  // workspace therefore leaves the debug path where it was.
  if (GetString(root, "debug_path", &text)) {
    debug_path_ = text;
    RZ_LOGI(kTag, "[%p] debug_path is %s", owner_, debug_path_.c_str());
  } else if (debug_path_.empty() && !workspace_.empty()) {
    RZ_LOGW(kTag, "[%p] no debug_path setting, use default workspace/debug", owner_);
    debug_path_ = workspace_ + "/debug";
  }
  // Without a workspace the default would be "/debug" at the file system's
  // root: no folder means no recordings (the empty path turns them off
  // below). A path with a NUL in it would name another, shorter path.
  if (debug_path_.find('\0') != std::string::npos) {
    RZ_LOGE(kTag, "[%p] debug_path holds a NUL character, refused.", owner_);
    debug_path_.clear();
  }

  const FlagKey flag_keys[] = {
      {"save_log", "save_logs_flag", &save_log_, true},
      {"save_wav", "save_wavs_flag", &save_wav_, false},
  };
  ReadFlagKeys(root, flag_keys, std::size(flag_keys), owner_);

  ReadNamedInt(root, named_keys[2], owner_);  // log_level, after the flags as always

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
  ReadResetKeys(root, reset_keys, std::size(reset_keys), owner_);

  value = FindMember(root, "inbound_frame_len");
  if (value != nullptr && value->isInt()) {
    inbound_frame_len_ = value->asInt();
    RZ_LOGI(kTag, "[%p] frame_len is %d", owner_, inbound_frame_len_);
  } else if (value != nullptr) {
    WarnWrongType(owner_, "inbound_frame_len", *value);
  }

  // Must stay after ReadFlagKeys, or a save flag from the text would be switched back on with no
  // folder to write to. A path cleared above for its NUL character ends up here as well.
  if (debug_path_.empty()) {
    RZ_LOGW(kTag, "[%p] The debug path is empty, take save_wav and save_log to false.", owner_);
    save_wav_ = false;
    save_log_ = false;
  }

  const IntervalKey interval_keys[] = {
      {"ping_interval_ms", &ping_interval_ms_},
      {"heart_beat_interval_ms", &heart_beat_interval_ms_},
  };
  ReadIntervalKeys(root, interval_keys, std::size(interval_keys), owner_);
}

// Keeps the current channel when the key is missing, so the log line prints whatever the field
// holds, which is kChannelSelectStereo until a text sets it.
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

// Returns 0 at once without the attribute object, leaving all four settings as they were. The
// timeouts are stored before the word list is examined, so an error there returns with them
// already updated and independent_kws_mode not yet read.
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
  // isMember is also true for an explicit null, so a word_list of null is refused here, while a
  // missing key keeps the earlier list. An empty array is accepted and replaces that list.
  if (attributes->isMember("word_list")) {
    const Json::Value& word_list = (*attributes)["word_list"];
    if (!word_list.isArray()) {
      RZ_LOGE(kTag, "[%p] word_list of KWS is invalid!", owner_);
      return kUnsupportedMode;
    }
    // Wrapped again under its key, so GetKwsWordList yields an object with the single member
    // word_list and not the bare array; until a list is read it yields a null value.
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
