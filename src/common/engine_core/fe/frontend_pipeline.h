#ifndef REDEZUR_COMMON_ENGINE_CORE_FE_FRONTEND_PIPELINE_H
#define REDEZUR_COMMON_ENGINE_CORE_FE_FRONTEND_PIPELINE_H

#include <cstddef>
#include <cstdint>
#include <istream>
#include <memory>
#include <string>
#include <vector>

#include "common/engine_core/base/parse_options.h"
#include "common/engine_core/fe/feature_buffer.h"
#include "common/engine_core/fe/front_end.h"
#include "common/engine_core/fe/frontend_component_interface.h"
#include "common/engine_core/fe/sample_queue.h"

namespace deradudo {

struct FrameEnergyRecord {
  int32_t frame_index;
  double energy_db;  // 10 log10(1e-6 + sum of the window's squared samples)
};

// The feature front end built from an output-type string: 16-bit PCM is
// queued, cut into overlapping windows (batches of at most 8 between
// processing passes) and pushed through the components; finished frames
// wait in the output buffer until read. Runs on its owner's thread only.
class FrontendPipeline : public FrontEnd {
 public:
  FrontendPipeline();
  ~FrontendPipeline() override;
  FrontendPipeline(const FrontendPipeline&) = delete;
  FrontendPipeline& operator=(const FrontendPipeline&) = delete;

  // 0; 4 a named option file that cannot be opened; 8 options that cannot
  // be read; 14 an unknown input type or a second initialisation. Errors
  // raised by a component's Init pass to the caller.
  int32_t InitFromConfig(const std::string& config, const std::string& unused,
                         bool is_file) override;
  int32_t InitFromFile(const std::string& path) override;
  int32_t InitFromPack(const std::string& entry, const std::string& pack_path) override;
  bool Reset() override;
  bool InputFinished() override;
  bool PushAudio(const int16_t* samples, int32_t count, int32_t quantization) override;
  uint64_t ReadFeatures(uint64_t max_frames, xnnFloatRuntimeMatrix& features) override;
  uint64_t SkipFeatures(uint64_t max_frames) override;
  uint64_t PeekFeatures(uint64_t max_frames, xnnFloatRuntimeMatrix& features) override;
  uint64_t NumFramesReady() override;
  int32_t NumSamplePerFrameShift() override;
  int32_t NumSamplePerFrameWindow() override;
  int64_t FrameShiftInMs() override;
  std::string StrInputType() override;
  int32_t NumMelBins() override;
  void LoadKaldiFeatureArk(const std::string& path) override;
  virtual bool IsOutputEmpty();

  int32_t SamplesPerShift() const { return samples_per_shift_; }
  int32_t DecimationFactor() const { return decimation_factor_; }
  int32_t FrameShiftMsUndecimated() const { return frame_shift_ms_; }
  int32_t FrameCounter() const { return frame_counter_; }
  // The detector reads and erases from the front; only Reset empties it.
  std::vector<FrameEnergyRecord>& FrameEnergyLog() { return energy_log_; }
  size_t NumComponents() const { return components_.size(); }
  FrontendComponentInterface* Component(size_t i) { return components_[i].get(); }
  size_t NumQueuedSamples() const { return queue_.Size(); }
  bool Initialised() const { return initialised_; }

 private:
  // How the option text is read; the same source is read twice.
  using OptionReader = int32_t (FrontendPipeline::*)(const std::string&, const std::string&);
  int32_t Initialise(OptionReader reader, const std::string& a, const std::string& b);
  int32_t ReadFromFile(const std::string& path, const std::string&);
  int32_t ReadFromString(const std::string& text, const std::string&);
  int32_t ReadFromPack(const std::string& entry, const std::string& pack_path);

  bool ExtractFrames();
  bool CutFrame();
  void LogEnergy();
  bool ProcessAll();

  ParseOptions options_;
  std::string input_type_ = "FE_8K_16BIT_PCM";
  std::string output_type_ = "FE_MFCC_0_D_A+N+P";
  int32_t frame_length_ms_ = 25;
  int32_t frame_shift_ms_ = 10;
  int32_t samples_per_window_ = 0;
  int32_t samples_per_shift_ = 0;
  int32_t decimation_factor_ = 1;
  bool input_finished_ = false;
  bool initialised_ = false;
  SampleQueue queue_;
  std::vector<std::unique_ptr<FrontendComponentInterface>> components_;
  FeatureBuffer output_buffer_;
  std::vector<int32_t> waveform_indexes_;
  int32_t frame_counter_ = 0;
  std::vector<FrameEnergyRecord> energy_log_;
  std::vector<float> window_buffer_;
  std::vector<float> shift_buffer_;
};

}  // namespace deradudo

#endif  // REDEZUR_COMMON_ENGINE_CORE_FE_FRONTEND_PIPELINE_H
