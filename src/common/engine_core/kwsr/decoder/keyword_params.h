#ifndef REDEZUR_COMMON_ENGINE_CORE_KWSR_DECODER_KEYWORD_PARAMS_H
#define REDEZUR_COMMON_ENGINE_CORE_KWSR_DECODER_KEYWORD_PARAMS_H

#include <cstdint>
#include <string>
#include <vector>

namespace deradudo {

// One keyword the spotter can detect: its text, boosts, thresholds,
// durations, type and flags. Defaults are those of an entry that names
// nothing but the keyword.
struct KeywordParams {
  int32_t id = 0;
  float lm_boost = 0.0f;
  float am_boost = 0.0f;
  float threshold1 = 0.0f;
  float threshold1_beam = 0.0f;
  bool enable_dynamic_thresh = false;
  float threshold1_transmit = 1.0f;
  float subseg_threshold = 0.0f;
  float subseg_threshold_beam = 0.0f;
  float amscore_thres = -10.0f;
  float amscore_avg_thres = -10.0f;
  float min_dur = 0.0f;
  float min_dur_beam = 0.0f;
  float max_dur = 10.0f;
  float high_threshold = 0.0f;
  float threshold2 = 0.0f;
  float threshold2_beam = 0.0f;
  float threshold2_transmit = 101.0f;
  float endtime_offset = 0.0f;
  std::vector<float> vec_threshold1_transmit;
  std::vector<float> vec_threshold2_transmit;
  int32_t transmit_level = 0;
  bool is_main = false;
  bool activation = true;
  std::vector<float> each_subseg_threshold;
  std::vector<float> each_subseg_min_dur;
  std::vector<float> each_subseg_max_dur;
  std::string name;
  std::string type = "wakeup";
  std::string cc_name;
  std::string pinyin;
  bool self_define = false;
};

}  // namespace deradudo

#endif  // REDEZUR_COMMON_ENGINE_CORE_KWSR_DECODER_KEYWORD_PARAMS_H
