#ifndef REDEZUR_COMMON_ENGINE_CORE_VAD_NN_VAD_OPTIONS_H
#define REDEZUR_COMMON_ENGINE_CORE_VAD_NN_VAD_OPTIONS_H

#include <cstdint>
#include <string>

#include "common/engine_core/base/options_itf.h"

namespace deradudo {

// The detector's settings; times in milliseconds.
struct NNVadOptions {
  int32_t sample_frequency = 8000;
  int32_t detect_mode = 0;
  int32_t snr_mode = 0;
  int32_t max_end_silence_time = 800;
  int32_t max_start_silence_time = 3000;
  bool voice_start_detect_flag = true;
  bool voice_end_detect_flag = true;
  int32_t window_size = 300;
  int32_t sil_to_speech_time_thres = 200;
  int32_t speech_to_sil_time_thres = 150;
  float speech_to_noise_ratio = 1.0f;
  int32_t do_time_extend = 1;
  int32_t lookback_time_start_point = 120;
  int32_t lookahead_time_end_point = 120;
  int32_t max_single_segment_time = 60000;
  int32_t detection_block_size = 1;
  bool new_api_mode = true;
  int32_t nn_eval_block_size = 1;
  int32_t decoding_block_size = 1;
  float snr_threshold = -1000.0f;
  int32_t noise_frame_number_for_snr = 200;
  float decibel_threshold = -100.0f;
  float speech_noise_thres = 0.0f;
  float start_point_speech_noise_thres = -100000.0f;
  bool vad_model_has_prior = true;
  std::string vad_model_path;
  std::string vad_model_format;
  float fe_prior_prob = 0.0001f;
  bool vad_debug = false;
  int32_t sil_pdf_num = 1;
  int32_t max_end_silence_time_thresh = 14400000;
  int32_t max_end_silence_stage4 = 14400000;
  float total_frame_time_stage1 = 0.6f;
  // Summed in double and then stored, as configurations written against
  // this value expect (0.70000005).
  float total_frame_time_stage2 = static_cast<float>(0.6f + 0.1);
  float max_single_segment_lookahead = 4000.0f;
  bool multi_thresh_mode = false;
  bool on_screen = false;
  float speech_noise_thres_low = -1.0f;
  float speech_noise_thres_high = 1.0f;
  bool output_frame_probs = false;
  std::string sil_pdf_ids;
  float max_penalty_factor = 0.0f;

  // Binds every option as "<prefix>::<name>".
  void Register(OptionsItf* opts, const std::string& prefix);

  // The options that size the engine's buffers: a value above its bound is
  // logged with its name, put back to its default, and 14
  // (kStatusCheckFailed) is returned; otherwise 0.
  int32_t CheckBounds(const std::string& prefix);

  // A window of ten minutes and blocks of 41 s of 10-ms frames, far above
  // the few hundred milliseconds and the few frames detectors use.
  static constexpr int32_t kMaxWindowMs = 600000;
  static constexpr int32_t kMaxBlockFrames = 4096;
};

}  // namespace deradudo

#endif  // REDEZUR_COMMON_ENGINE_CORE_VAD_NN_VAD_OPTIONS_H
