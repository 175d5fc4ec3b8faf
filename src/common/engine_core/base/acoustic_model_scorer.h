#ifndef REDEZUR_COMMON_ENGINE_CORE_BASE_ACOUSTIC_MODEL_SCORER_H
#define REDEZUR_COMMON_ENGINE_CORE_BASE_ACOUSTIC_MODEL_SCORER_H

#include <cstdint>

namespace deradudo {

class xnnFloatRuntimeMatrix;

// What the keyword recognizer and its decoders ask of an acoustic model:
// feature blocks in, per-frame scores out.
class AcousticModelScorer {
 public:
  virtual ~AcousticModelScorer() = default;

  virtual uint64_t NumPdfs() const = 0;
  // Column j of features is frame start_frame + j.
  virtual void SetFeatures(int32_t start_frame, const xnnFloatRuntimeMatrix& features) = 0;
  virtual float GetScore(int32_t frame, int32_t pdf) = 0;
  // NumPdfs scores of the frame, valid until the next block is computed;
  // null when there are none.
  virtual const float* GetFrameScores(int32_t frame) = 0;
  // 1 when the sentence normalisation was installed, 0 otherwise.
  virtual int32_t LoadSentenceCmvn(const void* blob, int32_t length) = 0;
  virtual int32_t UnloadSentenceCmvn() = 0;
  virtual int32_t Reset() = 0;
  virtual int32_t EndDecoding() = 0;
  virtual void EndUtterance() = 0;
};

}  // namespace deradudo

#endif  // REDEZUR_COMMON_ENGINE_CORE_BASE_ACOUSTIC_MODEL_SCORER_H
