/*
 * Feeds a detector with synthetic audio and records what it reports, so that tests can predict
 * events frame by frame. A scripted front end turns samples into one feature and one energy per
 * frame, and a process-wide factory hands it to detectors while a scope object lives. ScriptedVad
 * ties the pieces together: it installs the factory, writes the option and model files, creates
 * the detector, attaches the recorder and resets, in that order.
 */
#include "common/engine_core/vad/vad_test_support.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace deradudo {
namespace testing {
// Leftover samples go too, and frame numbers restart at 0, which TakeFrameEnergy relies on.
void ScriptedFrontEnd::Reset() {
  queue_.clear();
  features_.clear();
  energy_.clear();
  counter_ = 0;
}

// Samples short of a full window stay queued and do not become a frame.
void ScriptedFrontEnd::InputFinished() {}

bool ScriptedFrontEnd::PushAudio(const int16_t* samples, int32_t bytes, int32_t) {
  for (int32_t i = 0; i < bytes / 2; ++i) queue_.push_back(static_cast<float>(samples[i]));
  Cut();
  return true;
}

// Cuts a frame while a full window is queued but drops only one shift, so windows may overlap.
// With window 400 and shift 160, 720 samples give three frames and leave 240. The shift must not
// exceed the window.
void ScriptedFrontEnd::Cut() {
  while (static_cast<int32_t>(queue_.size()) >= window_) {
    double mean = 0.0;
    for (int32_t i = 0; i < shift_; ++i) mean += queue_[static_cast<size_t>(i)];
    // The sum is not divided, since only its sign matters.
    features_.push_back(mean > 0.0 ? 1.0f : 0.0f);
    double sum = 0.0;
    for (int32_t i = 0; i < window_; ++i) {
      const double v = queue_[static_cast<size_t>(i)];
      sum += v * v;
    }
    // The 1e-6 keeps the logarithm finite: digital silence gives -60 dB, and 160 samples of 1000
    // give about 82 dB.
    energy_.emplace_back(counter_++, 10.0 * std::log10(1e-6 + sum));
    queue_.erase(queue_.begin(), queue_.begin() + shift_);
  }
}

uint64_t ScriptedFrontEnd::PeekFeatures(uint64_t max, std::vector<float>* frames) {
  const uint64_t n = std::min<uint64_t>(max, features_.size());
  frames->assign(features_.begin(), features_.begin() + static_cast<std::ptrdiff_t>(n));
  return n;
}

uint64_t ScriptedFrontEnd::ReadFeatures(uint64_t max, std::vector<float>* frames) {
  return SkipFeatures(PeekFeatures(max, frames));
}

uint64_t ScriptedFrontEnd::SkipFeatures(uint64_t max) {
  const uint64_t n = std::min<uint64_t>(max, features_.size());
  features_.erase(features_.begin(), features_.begin() + static_cast<std::ptrdiff_t>(n));
  return n;
}

// Older entries are dropped for good, so frames must be asked for in rising order. The matching
// entry stays queued, and asking for it again gives the same value.
bool ScriptedFrontEnd::TakeFrameEnergy(int32_t frame, double* db) {
  while (!energy_.empty() && energy_.front().first < frame) energy_.pop_front();
  if (energy_.empty() || energy_.front().first != frame) return false;
  *db = energy_.front().second;
  return true;
}

std::unique_ptr<VadFrontEnd> MakeScriptedFrontEnd() {
  return std::unique_ptr<VadFrontEnd>(new ScriptedFrontEnd(16000, 160, 160));
}

ScriptedFrontEndScope::ScriptedFrontEndScope(int32_t window, int32_t shift) {
  SetVadFrontEndFactory([window, shift] {
    return std::unique_ptr<VadFrontEnd>(new ScriptedFrontEnd(16000, window, shift));
  });
}

// Clears the factory; one installed before this scope is not put back.
ScriptedFrontEndScope::~ScriptedFrontEndScope() { SetVadFrontEndFactory(nullptr); }

std::string SpeechSilenceModelBytes() {
  return redezur::testing::ReadFile(std::string(REDEZUR_SOURCE_DIR) +
                                    "/tests/data/common/engine_core/vad/speech_silence.bin");
}

std::vector<int16_t> ScriptedAudio(int32_t frames,
                                   const std::vector<std::pair<int32_t, int32_t>>& speech,
                                   int16_t level) {
  std::vector<int16_t> audio(static_cast<size_t>(frames) * 160, 0);
  for (const auto& r : speech) {
    // A range running past the audio is cut at its last frame.
    for (int32_t f = r.first; f < r.second && f < frames; ++f) {
      std::fill(audio.begin() + f * 160, audio.begin() + (f + 1) * 160, level);
    }
  }
  return audio;
}

// The recorder's own address is the callback context, so it must not move while the detector can
// still report.
void EventRecorder::Attach(PimVad* vad) {
  vad->SetVoiceStartCallback(
      [](void* u, int32_t f, bool fake) {
        static_cast<EventRecorder*>(u)->events.push_back({'s', f, fake});
      },
      this);
  vad->SetVoiceEndCallback(
      [](void* u, int32_t f, bool fake) {
        static_cast<EventRecorder*>(u)->events.push_back({'e', f, fake});
      },
      this);
  vad->SetVoiceDetectedCallback(
      [](void* u, int32_t f) {
        static_cast<EventRecorder*>(u)->events.push_back({'v', f, false});
      },
      this);
  vad->SetSilenceFrameCallback(
      [](void* u, int32_t f) {
        static_cast<EventRecorder*>(u)->events.push_back({'q', f, false});
      },
      this);
}

std::vector<VadEvent> EventRecorder::Of(char kind) const {
  std::vector<VadEvent> out;
  for (const VadEvent& e : events) {
    if (e.kind == kind) out.push_back(e);
  }
  return out;
}

VadFiles::VadFiles() : model_(dir_.File("vad.bin")) {
  redezur::testing::WriteFile(model_, SpeechSilenceModelBytes());
}

std::string VadFiles::Config(const std::vector<std::string>& options, const std::string& name) {
  std::string text = "--NNVAD::sample-frequency=16000\n";
  for (const std::string& o : options) text += "--NNVAD::" + o + "\n";
  const std::string path = dir_.File(name);
  redezur::testing::WriteFile(path, text);
  return path;
}

ScriptedVad::ScriptedVad(const std::vector<std::string>& options, int32_t window)
    : scope(window, 160) {
  // The factory is already in place here because scope is declared, and so built, before the other
  // members. On failure vad stays null, which the tests check first.
  vad = PimVad::Create(files.Config(options).c_str(), files.model().c_str());
  if (vad != nullptr) {
    rec.Attach(vad);
    vad->Reset();
  }
}

ScriptedVad::~ScriptedVad() { PimVad::Destroy(vad); }

void ScriptedVad::RunDirect(const std::vector<int16_t>& audio, bool final) {
  // 320 samples are two 10 ms frames, so detection runs in small steps as on a live stream.
  const size_t block = 320;
  for (size_t i = 0; i < audio.size(); i += block) {
    const size_t n = std::min(block, audio.size() - i);
    vad->SetData(audio.data() + i, static_cast<int32_t>(n * 2));
    vad->Detect(false);
  }
  if (final) vad->Detect(true);
}

}  // namespace testing
}  // namespace deradudo
