#ifndef REDEZUR_ENGINE_AUDIO_VAD_IMPL_CFG_H
#define REDEZUR_ENGINE_AUDIO_VAD_IMPL_CFG_H

#include <cstdint>
#include <string>

namespace redezur {

// The detector's JSON settings ("vad" member, keys "vad_param_..."): one
// field per key, in key order.
struct VadImplCfg {
  int32_t start = 0;
  bool is_input_debug_enable = false;
  bool is_output_debug_enable = false;
  std::string debug_path;
  std::string work_stage = "asleep";
  float asleep_speech_noise_thres = 0.8f;
  float awake_speech_noise_thres = 0.0f;
  float asleep_start_point_speech_noise_thres = -0.6f;
  float awake_start_point_speech_noise_thres = 0.0f;
  int32_t asleep_max_speech_segment_time = 300000;
  int32_t awake_max_speech_segment_time = 60000;
  int32_t asleep_front_lookback_time = 200;
  int32_t asleep_tail_lookahead_time = 500;
  int32_t awake_front_lookback_time = 200;
  int32_t awake_tail_lookahead_time = 500;
  int32_t asleep_block_size = 2;
  int32_t awake_block_size = 2;
  int32_t front_timeout_interval = 14400000;
  int32_t tail_timeout_interval = 14400000;
  bool is_detect_start = true;
  bool is_detect_end = false;
  bool is_dictation_mode = false;
  std::string bp_info = "{}";

  // Sets one of the settable keys from text; false for a null argument or
  // an unknown key (logged).
  bool Set(const char* key, const char* value);
  // Reads the "vad" member of a JSON file; a missing file keeps the defaults.
  void Load(const std::string& path);
};

}  // namespace redezur

#endif  // REDEZUR_ENGINE_AUDIO_VAD_IMPL_CFG_H
