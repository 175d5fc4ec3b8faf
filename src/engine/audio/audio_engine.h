#ifndef REDEZUR_ENGINE_AUDIO_AUDIO_ENGINE_H
#define REDEZUR_ENGINE_AUDIO_AUDIO_ENGINE_H

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "engine/audio/aec_itf.h"
#include "engine/audio/aec_output_hold.h"
#include "engine/audio/audio_work_type.h"
#include "engine/audio/kws.h"
#include "engine/audio/kws_listener_impl.h"
#include "engine/audio/vad.h"
#include "engine/audio/vad_listener_impl.h"
#include "runtime/looper/easy_handler.h"

namespace deradudo {
class StreamResampler;
}  // namespace deradudo

namespace redezur {

class ConvEngine;
class ConvProcessPolicy;

// Drives the local echo canceller, detector and spotter of one conversation
// and routes the canceller's outputs as the policy's gate allows. Receives
// no messages: every operation is a direct call under the engine's locks,
// always the engine mutex before one component mutex.
class AudioEngine : public EasyHandler {
 public:
  explicit AudioEngine(ConvEngine* owner);
  ~AudioEngine() override;

  void HandleMessage(EasyMessage&) override {}

  int Initialize();
  int Uninitialize();
  int Reinitialize();

  int StartEngines();
  int StopEngines();
  int StopEnginesForDestroy();
  int UpdateAudioData(const uint8_t* mic, int32_t mic_length, uint64_t mic_ts, const uint8_t* ref,
                      int32_t ref_length, uint64_t ref_ts, AudioWorkType work_type);
  int RestartVad(bool force, bool full_detection);
  int StopVad();
  int StartKws();
  int StopKws();
  int RestartKws(bool force);
  int ResetAec(bool force);
  // The pause also closes the gate in front of the routes; the resume
  // passes what it held on, before the canceller runs again.
  int PauseAec();
  int ResumeAec();
  int AlignApplyScale();
  void UpdateAecIds(const std::string& ids);
  int AecPlayerStarted();
  int AecPlayerEnded();
  std::string GetKeywordsList();
  // Names for the status report; false when there is no spotter or no
  // detector.
  bool GetKwsStateName(std::string* name);
  bool GetVadStateNames(std::string* state, std::string* voice_status);
  int SetKeywordsList(const std::string& json);

  int PushDataToOrv(const uint8_t* data, int length);
  int PushDataToVad(const uint8_t* data, int length);
  int PushDataToKws(const uint8_t* data, int length);

  static void AecToAsrCallback(const uint8_t* data, int length, void* user);
  static void AecToVadCallback(const uint8_t* data, int length, void* user);
  static void AecToVadAndAsrCallback(const uint8_t* data, int length, void* user);
  // Frames the gate holds now.
  size_t HeldAecFrames() { return aec_hold_.HeldFrames(); }
  uint64_t DroppedAecFrames() { return aec_hold_.DroppedFrames(); }

  ConvEngine* owner() const { return owner_; }
  const void* handle() const { return handle_; }

  // The spotter has heard its keyword out (see voredurera::Kws).
  bool KwsKeywordHeardOut();
  // Routes what the spotter left in the "kws" ring after its keyword by the
  // gates as they stand, emptying the ring; the policy calls it while it
  // holds the canceller's outputs, so this audio goes before theirs.
  void RouteKeywordRest();
  // On the audio thread: what the "kws" ring holds goes to the spotter
  // while the asleep route is open, as the next frame would take it.
  void FeedKwsHeld();

 private:
  int CreateVadEngine();
  int DestroyVadEngine();
  int StartVadEngine(bool full_detection);
  int StopVadEngine();
  int UpdateVadData(const uint8_t* data, int length);
  bool VadNeedsRestart();
  int CreateAecEngine(bool enable_aec, int mic_rate, int ref_rate);
  int DestroyAecEngine();
  int ResetAecLocked(bool flag);
  int CreateKwsEngine();
  int DestroyKwsEngine();
  int StartKwsEngine();
  int StopKwsEngine();
  int UpdateKwsData(const uint8_t* data, int length);
  bool KwsNeedsRestart();
  // Whether a spotter exists and is recognising; no log line.
  bool KwsRunning();
  int SetVadParam(const char* key, const std::string& value, int capacity);
  // One detector time-out setting with its outcome line (the wake-word
  // mode names the speech states).
  void SetVadTimeout(const char* key, const std::string& ms, bool kws_mode,
                     ConvProcessPolicy* policy);
  // "<%Y%m%d_%H%M%S>_<id>" of a detection run; the id reduced to a safe name.
  std::string DetectionRunName() const;
  void ReleaseVadResultWithSegments();
  void StopEnginesLocked(bool for_destroy, int* result);
  // Through the gate: passed on now, or held while paused (logged).
  void PassAecOutput(AecOutputHold::Route route, const uint8_t* data, int length,
                     ConvEngine* engine);
  static void RouteAecOutput(AecOutputHold::Route route, const uint8_t* data, int length,
                             void* user);
  // The routes behind the gate.
  static void RouteToAsr(ConvEngine* engine, const uint8_t* data, int length);
  static void RouteToVad(ConvEngine* engine, const uint8_t* data, int length);

  std::mutex engine_mutex_;
  std::mutex aec_mutex_;
  std::mutex vad_mutex_;
  std::mutex kws_mutex_;
  Vad* vad_ = nullptr;
  VadListenerImpl vad_listener_;
  std::string vad_config_path_;
  std::vector<int16_t> samples_;
  // The microphone's audio at the detector's rate, when the two differ;
  // under vad_mutex_.
  std::unique_ptr<deradudo::StreamResampler> vad_resampler_;
  std::vector<float> vad_input_;
  std::vector<float> vad_resampled_;
  // The detector's last result, kept until it holds segments (released
  // then) or the detector goes; under vad_mutex_.
  deradudo::PimVadResult* vad_result_ = nullptr;
  // A detection run was started and not stopped since; under vad_mutex_.
  bool vad_detecting_ = false;
  voredurera::Kws* kws_ = nullptr;
  KwsListenerImpl kws_listener_;
  std::string keywords_text_;
  bool host_keywords_set_ = false;  // a host's list outlives the configured one
  std::unique_ptr<AecItf> aec_;
  AecCallbacks aec_callbacks_;
  AecOutputHold aec_hold_{&AudioEngine::RouteAecOutput};
  ConvEngine* owner_;
  std::string workspace_;
  const void* handle_;
};

}  // namespace redezur

#endif  // REDEZUR_ENGINE_AUDIO_AUDIO_ENGINE_H
