/*
 * Adapts the feature pipeline to the front-end interface the detector works with. Most calls are
 * forwarded unchanged, while feature reads pass through a matrix member that is then flattened
 * into the caller's array.
 */
#ifndef REDEZUR_COMMON_ENGINE_CORE_VAD_VAD_PIPELINE_FRONT_END_H
#define REDEZUR_COMMON_ENGINE_CORE_VAD_VAD_PIPELINE_FRONT_END_H

#include <cstdint>
#include <string>
#include <vector>

#include "common/engine_core/am/xnn_net/float_runtime_matrix.h"
#include "common/engine_core/fe/frontend_pipeline.h"
#include "common/engine_core/vad/vad_front_end.h"

namespace deradudo {

// The detector's own feature pipeline behind the detector's front-end view.
class VadPipelineFrontEnd : public VadFrontEnd {
 public:
  int32_t InitFromFile(const std::string& path) override { return pipeline_.InitFromFile(path); }
  void Reset() override { pipeline_.Reset(); }
  void InputFinished() override { pipeline_.InputFinished(); }
  bool PushAudio(const int16_t* samples, int32_t bytes, int32_t quantization) override {
    return pipeline_.PushAudio(samples, bytes, quantization);
  }
  // The const getters reach the pipeline through a mutable member, so const here is no promise
  // that two threads may call them at once.
  uint64_t NumFramesReady() const override { return pipeline_.NumFramesReady(); }
  uint64_t ReadFeatures(uint64_t max, std::vector<float>* frames) override;
  uint64_t PeekFeatures(uint64_t max, std::vector<float>* frames) override;
  uint64_t SkipFeatures(uint64_t max) override { return pipeline_.SkipFeatures(max); }
  // The cast narrows the pipeline's own type to the interface's 32-bit one.
  int32_t FeatureDim() const override { return static_cast<int32_t>(pipeline_.FeatureDim()); }
  int32_t SampleRate() const override { return pipeline_.SampleRate(); }
  int32_t FrameShiftInMs() const override {
    return static_cast<int32_t>(pipeline_.FrameShiftInMs());
  }
  int32_t NumSamplePerFrameShift() const override { return pipeline_.NumSamplePerFrameShift(); }
  int32_t NumSamplePerFrameWindow() const override { return pipeline_.NumSamplePerFrameWindow(); }
  bool TakeFrameEnergy(int32_t frame, double* db) override;

 private:
  // Works on the first n columns of block_, so it must follow the pipeline call that filled them.
  uint64_t Flatten(uint64_t n, std::vector<float>* frames) const;

  // The pipeline's getters are not const; the view's are.
  mutable FrontendPipeline pipeline_;
  // Scratch shared by ReadFeatures and PeekFeatures and overwritten by either; a member, so that
  // it lasts from call to call. Callers get copies and never a view into it.
  xnnFloatRuntimeMatrix block_;
};

}  // namespace deradudo

#endif  // REDEZUR_COMMON_ENGINE_CORE_VAD_VAD_PIPELINE_FRONT_END_H
