// Per-mode rules for the local echo canceller, voice-activity detector and
// keyword spotter, and their effect on the protocol settings.
#include "conversation/model/conv_config.h"
#include "conversation/model/conv_config_internal.h"
#include "runtime/json/json_helpers.h"
#include "runtime/log/log_macros.h"
#include "transport/net/version_utils.h"

namespace redezur {

using conv_config_internal::BoolText;
using conv_config_internal::EnableText;
using conv_config_internal::FlagRead;
using conv_config_internal::kTag;
using conv_config_internal::ReadFlag;
using conv_config_internal::WarnWrongType;

namespace {

// Builds whose application code has no local voice-activity detector.
constexpr const char* kNoLocalVadAppCode = "02C";

// Result of reading one module key. given separates an explicit setting from a missing or
// unreadable one, so a caller can use its own default rather than take false as a request to close
// the module.
struct ModuleFlag {
  bool given = false;
  bool value = false;
};

// Reads one module key: from the attributes object when it holds the key
// with a non-null value, else from the top level.
ModuleFlag ReadModuleFlag(const void* owner, const Json::Value& root, const char* attributes_key,
                          const char* key, bool current) {
  const Json::Value* value = nullptr;
  if (const Json::Value* attributes = config_json::FindObject(root, attributes_key)) {
    value = config_json::FindMember(*attributes, key);
  }
  if (value == nullptr) value = config_json::FindMember(root, key);
  ModuleFlag flag;
  std::string text;
  // Only kGiven marks the flag as given; the other outcomes are logged and leave the choice to the
  // caller. current serves the log text alone and is never copied into the result.
  switch (ReadFlag(value, &flag.value, &text)) {
    case FlagRead::kGiven:
      flag.given = true;
      RZ_LOGI(kTag, "[%p] %s is %s", owner, key, BoolText(flag.value));
      break;
    case FlagRead::kAbsent:
      RZ_LOGW(kTag, "[%p] no %s setting, use default %s.", owner, key, BoolText(current));
      break;
    case FlagRead::kInvalidString:
      RZ_LOGW(kTag, "[%p] invalid %s %s !!!", owner, key, text.c_str());
      break;
    case FlagRead::kWrongType: WarnWrongType(owner, key, *value); break;
  }
  // ReadFlag writes straight into flag.value, so it is reset here: value can be true only when
  // given is true as well.
  if (!flag.given) flag.value = false;
  return flag;
}

}  // namespace

// Settles which echo canceller runs for conv_mode_, which must already be set. The two keys are
// requests that the mode can override. Returns 0, or kInvalidConvMode for a mode the switch
// doesn't list.
int ConvConfig::ApplyAecAttributes(const Json::Value& root) {
  static const char* const kAttributes = "acoustic_echo_cancelling_attributes";
  const ModuleFlag aec =
      ReadModuleFlag(owner_, root, kAttributes, "enable_aec_module", enable_aec_module_);
  const ModuleFlag external = ReadModuleFlag(
      owner_, root, kAttributes, "enable_external_aec_module", enable_external_aec_module_);
  if (external.given) enable_external_aec_module_ = external.value;
  // Only a readable false closes the internal module. A missing key, a bad string or a wrong type
  // counts as not closed, so the internal module stays the default.
  const bool closed = aec.given && !aec.value;

  switch (conv_mode_) {
    case kModeTapToTalk:
    case kModeTapToTalkOnce:
    case kModeMixDuplex:
    case kModeFullDuplex: {
      const bool tap = conv_mode_ == kModeTapToTalk || conv_mode_ == kModeTapToTalkOnce;
      if (closed) {
        // Closing the internal canceller forces the external one on, whatever its own key says:
        // enable_aec_module=false with enable_external_aec_module=false still ends as internal
        // off, external on. The second channel is selected along with it.
        enable_aec_module_ = false;
        enable_external_aec_module_ = true;
        channel_select_ = kChannelSelectSecond;
        RZ_LOGW(kTag, "[%p] %s will close internal-AEC module, please %s external-AEC.", owner_,
                tap ? "TapToTalk" : "Duplex", "enable");
      } else {
        enable_aec_module_ = true;
        // The external module needs an explicit true here. Without the key it goes off, even if an
        // earlier call had turned it on.
        enable_external_aec_module_ = external.given && external.value;
        RZ_LOGI(kTag, "[%p] Current mode is %s, will %s AEC and %s External-AEC.", owner_,
                tap ? "TapToTalk" : "Duplex", EnableText(enable_aec_module_),
                EnableText(enable_external_aec_module_));
      }
      break;
    }
    case kModePushToTalk:
      // Push-to-talk runs neither canceller, so both keys read above have no effect in this mode.
      enable_aec_module_ = false;
      enable_external_aec_module_ = false;
      channel_select_ = kChannelSelectSecond;
      RZ_LOGI(kTag, "[%p] Current is PushToTalk, disable AEC and disable external-AEC.", owner_);
      break;
    case kModeMixKwsDuplex:
      // Same rules as the tap and duplex modes above; only the log text differs.
      if (closed) {
        enable_aec_module_ = false;
        enable_external_aec_module_ = true;
        channel_select_ = kChannelSelectSecond;
      } else {
        enable_aec_module_ = true;
        enable_external_aec_module_ = external.given && external.value;
      }
      RZ_LOGI(kTag, "[%p] Current is KwsDuplex, %s AEC and %s External-AEC.", owner_,
              EnableText(enable_aec_module_), EnableText(enable_external_aec_module_));
      break;
    case kModeCloudDuplex:
      // Fixed for this mode whatever the keys say: internal off, external on. channel_select_
      // keeps its value.
      enable_aec_module_ = false;
      enable_external_aec_module_ = true;
      RZ_LOGI(kTag, "[%p] Current mode is CloudDuplex, will %s AEC and %s External-AEC.", owner_,
              EnableText(enable_aec_module_), EnableText(enable_external_aec_module_));
      break;
    default: RZ_LOGE(kTag, "[%p] Invalid mode(%d).", owner_, conv_mode_); return kInvalidConvMode;
  }
  return 0;
}

// Settles the local detectors for conv_mode_, then tells orv_config whether the server has to
// detect the start of speech. Full duplex, cloud duplex and push-to-talk have fixed results and
// return early; the other modes follow the keys.
void ConvConfig::ApplyVadAttributes(const Json::Value& root) {
  static const char* const kAttributes = "voice_activity_detection_attributes";
  ModuleFlag vad;
  const std::string app_code = VersionUtils::GetAppCode();
  if (app_code == kNoLocalVadAppCode) {
    RZ_LOGW(kTag, "[%p] This AppCode(%s) does not support local VAD, enable_vad_module is %s.",
            owner_, app_code.c_str(), "false");
    enable_vad_module_ = false;
    enable_external_vad_module_ = false;
    // Acts as if the configuration had said enable_vad_module=false, so the shared path below sees
    // the internal module as closed without reading the key.
    vad.given = true;
    vad.value = false;
  } else {
    vad = ReadModuleFlag(owner_, root, kAttributes, "enable_vad_module", enable_vad_module_);
  }
  const ModuleFlag external = ReadModuleFlag(
      owner_, root, kAttributes, "enable_external_vad_module", enable_external_vad_module_);
  // This store matters in the closed branch below, which relies on an explicit false being in the
  // field already.
  if (external.given) enable_external_vad_module_ = external.value;
  const bool closed = vad.given && !vad.value;

  switch (conv_mode_) {
    case kModeFullDuplex:
      enable_vad_module_ = true;
      enable_external_vad_module_ = false;
      RZ_LOGI(kTag, "[%p] Current mode is full_duplex, will enable VAD and disable External-VAD.",
              owner_);
      orv_config.SetEnableServerVadStart(true);
      return;
    case kModeCloudDuplex:
      enable_vad_module_ = false;
      enable_external_vad_module_ = false;
      RZ_LOGI(kTag, "[%p] Current mode is cloud_duplex, will disable VAD and disable External-VAD.",
              owner_);
      orv_config.SetEnableServerVadStart(true);
      return;
    case kModePushToTalk:
      enable_vad_module_ = false;
      enable_external_vad_module_ = false;
      orv_config.SetEnableServerVadStart(true);
      orv_config.SetVoiceDetectionEnabled(true);
      return;
    default: break;
  }

  // Tap-to-talk, tap-to-talk-once, mix duplex and keyword duplex.
  if (closed) {
    enable_vad_module_ = false;
    // An explicit false for both modules is respected here, unlike in the AEC rules: no local
    // detector is left and the server takes over. If the external key is missing or true, the
    // external module is turned on instead.
    if (external.given && !external.value) {
      RZ_LOGW(kTag, "[%p] %s closed internal-VAD module and external-VAD, will enable server-VAD",
              owner_, GetConvModeName(-1));
    } else {
      enable_external_vad_module_ = true;
      RZ_LOGW(kTag, "[%p] %s will close internal-VAD module, please %s external-VAD.", owner_,
              GetConvModeName(-1), "enable");
    }
  } else {
    enable_vad_module_ = true;
    enable_external_vad_module_ = external.given && external.value;
    RZ_LOGI(kTag, "[%p] Current mode is %s, will %s VAD and %s External-VAD.", owner_,
            GetConvModeName(-1), EnableText(enable_vad_module_),
            EnableText(enable_external_vad_module_));
  }
  // Server start detection ends up true only when both local modules are off. Internal on and
  // external off gives false; external on gives false through the negation; both off gives true.
  // Voice detection is switched on in each case but the first, where its setting is left as it
  // was.
  if (enable_vad_module_ && !enable_external_vad_module_) {
    orv_config.SetEnableServerVadStart(false);
  } else {
    orv_config.SetEnableServerVadStart(!enable_external_vad_module_);
    orv_config.SetVoiceDetectionEnabled(true);
  }
}

// Settles the keyword spotters, which run in keyword duplex only. There, an explicit false for the
// internal module forces the external one on; otherwise the internal one runs and the external one
// needs an explicit true.
void ConvConfig::ApplyKwsAttributes(const Json::Value& root) {
  static const char* const kAttributes = "key_words_spotting_attributes";
  const ModuleFlag kws =
      ReadModuleFlag(owner_, root, kAttributes, "enable_kws_module", enable_kws_module_);
  const ModuleFlag external = ReadModuleFlag(
      owner_, root, kAttributes, "enable_external_kws_module", enable_external_kws_module_);
  if (external.given) enable_external_kws_module_ = external.value;
  // Any other mode clears both flags, so a value left from an earlier mode or given in root can't
  // keep a spotter on.
  if (conv_mode_ != kModeMixKwsDuplex) {
    enable_kws_module_ = false;
    enable_external_kws_module_ = false;
    return;
  }
  if (kws.given && !kws.value) {
    enable_kws_module_ = false;
    enable_external_kws_module_ = true;
  } else {
    enable_kws_module_ = true;
    enable_external_kws_module_ = external.given && external.value;
  }
  RZ_LOGI(kTag, "[%p] Current is KwsDuplex, %s KWS and %s External-KWS.", owner_,
          EnableText(enable_kws_module_), EnableText(enable_external_kws_module_));
}

}  // namespace redezur
