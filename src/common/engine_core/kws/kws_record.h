#ifndef REDEZUR_COMMON_ENGINE_CORE_KWS_KWS_RECORD_H
#define REDEZUR_COMMON_ENGINE_CORE_KWS_KWS_RECORD_H

#include <cstdint>

namespace voredurera {

// The service's own copy of one recognizer result, with its texts held
// inside so it outlives the recognizer's array.
struct KwsRecord {
  static constexpr int kKeywordBytes = 128;
  static constexpr int kTagBytes = 32;

  float pam_maxam = 0.0f;
  float confidence = 0.0f;
  float threshold1 = 0.0f;
  float cc_threshold = 0.0f;
  float threshold1_transmit = 0.0f;
  float threshold2_transmit = 0.0f;
  int32_t transmit_level = 0;
  float start_time = -1.0f;
  float end_time = -1.0f;
  float tail_speech_begin = -1.0f;
  int32_t type = -1;
  int32_t credibility = -1;
  bool low_threshold_used = false;
  // False when the text was null or did not fit.
  bool has_keyword = false;
  bool has_tag = false;
  char keyword_text[kKeywordBytes] = {};
  char tag_text[kTagBytes] = {};

  const char* keyword() const { return has_keyword ? keyword_text : nullptr; }
  const char* tag() const { return has_tag ? tag_text : nullptr; }
  // Copies the keyword when it fits with its terminating zero, else none.
  void SetKeyword(const char* text);
  void SetTag(const char* text);
  void Clear() { *this = KwsRecord(); }
};

// "Wakeup", "Action", "Prefix", "Kws2Talk", "WakeupOneshot" for codes 0 to
// 4, "unknown" otherwise.
const char* KwsTypeName(int32_t type);

// Seconds to 20-ms frames, truncating.
inline int32_t KwsTimeToFrame(float seconds) { return static_cast<int32_t>(seconds * 50.0f); }

}  // namespace voredurera

#endif  // REDEZUR_COMMON_ENGINE_CORE_KWS_KWS_RECORD_H
