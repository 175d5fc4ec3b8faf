#ifndef REDEZUR_COMMON_ENGINE_CORE_KWSR_RECOGNIZER_PASS_BY_FROND_END_H
#define REDEZUR_COMMON_ENGINE_CORE_KWSR_RECOGNIZER_PASS_BY_FROND_END_H

#include <cstdint>
#include <istream>
#include <string>
#include <vector>

#include "common/engine_core/fe/front_end.h"

namespace deradudo {

// The front end of a recognizer fed with ready feature frames (32-bit
// floats, quantisation code 3 or 9999) instead of audio. In second-stage
// mode every push holds whole frames; otherwise the first push starts with
// a whole frame and each later block of three mel rows makes one more
// frame out of the previous one (30-ms shift over 10-ms rows).
class PassByFrondEnd : public FrontEnd {
 public:
  static constexpr int32_t kRowsPerShift = 3;
  static constexpr int32_t kFrameShiftMs = 30;

  explicit PassByFrondEnd(const std::string& name);
  ~PassByFrondEnd() override;

  // Options "<name>.featureDim", ".sampleRate", ".melBins", ".state_two".
  // 0; 8 options that cannot be read; 14 no feature dimension.
  int32_t InitFromConfig(const std::string& config, const std::string& unused,
                         bool is_file) override;
  int32_t InitFromFile(const std::string& path) override;
  int32_t InitFromPack(const std::string& entry, const std::string& pack_path) override;
  bool Reset() override;
  bool InputFinished() override;
  // data holds floats; count is in bytes.
  bool PushAudio(const int16_t* data, int32_t count, int32_t quantization) override;
  uint64_t ReadFeatures(uint64_t max_frames, xnnFloatRuntimeMatrix& features) override;
  uint64_t SkipFeatures(uint64_t max_frames) override;
  uint64_t PeekFeatures(uint64_t max_frames, xnnFloatRuntimeMatrix& features) override;
  uint64_t NumFramesReady() override;
  int32_t NumSamplePerFrameShift() override;
  int32_t NumSamplePerFrameWindow() override;
  int64_t FrameShiftInMs() override { return kFrameShiftMs; }
  std::string StrInputType() override;
  int32_t NumMelBins() override { return mel_bins_; }
  void LoadKaldiFeatureArk(const std::string& path) override;

  bool state_two() const { return state_two_; }
  uint64_t store_capacity() const { return store_capacity_; }

 private:
  int32_t ReadOptions(std::istream* is, bool all_keys);
  int32_t CheckDim(bool as_warning);
  // Turns a stacking-mode push into whole frames in assembled_; false when
  // the push does not fit the layout and is ignored.
  bool Stack(const float* data, int32_t bytes);
  void Store(const float* frames, int32_t bytes);
  uint64_t CopyReady(uint64_t max_frames, xnnFloatRuntimeMatrix& features);

  uint64_t frames_written_ = 0;
  uint64_t frames_read_ = 0;
  std::vector<std::vector<float>> store_;
  uint64_t store_capacity_ = 100;
  std::vector<float> previous_frame_;
  std::vector<float> assembled_;
  int32_t mel_bins_ = 0;
  bool state_two_ = false;
  int32_t dim_option_ = 0;
};

}  // namespace deradudo

#endif  // REDEZUR_COMMON_ENGINE_CORE_KWSR_RECOGNIZER_PASS_BY_FROND_END_H
