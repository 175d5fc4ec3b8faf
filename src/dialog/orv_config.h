#ifndef REDEZUR_DIALOG_ORV_CONFIG_H
#define REDEZUR_DIALOG_ORV_CONFIG_H

#include <json/json.h>

#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "dialog/session/orv_protocol_mode.h"

namespace redezur {

// The sample rates, in Hz, the configuration takes for the audio to and from
// the service: the common capture and playback rates, each of which the
// upstream formats carry.
constexpr int kSupportedSampleRates[] = {8000, 16000, 22050, 24000, 32000, 44100, 48000};

// Settings of the cloud dialog protocol, read from the same connect JSON as
// the engine settings. A missing key is logged and the setting keeps its
// value; a text that is no JSON object, a value of the wrong type or a
// sample rate the library does not take fails an update with 53, a missing
// url or missing credentials of the configured mode with 54.
class OrvConfig {
 public:
  OrvConfig();
  ~OrvConfig();
  OrvConfig(const OrvConfig& other);
  // Copies every setting; the task id is copied without taking its lock.
  OrvConfig& operator=(const OrvConfig& other);

  // conv_mode is the interaction mode (0..6), chain_mode 0 WebSocket, 1 RTC.
  int UpdateOrvConfig(const char* json_text, int conv_mode, int chain_mode);

  // The inbound and outbound sample rates a configuration may name (0
  // leaves a rate to its default): kSupportedSampleRates.
  static bool IsSupportedSampleRate(int rate);
  // True when the protocol part reads the top-level key `name` in some
  // protocol mode, or takes it into the extension parameters (root's
  // "orv_params" names count).
  bool IsProtocolKey(const std::string& name, const Json::Value& root) const;
  // Every key the protocol part reads, whichever mode is configured, as
  // "name" or "name.member" paths: the table the type check uses.
  static std::vector<std::string> KeyPaths();
  // Logs every protocol key of root whose value has the wrong type and
  // every sample rate outside kSupportedSampleRates; 53 when there was one, else 0.
  static int CheckKeyValues(const Json::Value& root);

  void SetVoiceDetectionEnabled(bool enabled);
  void SetEnableServerVadStart(bool enabled);
  void SetContinuousBidirectionalData(bool enabled);
  void SetFormat(const std::string& format);
  void SetOutboundFormat(const std::string& format);
  void SetOutboundSampleRate(int sample_rate);
  void SetTaskId(const std::string& task_id);
  void RefreshTaskId();

  std::string GetUrl() const { return url_; }
  std::string GetHost() const { return host_; }
  std::string GetType() const { return type_; }
  bool IsDirectHostEnabled() const { return enable_direct_host_; }
  int GetWsProtocolVersion() const { return ws_version_; }
  int GetRtcProtocolVersion() const { return rtc_version_; }
  std::string GetAppKey() const { return appkey_; }
  std::string GetApiKey() const { return apikey_; }
  std::string GetAppId() const { return app_id_; }
  std::string GetWorkspaceId() const { return workspace_id_; }
  std::string GetToken() const { return token_; }
  std::string GetDeviceId() const { return device_id_; }
  std::string GetUserAgent() const { return user_agent_; }
  std::string GetDialogId() const { return dialog_id_; }
  std::string GetSessionId() const { return session_id_; }
  std::string GetTaskId() const;
  bool GetVoiceDetectionEnabled() const { return voice_detection_enabled_; }
  bool IsVoiceDetectionEnabledSet() const { return voice_detection_enabled_set_; }
  bool GetEnableServerVadStart() const { return enable_server_vad_start_; }
  bool IsEnableServerVadStartSet() const { return enable_server_vad_start_set_; }
  bool GetContinuousBidirectionalData() const { return continuous_bidirectional_data_; }
  std::string GetFormat() const { return format_; }
  std::string GetRoleCode() const { return role_code_; }
  std::string GetOutboundFormat() const { return outbound_format_; }
  int GetSampleRate() const { return sample_rate_; }
  int GetOutboundSampleRate() const { return outbound_sample_rate_; }

  // Extension parameters: JSON members passed through to the requests.
  void SetExtendParams(const std::string& name, const Json::Value& value);
  Json::Value GetExtendParams(const std::string& name) const;
  void AddExtendParamsName(const std::string& name);
  void SetRule(const Json::Value& rule);
  Json::Value GetRule() const { return params_rule_; }
  std::vector<std::string> GetExtendParamsNames() const { return extend_params_names_; }
  // Keys of the extension parameters that match name: the name itself, or
  // a key holding it after an underscore at position 2 or later ("x_name").
  std::vector<std::string> GetExtendParamsKeys(const std::string& name) const;
  // The matching rule of GetExtendParamsKeys and of the extension step.
  static bool ExtendKeyMatches(const std::string& key, const std::string& name);

 private:
  int ParseGeneralKeys(const Json::Value& root);
  int ParseDuplexKeys(const Json::Value& root);
  int ParseDuplexV2Keys(Json::Value* root);
  int ParseKestrumKeys(Json::Value* root, int conv_mode);
  // The ids mode 3 reads, on the RTC chain, where none is required.
  void ParseRtcKestrumIds(const Json::Value& root);
  // The service's Opus audio is decoded at the outbound rate: 53 (logged)
  // when the mode's keys leave none it could be decoded at.
  int CheckOutboundRate() const;
  void ParseToken(const Json::Value& root, int* result);
  void ApplyExtensionStep(const Json::Value& root);
  void LogUpstreamChange(const Json::Value& before, const Json::Value& after) const;

  std::string appkey_;
  std::string apikey_;
  std::string token_;
  std::string session_id_;
  std::string user_agent_;
  std::string dialog_id_;
  std::string device_id_;
  std::string task_id_;
  mutable std::mutex task_id_mutex_;
  bool voice_detection_enabled_ = true;
  bool voice_detection_enabled_set_ = false;
  bool enable_server_vad_start_ = true;
  bool enable_server_vad_start_set_ = false;
  bool continuous_bidirectional_data_ = false;
  std::string format_ = "pcm";
  int32_t sample_rate_ = 0;
  std::string role_code_;
  std::string outbound_format_;
  int32_t outbound_sample_rate_ = 0;
  std::string url_;
  bool enable_direct_host_ = false;
  std::string host_;
  int32_t ws_version_ = KESTRUM;
  std::string type_ = "AudioOnly";
  std::string app_id_;
  std::string workspace_id_;
  int32_t rtc_version_ = DUPLEX_V2;
  std::map<std::string, Json::Value> extend_params_;
  std::vector<std::string> extend_params_names_;
  Json::Value params_rule_;
};

}  // namespace redezur

#endif  // REDEZUR_DIALOG_ORV_CONFIG_H
