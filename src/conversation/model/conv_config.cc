/*
 * Turns the connect JSON into one settings record. An update refuses a text that is too long or
 * does not parse, checks the keys, stores the engine part, hands the same text to the embedded
 * protocol settings, applies the module attributes and then the forced rules. The order matters:
 * the protocol update receives the modes just read, and the forced rules may replace the
 * conversation mode once both parts are filled. The first error code goes straight back to the
 * caller; 0 means success.
 */
#include "conversation/model/conv_config.h"

#include <strings.h>

#include <climits>
#include <cstring>

#include "conversation/model/conv_config_internal.h"
#include "runtime/json/json_helpers.h"
#include "runtime/log/log_macros.h"
#include "runtime/util/uuid_utils.h"

namespace redezur {

using conv_config_internal::EnableText;
using conv_config_internal::kTag;

namespace conv_config_internal {

// Writes flag only when it returns kGiven, so a caller's earlier value survives the other results.
// text receives any string that was found, even an accepted one such as "TRUE", and serves the log
// line on kInvalidString.
FlagRead ReadFlag(const Json::Value* value, bool* flag, std::string* text) {
  if (value == nullptr) return FlagRead::kAbsent;
  if (value->isBool()) {
    *flag = value->asBool();
    return FlagRead::kGiven;
  }
  if (!value->isString()) return FlagRead::kWrongType;
  *text = value->asString();
  if (strcasecmp(text->c_str(), "true") == 0) {
    *flag = true;
    return FlagRead::kGiven;
  }
  if (strcasecmp(text->c_str(), "false") == 0) {
    *flag = false;
    return FlagRead::kGiven;
  }
  return FlagRead::kInvalidString;
}

void WarnWrongType(const void* owner, const char* key, const Json::Value& value) {
  RZ_LOGW(kTag, "[%p] %s has the wrong JSON type (%s), ignored.", owner, key,
          config_json::TypeName(value));
}

}  // namespace conv_config_internal

ConvConfig::ConvConfig(const void* owner) : owner_(owner) {}

// The body runs after the in-class defaults are in place and overwrites them through operator=, so
// the list of copied fields exists once.
ConvConfig::ConvConfig(const ConvConfig& other) : owner_(other.owner_) { *this = other; }

// Written out by hand because the mutex and the const defaults cannot be assigned, which rules out
// a generated operator. A field added to the class must be added here too, or the target keeps
// whatever value it had.
ConvConfig& ConvConfig::operator=(const ConvConfig& other) {
  if (this == &other) return *this;
  orv_config = other.orv_config;
  workspace_ = other.workspace_;
  debug_path_ = other.debug_path_;
  save_log_ = other.save_log_;
  save_wav_ = other.save_wav_;
  log_file_size_mb_ = other.log_file_size_mb_;
  log_file_count_ = other.log_file_count_;
  audio_save_size_mb_ = other.audio_save_size_mb_;
  log_level_ = other.log_level_;
  init_timeout_s_ = other.init_timeout_s_;
  recv_timeout_ms_ = other.recv_timeout_ms_;
  conv_mode_ = other.conv_mode_;
  chain_mode_ = other.chain_mode_;
  mode_set_by_user_ = other.mode_set_by_user_;
  enable_aec_module_ = other.enable_aec_module_;
  enable_external_aec_module_ = other.enable_external_aec_module_;
  enable_vad_module_ = other.enable_vad_module_;
  enable_external_vad_module_ = other.enable_external_vad_module_;
  enable_kws_module_ = other.enable_kws_module_;
  enable_external_kws_module_ = other.enable_external_kws_module_;
  inbound_frame_len_ = other.inbound_frame_len_;
  mic_ring_buffer_size_ = other.mic_ring_buffer_size_;
  aec_apply_scale_ = other.aec_apply_scale_;
  aec_callback_frame_ms_ = other.aec_callback_frame_ms_;
  dialog_id_ = other.dialog_id_;
  session_id_ = other.session_id_;
  local_task_id_ = other.local_task_id_;
  ping_interval_ms_ = other.ping_interval_ms_;
  heart_beat_interval_ms_ = other.heart_beat_interval_ms_;
  channel_select_ = other.channel_select_;
  kws_word_list_ = other.kws_word_list_;
  independent_kws_mode_ = other.independent_kws_mode_;
  vad_asleep_tail_timeout_ms_ = other.vad_asleep_tail_timeout_ms_;
  vad_awake_front_timeout_ms_ = other.vad_awake_front_timeout_ms_;
  event_tracker_enabled_ = other.event_tracker_enabled_;
  owner_ = other.owner_;
  return *this;
}

int ConvConfig::UpdateConvConfig(const ConvConfig* base, const char* json_text,
                                 bool new_local_task_id) {
  // Comes before the parse so that a workspace in the JSON still overrides the lent one, while a
  // text without that key keeps it.
  if (base != nullptr && !base->workspace_.empty()) {
    workspace_ = base->workspace_;
    RZ_LOGI(kTag, "[%p] workspace is %s", owner_, workspace_.c_str());
  }
  if (json_text != nullptr) {
    // Parsed several times over: a text past the cap is refused unread.
    if (strnlen(json_text, kMaxConfigTextBytes + 1) > kMaxConfigTextBytes) {
      RZ_LOGE(kTag, "[%p] configuration longer than %zu bytes, refused", owner_,
              kMaxConfigTextBytes);
      return kInvalidParameters;
    }
    Json::Value root;
    config_json::ParseError error;
    const size_t length = strlen(json_text);
    if (!config_json::ParseObject(json_text, length, &root, &error)) {
      // The text carries credentials: only its length and the error position are logged.
      // Connecting with the defaults instead would fail far from the cause.
      if (error.not_object) {
        RZ_LOGE(kTag, "[%p] wrong json format: %zu bytes, the root is not an object", owner_,
                length);
      } else {
        RZ_LOGE(kTag, "[%p] wrong json format: %zu bytes, error at offset %ld", owner_, length,
                error.offset);
      }
      return kInvalidParameters;
    }
    RZ_LOGD(kTag, "[%p] UpdateConvConfig -->>", owner_);
    int result = CheckKeys(root);
    if (result != 0) return result;
    // Must precede UpdateOrvConfig, which is given conv_mode_ and chain_mode_; the other way round
    // it would work with the modes of the previous state. An error after this point returns with
    // the engine keys already stored.
    ParseEngineKeys(root);
    result = orv_config.UpdateOrvConfig(json_text, conv_mode_, chain_mode_);
    if (result != 0) {
      RZ_LOGE(kTag, "Update OrvConfig failed:%d.", result);
      return result;
    }
    result = ApplyAecAttributes(root);
    if (result != 0) return result;
    ApplyVadAttributes(root);
    ApplyKwsAttributes(root);
    ParseChannelSelect(root);
    result = ParseKwsExtras(root);
    if (result != 0) return result;
    ApplyForcedRules();
  }
  // Independent of the JSON: a null json_text with this flag set still gets a fresh id, whereas a
  // failed update has returned earlier and keeps the old one.
  if (new_local_task_id) {
    const std::string local_task_id = GenerateUuidText();
    SetLocalTaskId(local_task_id);
    RZ_LOGI(kTag, "[%p] create a new local_task_id: %s, this is for debugging the program.", owner_,
            local_task_id.c_str());
  }
  RZ_LOGD(kTag, "[%p] UpdateConvConfig done", owner_);
  return 0;
}

void ConvConfig::ApplyForcedRules() {
  if (orv_config.IsVoiceDetectionEnabledSet()) {
    RZ_LOGI(kTag, "[%p] Force to %s local VoiceDetection.", owner_,
            EnableText(orv_config.GetVoiceDetectionEnabled()));
  }
  if (orv_config.IsEnableServerVadStartSet()) {
    RZ_LOGI(kTag, "[%p] Force to %s server VoiceDetectionStart.", owner_,
            EnableText(orv_config.GetEnableServerVadStart()));
  }
  // Server-side start detection in one of these four modes turns on continuous sending, which in
  // turn settles the mode below. With kModeTapToTalk this step changes nothing.
  const bool duplex = conv_mode_ == kModeMixDuplex || conv_mode_ == kModeMixKwsDuplex ||
                      conv_mode_ == kModeCloudDuplex || conv_mode_ == kModeFullDuplex;
  if (duplex && orv_config.GetEnableServerVadStart()) {
    orv_config.SetContinuousBidirectionalData(true);
    if (orv_config.GetFormat() == "opus") {
      orv_config.SetFormat("raw-opus");
      RZ_LOGW(kTag, "continuous bidrectional mode will use raw-opus instead of opus.");
    }
  }
  // Also true when the setting was already on, so even kModePushToTalk is switched then. The VAD
  // module decides the target: kModeMixDuplex becomes kModeFullDuplex with the module on and
  // kModeCloudDuplex with it off. A mode that already matches is left alone.
  if (orv_config.GetContinuousBidirectionalData()) {
    if (enable_vad_module_ && conv_mode_ != kModeFullDuplex) {
      RZ_LOGW(kTag, "Force switch conv_mode from %d to kModeFullDuplex", conv_mode_);
      conv_mode_ = kModeFullDuplex;
    } else if (!enable_vad_module_ && conv_mode_ != kModeCloudDuplex) {
      RZ_LOGW(kTag, "Force switch conv_mode from %d to kModeCloudDuplex", conv_mode_);
      conv_mode_ = kModeCloudDuplex;
    }
  }
}

const char* ConvConfig::GetConvModeName(int mode) const {
  switch (mode < 0 ? conv_mode_ : mode) {
    case kModeTapToTalk: return "tap2talk";
    case kModeMixDuplex: return "duplex";
    case kModePushToTalk: return "push2talk";
    case kModeMixKwsDuplex: return "kws_duplex";
    case kModeCloudDuplex: return "cloud_duplex";
    case kModeFullDuplex: return "full_duplex";
    case kModeTapToTalkOnce: return "tap2talk_once";
    default: return "unknown";
  }
}

// With a frame of 320, 16000 in and 48000 out, the result is 320 * 48000 / 16000 = 960.
// Multiplying before dividing keeps precision; a remainder is dropped.
int ConvConfig::GetRefFrameLen() const {
  // A rate below 1 counts as not set; the default in its place also keeps the divisor from being
  // zero.
  const int inbound_rate =
      orv_config.GetSampleRate() >= 1 ? orv_config.GetSampleRate() : default_inbound_sample_rate;
  const int outbound_rate = orv_config.GetOutboundSampleRate() >= 1
                                ? orv_config.GetOutboundSampleRate()
                                : default_outbound_sample_rate;
  // Wide arithmetic: a large frame length times a rate must not overflow.
  const long long length =
      static_cast<long long>(inbound_frame_len_) * outbound_rate / inbound_rate;
  if (length > INT_MAX) return INT_MAX;
  if (length < INT_MIN) return INT_MIN;
  return static_cast<int>(length);
}

void ConvConfig::SetDialogId(const std::string& dialog_id) {
  dialog_id_ = dialog_id;
  RZ_LOGI(kTag, "[%p] Update current dialog_id: %s", owner_, dialog_id.c_str());
}

void ConvConfig::SetSessionId(const std::string& session_id) {
  session_id_ = session_id;
  RZ_LOGI(kTag, "[%p] Update current session_id: %s", owner_, session_id.c_str());
}

// Returns a copy made under the lock, so the caller's string cannot change when another thread
// calls SetLocalTaskId.
std::string ConvConfig::GetLocalTaskId() const {
  std::lock_guard<std::mutex> lock(local_task_id_mutex_);
  return local_task_id_;
}

// The lock covers just the assignment; the log line runs after its release and prints the
// argument, not the shared field, so it needs no lock.
void ConvConfig::SetLocalTaskId(const std::string& local_task_id) {
  {
    std::lock_guard<std::mutex> lock(local_task_id_mutex_);
    local_task_id_ = local_task_id;
  }
  RZ_LOGI(kTag, "[%p] Update current local_task_id: %s", owner_, local_task_id.c_str());
}

}  // namespace redezur
