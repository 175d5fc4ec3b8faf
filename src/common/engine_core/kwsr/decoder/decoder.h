#ifndef REDEZUR_COMMON_ENGINE_CORE_KWSR_DECODER_DECODER_H
#define REDEZUR_COMMON_ENGINE_CORE_KWSR_DECODER_DECODER_H

#include <cstdint>
#include <string>
#include <vector>

#include "common/engine_core/kwsr/decoder/keyword_result.h"

namespace deradudo {

class xnnFloatRuntimeMatrix;

// A keyword decoder over the scores of an acoustic scorer. Per utterance:
// BeginUtterance, Decode per batch, then FinalizeDecoding, DetectKeyword
// (final), EndUtterance. Results are appended to the caller's list.
class Decoder {
 public:
  virtual ~Decoder() = default;
  virtual void BeginUtterance() = 0;
  // Scores come from the scorer by frame index; features are not read.
  virtual void Decode(const xnnFloatRuntimeMatrix* features, int32_t frames,
                      KeywordResultList* results) = 0;
  virtual void DetectKeyword(KeywordResultList* results, bool final) = 0;
  // Index of the last decoded frame; -1 before the first.
  virtual int32_t NumFramesDecoded() const = 0;
  virtual int32_t EndUtterance() = 0;
  virtual float GetKeywordEndtimeOffset(int32_t keyword_index) const = 0;
  virtual float GetFrameShift() const = 0;
  virtual std::string GetAsrResult() = 0;
  virtual std::vector<DecoderResultItem> GetAlignResult() = 0;
  virtual void FinalizeDecoding() = 0;
  virtual void SetFrameShift(float seconds) = 0;
  virtual int32_t GetStatus() const = 0;
  virtual void ResetScoreTracking() = 0;
};

}  // namespace deradudo

#endif  // REDEZUR_COMMON_ENGINE_CORE_KWSR_DECODER_DECODER_H
