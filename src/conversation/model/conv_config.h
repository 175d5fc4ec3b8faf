#ifndef REDEZUR_CONVERSATION_MODEL_CONV_CONFIG_H
#define REDEZUR_CONVERSATION_MODEL_CONV_CONFIG_H

#include <json/json.h>

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "dialog/orv_config.h"
#include "redezur/conv_types.h"

namespace redezur {

// The longest configuration text Connect takes (1 MiB): far above any real
// one, and the parse and copies of a larger one would cost the host
// hundreds of megabytes.
constexpr size_t kMaxConfigTextBytes = 1048576;

// The parsed connect JSON: engine settings plus the embedded protocol
// settings, filled from the same text. A missing key keeps or resets its
// setting as the key table says, and a key neither part reads is logged and
// ignored. An update fails, before any setting changes, on a text that is
// no JSON object or is past kMaxConfigTextBytes, a value of the wrong type
// or a name a key does not take, or a sample rate the library does not
// take (53), and on a mode that names none (13); later, on a missing url or
// credentials (54, from OrvConfig), an unknown ws_version on the WebSocket
// chain (54), a mode outside 0..6 (13) and a keyword list that is not an
// array (54).
class ConvConfig {
 public:
  explicit ConvConfig(const void* owner);
  ConvConfig(const ConvConfig& other);
  // Copies every setting; the local task id is copied without its lock.
  ConvConfig& operator=(const ConvConfig& other);

  // Every key the connect JSON may hold, engine keys first, as "name" or
  // "name.member" paths: the tables of the key check, which logs any other
  // key as unknown.
  static std::vector<std::string> KeyPaths();

  // base (may be null) only lends its workspace; json_text may be null.
  int UpdateConvConfig(const ConvConfig* base, const char* json_text, bool new_local_task_id);

  // Built-in defaults, the same in every record.
  const int32_t default_outbound_sample_rate = 48000;
  const int32_t default_inbound_sample_rate = 16000;
  const int32_t default_init_timeout_s = 4;
  const int32_t default_recv_timeout_ms = 2000;
  const int32_t default_inbound_frame_len = 320;
  const int32_t default_mic_ring_buffer_size = 512000;
  const int32_t default_log_file_size_mb = 50;
  const int32_t default_log_file_count = 5;
  const int32_t default_audio_save_size_mb = 100;
  const int32_t default_aec_apply_scale = 1000;
  const int32_t default_aec_callback_frame_ms = 10;

  // Protocol settings; other parts read and update them in place.
  OrvConfig orv_config;

  std::string GetWorkspace() const { return workspace_; }
  std::string GetDebugPath() const { return debug_path_; }
  bool GetSaveLogFlag() const { return save_log_; }
  bool GetSaveWavFlag() const { return save_wav_; }
  int GetLogLevel() const { return log_level_; }
  int GetInitTimeout() const { return init_timeout_s_; }
  int GetRecvTimeout() const { return recv_timeout_ms_; }
  int GetLogFileSizeMb() const { return log_file_size_mb_; }
  int GetLogFileCount() const { return log_file_count_; }
  int GetAudioSaveSizeMb() const { return audio_save_size_mb_; }
  int GetConvMode() const { return conv_mode_; }
  // Name of mode, or of the configured mode when mode is negative.
  const char* GetConvModeName(int mode) const;
  bool IsModeSetByUser() const { return mode_set_by_user_; }
  int GetChainMode() const { return chain_mode_; }
  bool IsAecEnabled() const { return enable_aec_module_; }
  bool IsExternalAecEnabled() const { return enable_external_aec_module_; }
  bool IsVadEnabled() const { return enable_vad_module_; }
  bool IsExternalVadEnabled() const { return enable_external_vad_module_; }
  bool IsKwsEnabled() const { return enable_kws_module_; }
  bool IsExternalKwsEnabled() const { return enable_external_kws_module_; }
  int GetInboundFrameLen() const { return inbound_frame_len_; }
  // Reference frame length: the inbound frame scaled from the inbound to the
  // outbound sample rate.
  int GetRefFrameLen() const;
  int GetMicRingBufferSize() const { return mic_ring_buffer_size_; }
  int GetAecApplyScale() const { return aec_apply_scale_; }
  int GetAecCallbackFrameMs() const { return aec_callback_frame_ms_; }
  int GetChannelSelect() const { return channel_select_; }
  std::string GetDialogId() const { return dialog_id_; }
  void SetDialogId(const std::string& dialog_id);
  std::string GetSessionId() const { return session_id_; }
  void SetSessionId(const std::string& session_id);
  std::string GetLocalTaskId() const;
  void SetLocalTaskId(const std::string& local_task_id);
  int64_t GetPingIntervalMs() const { return ping_interval_ms_; }
  int64_t GetHeartBeatIntervalMs() const { return heart_beat_interval_ms_; }
  int GetVadAsleepTailTimeout() const { return vad_asleep_tail_timeout_ms_; }
  int GetVadAwakeFrontTimeout() const { return vad_awake_front_timeout_ms_; }
  bool IsEventTrackerEnabled() const { return event_tracker_enabled_; }
  Json::Value GetKwsWordList() const { return kws_word_list_; }
  bool IsIndependentKwsMode() const { return independent_kws_mode_; }

 private:
  // Types and names of every key, engine and protocol, before anything is
  // read; logs each mistake and returns the first one's code.
  int CheckKeys(const Json::Value& root) const;
  // A frame length the audio path can read in; logs one that is not.
  bool FrameLenFits(int len) const;
  // The engine key table, read from the top-level object in table order.
  void ParseEngineKeys(const Json::Value& root);
  // Module attributes; the echo-canceller step fails with 13 on a bad mode.
  int ApplyAecAttributes(const Json::Value& root);
  void ApplyVadAttributes(const Json::Value& root);
  void ApplyKwsAttributes(const Json::Value& root);
  void ParseChannelSelect(const Json::Value& root);
  int ParseKwsExtras(const Json::Value& root);
  void ApplyForcedRules();

  std::string workspace_;
  std::string debug_path_;
  bool save_log_ = false;
  bool save_wav_ = false;
  int32_t log_file_size_mb_ = 50;
  int32_t log_file_count_ = 5;
  int32_t audio_save_size_mb_ = 100;
  int32_t log_level_ = kConvLogLevelInfo;
  int32_t init_timeout_s_ = 4;
  int32_t recv_timeout_ms_ = 2000;
  int32_t conv_mode_ = kModeMixDuplex;
  int32_t chain_mode_ = kChainModeWebsocket;
  bool mode_set_by_user_ = false;
  bool enable_aec_module_ = true;
  bool enable_external_aec_module_ = false;
  bool enable_vad_module_ = true;
  bool enable_external_vad_module_ = false;
  bool enable_kws_module_ = false;
  bool enable_external_kws_module_ = false;
  int32_t inbound_frame_len_ = 320;
  int32_t mic_ring_buffer_size_ = 512000;
  int32_t aec_apply_scale_ = 1000;
  int32_t aec_callback_frame_ms_ = 10;
  std::string dialog_id_;
  std::string session_id_;
  std::string local_task_id_;
  mutable std::mutex local_task_id_mutex_;
  int64_t ping_interval_ms_ = 0;
  int64_t heart_beat_interval_ms_ = 50000;
  int32_t channel_select_ = kChannelSelectStereo;
  Json::Value kws_word_list_;
  bool independent_kws_mode_ = false;
  int32_t vad_asleep_tail_timeout_ms_ = 2000;
  int32_t vad_awake_front_timeout_ms_ = 5000;
  bool event_tracker_enabled_ = true;
  const void* owner_;
};

}  // namespace redezur

#endif  // REDEZUR_CONVERSATION_MODEL_CONV_CONFIG_H
