#ifndef REDEZUR_TESTS_TESTING_ENGINE_KWS_DOUBLES_H
#define REDEZUR_TESTS_TESTING_ENGINE_KWS_DOUBLES_H

// A scripted keyword spotter and a scripted detector: the spotting service
// is not built yet and the detector's feature pipeline is a stand-in, so
// the wake-word tests raise the notices themselves, through the listeners
// the audio engine registered, and read what the engine asked of both.

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "engine/audio/kws.h"
#include "engine/audio/vad.h"

namespace redezur {
namespace testing {

// What the engine called on a double, in order ("Start", "Stop",
// "SetParam:key=value", ...).
class CallLog {
 public:
  void Add(const std::string& call);
  std::vector<std::string> Calls();
  int Count(const std::string& call);
  void Clear();

 private:
  std::mutex mutex_;
  std::vector<std::string> calls_;
};

class ScriptedSpotter : public voredurera::Kws {
 public:
  int Release() override { return 0; }
  void SetListener(voredurera::KwsListener* listener) override { listener_ = listener; }
  int SetParam(const char* key, const char* value, int) override;
  int Start(const char*) override;
  int Stop() override;
  int FinishDetection() override;
  int UpdateData(const uint8_t* pcm, int32_t bytes) override;
  bool NeedRestart() override { return !running_; }
  int SetKeywords(const char* json) override;
  const char* GetKeywords() override { return keywords_.c_str(); }
  int LoadGrammar(const char*, int) override { return 0; }
  int UnloadGrammar(int) override { return 0; }

  // The notices, as the spotter's callback thread would raise them.
  void Spot(const std::string& keyword, const std::string& tag, int32_t type, int32_t credibility,
            float confidence);
  void Trust(const std::string& keyword, const std::string& tag, int32_t type, int32_t credibility,
             float confidence);
  void End();
  void ProactiveStop();

  bool running() const { return running_; }
  uint64_t fed_bytes() const { return fed_bytes_; }
  CallLog log;

 private:
  voredurera::KwsKeywordInfo Info(const std::string& keyword, const std::string& tag, int32_t type,
                                  int32_t credibility, float confidence);
  voredurera::KwsListener* listener_ = nullptr;
  std::atomic<bool> running_{false};
  std::atomic<uint64_t> fed_bytes_{0};
  std::string keywords_;
};

class ScriptedDetector : public Vad {
 public:
  int SetListener(VadListener* listener) override {
    listener_ = listener;
    return 110;
  }
  int SetParam(const char* key, const char* value, int) override;
  int Start(const char*) override;
  int Stop() override;
  void SetStopping(bool) override {}
  int FinishDetection() override { return 110; }
  int UpdateData(const int16_t*, int32_t count) override;
  // Logged as "UpdateDataWithResult" and "FinishDetectionWithResult"; each
  // replaces the result handed in with one of result_segments segments;
  // ReleaseResult logs "ReleaseResult" and frees it. live_results counts
  // those not freed.
  int UpdateDataWithResult(const int16_t* samples, uint32_t count,
                           deradudo::PimVadResult** result) override;
  int FinishDetectionWithResult(deradudo::PimVadResult** result) override;
  void ReleaseResult(deradudo::PimVadResult** result) override;
  std::atomic<int32_t> result_segments{0};
  std::atomic<int> live_results{0};
  // A detector that has ended its utterance asks for a restart.
  bool NeedRestart() override { return need_restart; }

  // The notices, as the detector raises them inside its feeding call;
  // frames are 10 ms.
  void VoiceStart(int32_t start_frame, int32_t total_frames, bool is_fake = false);
  void VoiceEnd(int32_t end_frame);
  void Timeout(int32_t frame, int32_t total_frames);

  uint64_t fed_samples() const { return fed_samples_; }
  std::atomic<bool> need_restart{true};
  CallLog log;

 private:
  void ReplaceResult(deradudo::PimVadResult** result);
  VadListener* listener_ = nullptr;
  std::atomic<uint64_t> fed_samples_{0};
};

// Installs makers of the two doubles while alive; the last made are
// reachable through spotter() and detector().
class ScriptedEnginesScope {
 public:
  ScriptedEnginesScope();
  ~ScriptedEnginesScope();
  static ScriptedSpotter* spotter();
  static ScriptedDetector* detector();
};

}  // namespace testing
}  // namespace redezur

#endif  // REDEZUR_TESTS_TESTING_ENGINE_KWS_DOUBLES_H
