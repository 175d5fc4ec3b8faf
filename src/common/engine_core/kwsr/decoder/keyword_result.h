#ifndef REDEZUR_COMMON_ENGINE_CORE_KWSR_DECODER_KEYWORD_RESULT_H
#define REDEZUR_COMMON_ENGINE_CORE_KWSR_DECODER_KEYWORD_RESULT_H

#include <cstdint>
#include <list>
#include <ostream>
#include <string>
#include <vector>

namespace deradudo {

// One output-labelled stretch of a keyword path (for example a syllable).
struct KeywordSegment {
  std::string name;
  float start_time = 0.0f;
  float end_time = 0.0f;
  int32_t duration_frames = 0;
  float duration = 0.0f;
  float rel_duration = 0.0f;
  float am = 0.0f;
  float am_maxam = 0.0f;
  float am_sil = 0.0f;
  float am_gbg = 0.0f;
  float sil_gbg = 0.0f;
  float amscore = -10.0f;
  float amscore_avg = -10.0f;
};

// One detected keyword, filled by a decoder, then by the recognizer and the
// confidence classifier. Times are seconds.
struct KeywordResult {
  int32_t keyword_index = -1;
  std::string keyword;
  std::string cc_name;
  std::string lm_tag;
  std::string pinyin;
  bool is_main = false;
  bool low_threshold_used = false;
  std::string type;
  float threshold1 = 0.0f;
  float threshold1_transmit = 0.0f;
  float cc_threshold = 0.0f;
  float threshold2_transmit = 0.0f;
  int32_t transmit_level = 0;
  float cc_confidence = 0.0f;
  float high_threshold = 0.0f;
  float detect_time = 0.0f;
  float start_time = 0.0f;
  float end_time = 0.0f;
  float tail_speech_begin = -1.0f;
  int32_t duration_frames = 0;
  float pduration = 0.0f;
  float pam = 0.0f;
  float pam_maxam = 0.0f;
  float pam_sil = 0.0f;
  float pam_gbg = 0.0f;
  float psil_gbg = 0.0f;
  float amscore = -10.0f;
  float amscore_avg = -10.0f;
  bool selfdefine_no_cc = false;
  int32_t credibility = 0;
  std::vector<KeywordSegment> segments;

  std::ostream& Print(std::ostream& os) const;
  // One line of numbers for score dumps.
  std::ostream& PrintScoreStats(std::ostream& os) const;
};

// One word of an alignment.
struct DecoderResultItem {
  float start_time = 0.0f;
  float end_time = 0.0f;
  int32_t reserved = 0;
  std::string word;
};

// The caller's results; decoders only append.
using KeywordResultList = std::list<KeywordResult*>;

// Frees the result (when there is one) and nulls the pointer.
void DeleteKeywordResult(KeywordResult** result);

// Largest, smallest, mean and population deviation of the segments'
// am_maxam; without segments the extreme finite floats, 0 and a NaN.
struct SegmentMaxamStats {
  float max;
  float min;
  float mean;
  float stddev;
};
SegmentMaxamStats ComputeSegmentMaxamStats(const std::vector<KeywordSegment>& segments);

}  // namespace deradudo

#endif  // REDEZUR_COMMON_ENGINE_CORE_KWSR_DECODER_KEYWORD_RESULT_H
