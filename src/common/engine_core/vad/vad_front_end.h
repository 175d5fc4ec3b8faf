#ifndef REDEZUR_COMMON_ENGINE_CORE_VAD_VAD_FRONT_END_H
#define REDEZUR_COMMON_ENGINE_CORE_VAD_VAD_FRONT_END_H

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace deradudo {

// What the detector needs of its feature pipeline. Frames are read frame
// after frame into one contiguous float array (FeatureDim values each), the
// layout the compact network takes as input.
class VadFrontEnd {
 public:
  virtual ~VadFrontEnd() = default;
  // Options of the pipeline and its components from the detector's file.
  virtual int32_t InitFromFile(const std::string& path) = 0;
  virtual void Reset() = 0;
  virtual void InputFinished() = 0;
  virtual bool PushAudio(const int16_t* samples, int32_t bytes, int32_t quantization) = 0;
  virtual uint64_t NumFramesReady() const = 0;
  // Copies up to max oldest frames into *frames (resized) and removes them.
  virtual uint64_t ReadFeatures(uint64_t max, std::vector<float>* frames) = 0;
  // The same without removing.
  virtual uint64_t PeekFeatures(uint64_t max, std::vector<float>* frames) = 0;
  virtual uint64_t SkipFeatures(uint64_t max) = 0;
  virtual int32_t FeatureDim() const = 0;
  virtual int32_t SampleRate() const = 0;
  virtual int32_t FrameShiftInMs() const = 0;
  virtual int32_t NumSamplePerFrameShift() const = 0;
  virtual int32_t NumSamplePerFrameWindow() const = 0;
  // Energy in dB of output frame `frame` when the pipeline logged it; records
  // before it may be dropped.
  virtual bool TakeFrameEnergy(int32_t frame, double* db) = 0;
};

using VadFrontEndFactory = std::function<std::unique_ptr<VadFrontEnd>()>;

// The factory PimVad::Create builds every engine's front end with; without
// one it is the feature pipeline.
void SetVadFrontEndFactory(VadFrontEndFactory factory);
std::unique_ptr<VadFrontEnd> MakeVadFrontEnd();

}  // namespace deradudo

#endif  // REDEZUR_COMMON_ENGINE_CORE_VAD_VAD_FRONT_END_H
