/*
 * Gives decoder tests an acoustic scorer whose results come straight from a table set by the test.
 * Features and sentence statistics are accepted and ignored, so the scores depend on nothing but
 * the frame and pdf indexes.
 */
#ifndef REDEZUR_TESTS_TESTING_BASE_TABLE_SCORER_H
#define REDEZUR_TESTS_TESTING_BASE_TABLE_SCORER_H

#include <cstdint>
#include <utility>
#include <vector>

#include "common/engine_core/base/acoustic_model_scorer.h"

namespace deradudo {
namespace testing {

// An acoustic scorer that reads its scores from a table of frames x pdfs,
// for decoders under test. Frames past the table score kNoScore.
class TableScorer : public AcousticModelScorer {
 public:
  static constexpr float kNoScore = -1e10f;

  // Each row needs at least num_pdfs entries, because GetScore checks pdf against this number and
  // not against the row's own length.
  TableScorer(uint64_t num_pdfs, std::vector<std::vector<float>> frames)
      : num_pdfs_(num_pdfs), frames_(std::move(frames)) {}

  uint64_t NumPdfs() const override { return num_pdfs_; }
  void SetFeatures(int32_t, const xnnFloatRuntimeMatrix&) override {}
  float GetScore(int32_t frame, int32_t pdf) override {
    if (frame < 0 || static_cast<size_t>(frame) >= frames_.size() || pdf < 0 ||
        static_cast<uint64_t>(pdf) >= num_pdfs_) {
      return kNoScore;
    }
    return frames_[frame][pdf];
  }
  // Outside the table this gives null where GetScore gives kNoScore. The pointer leads into
  // frames_, so it must not be used after SetFrames.
  const float* GetFrameScores(int32_t frame) override {
    if (frame < 0 || static_cast<size_t>(frame) >= frames_.size()) return nullptr;
    return frames_[frame].data();
  }
  int32_t LoadSentenceCmvn(const void*, int32_t) override { return 0; }
  int32_t UnloadSentenceCmvn() override { return 0; }
  int32_t Reset() override {
    ++resets_;
    return 0;
  }
  int32_t EndDecoding() override { return 0; }
  void EndUtterance() override {}

  void SetFrames(std::vector<std::vector<float>> frames) { frames_ = std::move(frames); }
  int32_t resets() const { return resets_; }

 private:
  uint64_t num_pdfs_;
  std::vector<std::vector<float>> frames_;
  int32_t resets_ = 0;
};

}  // namespace testing
}  // namespace deradudo

#endif  // REDEZUR_TESTS_TESTING_BASE_TABLE_SCORER_H
