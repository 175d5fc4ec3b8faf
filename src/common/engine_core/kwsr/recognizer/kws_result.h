#ifndef REDEZUR_COMMON_ENGINE_CORE_KWSR_RECOGNIZER_KWS_RESULT_H
#define REDEZUR_COMMON_ENGINE_CORE_KWSR_RECOGNIZER_KWS_RESULT_H

#include <cstdint>

namespace deradudo {

// Keyword type codes of KwsResult::type.
enum KwsKeywordType : int32_t {
  kKwsTypeUnknown = -1,
  kKwsTypeWakeup = 0,  // "wakeup" and "main"
  kKwsTypeAction = 1,
  kKwsTypePrefix = 2,
  kKwsTypeDynamic = 3,
  kKwsTypeWakeupOneshot = 4,
};

// KwsResult::credibility.
enum KwsCredibility : int32_t {
  kKwsCredibilityNone = -1,
  kKwsCredibilityTrusted = 0,
  kKwsCredibilitySpotted = 1,
  kKwsCredibilitySuspected = 2,
};

// One keyword result as the multi-keyword recognizer hands it out: flat,
// with texts the array's owner frees through PimKwsRecognizer::FreeResults.
// Times are seconds from the start of the utterance.
struct KwsResult {
  float pam_maxam = -1.0f;
  float confidence = 0.0f;
  float threshold1 = 0.0f;
  float cc_threshold = 0.0f;
  float threshold1_transmit = 1.0f;
  float threshold2_transmit = 101.0f;
  int32_t transmit_level = 0;
  float start_time = 0.0f;
  float end_time = 0.0f;
  float tail_speech_begin = 0.0f;
  char* keyword = nullptr;  // without blanks
  char* pinyin = nullptr;
  int32_t type = kKwsTypeUnknown;
  int32_t credibility = kKwsCredibilityNone;
  char* tag = nullptr;  // "main_keyword" or "other_keyword"
  bool low_threshold_used = false;
};

// Type code of a keyword type name; kKwsTypeUnknown for names outside the list.
int32_t KwsKeywordTypeCode(const char* type_name);

}  // namespace deradudo

#endif  // REDEZUR_COMMON_ENGINE_CORE_KWSR_RECOGNIZER_KWS_RESULT_H
