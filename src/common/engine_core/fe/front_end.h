#ifndef REDEZUR_COMMON_ENGINE_CORE_FE_FRONT_END_H
#define REDEZUR_COMMON_ENGINE_CORE_FE_FRONT_END_H

#include <cstddef>
#include <cstdint>
#include <string>

#include "common/engine_core/am/xnn_net/float_runtime_matrix.h"

namespace deradudo {

// What the detector and the keyword recognizer drive: audio (or ready
// feature frames) in, feature frames out as matrix columns, one per frame.
// Status results are EngineStatusCode values.
class FrontEnd {
 public:
  static constexpr uint32_t kDimUnset = 0xFFFFFFFFu;

  virtual ~FrontEnd() = default;

  // config is option text, or a file path when is_file is set; the second
  // argument is read by no implementation.
  virtual int32_t InitFromConfig(const std::string& config, const std::string& unused,
                                 bool is_file) = 0;
  virtual int32_t InitFromFile(const std::string& path) = 0;
  virtual int32_t InitFromPack(const std::string& entry, const std::string& pack_path) = 0;
  virtual bool Reset() = 0;
  virtual bool InputFinished() = 0;
  // count is in bytes; quantization tells what the buffer holds.
  virtual bool PushAudio(const int16_t* samples, int32_t count, int32_t quantization) = 0;
  virtual uint64_t ReadFeatures(uint64_t max_frames, xnnFloatRuntimeMatrix& features) = 0;
  virtual uint64_t SkipFeatures(uint64_t max_frames) = 0;
  virtual uint64_t PeekFeatures(uint64_t max_frames, xnnFloatRuntimeMatrix& features) = 0;
  virtual uint64_t NumFramesReady() = 0;
  virtual int32_t NumSamplePerFrameShift() = 0;
  virtual int32_t NumSamplePerFrameWindow() = 0;
  virtual int64_t FrameShiftInMs() = 0;
  virtual std::string StrInputType() = 0;
  virtual int32_t NumMelBins() = 0;
  virtual void LoadKaldiFeatureArk(const std::string& path) = 0;

  uint32_t FeatureDim() const { return feature_dim_; }
  int32_t SampleRate() const { return sample_rate_; }

 protected:
  uint32_t feature_dim_ = kDimUnset;
  int32_t sample_rate_ = -1;  // 0 for raw-feature input
  std::string name_;
};

}  // namespace deradudo

#endif  // REDEZUR_COMMON_ENGINE_CORE_FE_FRONT_END_H
