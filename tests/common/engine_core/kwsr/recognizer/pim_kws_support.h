#ifndef REDEZUR_TESTS_COMMON_ENGINE_CORE_KWSR_RECOGNIZER_PIM_KWS_SUPPORT_H
#define REDEZUR_TESTS_COMMON_ENGINE_CORE_KWSR_RECOGNIZER_PIM_KWS_SUPPORT_H

#include <string>
#include <vector>

#include "common/engine_core/kwsr/recognizer/pim_kws_recognizer.h"
#include "testing/kwsr/oracle_input.h"

namespace deradudo {
namespace testing {

// A KwsResult copied out before the array is freed.
struct Reported {
  std::string keyword;
  std::string pinyin;
  std::string tag;
  int32_t type;
  int32_t credibility;
  float confidence;
  float start_time;
  float end_time;
};

// One utterance through the recognizer handle as the service drives it:
// 20-ms blocks of PCM (format 4), Advance and GetResults after each.
inline std::vector<Reported> RunPcm(PimKwsRecognizer* rec, const std::vector<int16_t>& pcm,
                                    size_t block_samples = 320) {
  std::vector<Reported> out;
  KwsResult* results = nullptr;
  int32_t count = 0;
  auto collect = [&] {
    if (rec->GetResults(&results, &count) != 0 || results == nullptr) return;
    for (int32_t i = 0; i < count; ++i) {
      const KwsResult& r = results[i];
      out.push_back({r.keyword ? r.keyword : "", r.pinyin ? r.pinyin : "", r.tag ? r.tag : "",
                     r.type, r.credibility, r.confidence, r.start_time, r.end_time});
    }
    rec->FreeResults(&results, &count);
  };
  rec->BeginUtterance();
  for (size_t at = 0; at < pcm.size(); at += block_samples) {
    const size_t n = std::min(block_samples, pcm.size() - at);
    PimKwsAudioBlock block{pcm.data() + at, static_cast<int32_t>(n * 2), 4};
    rec->PushAudio(block);
    rec->Advance();
    collect();
  }
  rec->EndUtterance();
  collect();
  return out;
}

}  // namespace testing
}  // namespace deradudo

#endif  // REDEZUR_TESTS_COMMON_ENGINE_CORE_KWSR_RECOGNIZER_PIM_KWS_SUPPORT_H
