#ifndef REDEZUR_TESTS_COMMON_ENGINE_CORE_VAD_VAD_TEST_SUPPORT_H
#define REDEZUR_TESTS_COMMON_ENGINE_CORE_VAD_VAD_TEST_SUPPORT_H

#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "common/engine_core/vad/pim_vad.h"
#include "common/engine_core/vad/vad_front_end.h"
#include "testing/base/temp_dir.h"

namespace deradudo {
namespace testing {

// Stands in for the feature pipeline until it is built: frames start every
// `shift` samples and cover `window` samples; a frame's one feature is the
// 1 when the mean of its first `shift` samples is positive, else 0, its
// energy that of the pipeline
// (10 log10(1e-6 + sum of squares over the window)).
class ScriptedFrontEnd : public VadFrontEnd {
 public:
  ScriptedFrontEnd(int32_t rate, int32_t window, int32_t shift)
      : rate_(rate), window_(window), shift_(shift) {}
  int32_t InitFromFile(const std::string&) override { return 0; }
  void Reset() override;
  void InputFinished() override;
  bool PushAudio(const int16_t* samples, int32_t bytes, int32_t quantization) override;
  uint64_t NumFramesReady() const override { return features_.size(); }
  uint64_t ReadFeatures(uint64_t max, std::vector<float>* frames) override;
  uint64_t PeekFeatures(uint64_t max, std::vector<float>* frames) override;
  uint64_t SkipFeatures(uint64_t max) override;
  int32_t FeatureDim() const override { return 1; }
  int32_t SampleRate() const override { return rate_; }
  int32_t FrameShiftInMs() const override { return shift_ * 1000 / rate_; }
  int32_t NumSamplePerFrameShift() const override { return shift_; }
  int32_t NumSamplePerFrameWindow() const override { return window_; }
  bool TakeFrameEnergy(int32_t frame, double* db) override;

 private:
  void Cut();

  int32_t rate_, window_, shift_;
  std::deque<float> queue_;
  std::deque<float> features_;
  std::deque<std::pair<int32_t, double>> energy_;
  int32_t counter_ = 0;
};

std::unique_ptr<VadFrontEnd> MakeScriptedFrontEnd();

// Installs a factory of ScriptedFrontEnd(16000, window, shift) while alive.
class ScriptedFrontEndScope {
 public:
  explicit ScriptedFrontEndScope(int32_t window = 160, int32_t shift = 160);
  ~ScriptedFrontEndScope();
};

// The one-layer float network made by make_vad_models.py: output 0
// (silence) = 4 - 8x, output 1 (speech) = 8x - 4 for the one input x.
std::string SpeechSilenceModelBytes();

// Audio of `frames` 10-ms frames at 16 kHz; frames in the [first, last)
// ranges are speech (constant `level`), the rest digital silence.
std::vector<int16_t> ScriptedAudio(int32_t frames,
                                   const std::vector<std::pair<int32_t, int32_t>>& speech,
                                   int16_t level = 1000);

// One recorded engine event.
struct VadEvent {
  char kind;  // 's' start, 'e' end, 'v' voice frame, 'q' silence frame
  int32_t frame;
  bool is_fake;
  bool operator==(const VadEvent& o) const {
    return kind == o.kind && frame == o.frame && is_fake == o.is_fake;
  }
};

class EventRecorder {
 public:
  // Installs all callbacks, the start and end ones with is_fake.
  void Attach(PimVad* vad);
  std::vector<VadEvent> Of(char kind) const;
  std::vector<VadEvent> events;
};

// A model file and option files in a fresh directory.
class VadFiles {
 public:
  VadFiles();
  const std::string& model() const { return model_; }
  // Writes an option file: 16 kHz plus the given "NNVAD::" lines.
  std::string Config(const std::vector<std::string>& options, const std::string& name = "vad.cfg");
  std::string File(const std::string& name) const { return dir_.File(name); }

 private:
  redezur::testing::TempDir dir_;
  std::string model_;
};

// A detector on the speech/silence network and a scripted front end.
struct ScriptedVad {
  explicit ScriptedVad(const std::vector<std::string>& options = {}, int32_t window = 160);
  ~ScriptedVad();
  // Feeds the audio through SetData in blocks and detects, then the final pass.
  void RunDirect(const std::vector<int16_t>& audio, bool final = true);
  ScriptedFrontEndScope scope;
  VadFiles files;
  PimVad* vad = nullptr;
  EventRecorder rec;
};

}  // namespace testing
}  // namespace deradudo

#endif  // REDEZUR_TESTS_COMMON_ENGINE_CORE_VAD_VAD_TEST_SUPPORT_H
