#ifndef REDEZUR_ENGINE_AUDIO_VAD_IMPL_H
#define REDEZUR_ENGINE_AUDIO_VAD_IMPL_H

#include <cstdint>
#include <mutex>
#include <string>

#include "common/engine_core/vad/pim_vad.h"
#include "engine/audio/vad.h"
#include "engine/audio/vad_impl_cfg.h"
#include "engine/audio/vad_impl_codes.h"
#include "runtime/debug/rtf_timer.h"
#include "runtime/debug/wave_debug.h"

namespace redezur {

// The local voice-activity detector: one detection engine, its JSON
// settings with an asleep and an awake parameter set applied at every
// Start, WAV dumps and real-time statistics. Notices reach the listener
// synchronously from inside the feeding and finishing calls, under the
// detector's lock.
class VadImpl : public Vad {
 public:
  // Null when the engine cannot be made from the resource directory.
  static VadImpl* Create(const char* config_path, const char* resource_dir,
                         bool fake_start_is_timeout, const char* name);
  // The maker the audio engine registers with Vad::SetFactory.
  static Vad* Make(const char* config_path, const char* resource_dir, bool fake_start_is_timeout,
                   const char* name);
  // Release and delete; 110 for a null detector.
  static int Destroy(VadImpl* vad);

  explicit VadImpl(const char* name);
  // Releases the engine too, so a detector deleted without Release leaks
  // nothing.
  ~VadImpl() override;
  VadImpl(const VadImpl&) = delete;
  VadImpl& operator=(const VadImpl&) = delete;

  int SetListener(VadListener* listener) override;
  int SetParam(const char* key, const char* value, int capacity) override;
  int Start(const char* name) override;
  int Stop() override;
  void SetStopping(bool stopping) override { stopping_ = stopping; }
  int FinishDetection() override;
  int UpdateData(const int16_t* samples, int32_t count) override;
  bool NeedRestart() override;

  int Release();
  int UpdateDataWithResult(const int16_t* samples, uint32_t count,
                           deradudo::PimVadResult** result) override;
  int FinishDetectionWithResult(deradudo::PimVadResult** result) override;
  int FinishDetectionWithSegments(deradudo::PimVadSegmentResult** result);
  void ReleaseResult(deradudo::PimVadResult** result) override;
  int SetSampleRate(int32_t rate);
  int32_t SampleRate() const override;
  int SetWindowSize(int32_t ms);
  int32_t GetWindowSize();
  std::string GetStateName(int32_t index) const override;
  std::string GetVoiceStatusName(int32_t index) const override;

  int state() const { return state_; }
  int voice_status() const { return voice_status_; }
  const VadImplCfg& cfg() const { return cfg_; }

 private:
  int CreateEngine(const std::string& resource_dir);
  void ApplyStageParams();
  void SetEngineParam(const char* name, const std::string& value);
  void PutStat(const char* key, const std::string& text, bool number);
  void DumpSegments(const deradudo::PimVadSegment* segs, int32_t count);
  bool CheckFeed(const int16_t* samples, uint32_t count);
  static void OnEngineStart(void* user, int32_t frame, bool is_fake);
  static void OnEngineEnd(void* user, int32_t frame, bool is_fake);
  double TotalMs2() const;

  deradudo::PimVad* engine_ = nullptr;
  VadListener* listener_ = nullptr;
  std::mutex mutex_;
  RtfTimer rtf_;
  WaveDebug input_dump_;
  WaveDebug output_dump_;
  WaveDebug fe_output_dump_;
  int state_ = kVadIdle;
  int voice_status_ = kVadSilenced;
  bool stopping_ = false;
  VadImplCfg cfg_;
  std::string name_;
  int32_t sample_rate_ = 16000;
  uint64_t fed_bytes_ = 0;
  uint64_t feed_count_ = 0;
  bool fake_start_is_timeout_ = false;
};

}  // namespace redezur

#endif  // REDEZUR_ENGINE_AUDIO_VAD_IMPL_H
