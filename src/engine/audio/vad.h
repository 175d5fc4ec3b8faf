#ifndef REDEZUR_ENGINE_AUDIO_VAD_H
#define REDEZUR_ENGINE_AUDIO_VAD_H

#include <cstdint>
#include <string>

namespace deradudo {
struct PimVadResult;
}  // namespace deradudo

namespace redezur {

// Notices of the voice-activity detector, raised synchronously inside its
// feeding, finishing and stopping calls. Frames are 10 ms.
class VadListener {
 public:
  virtual ~VadListener() = default;
  virtual void OnVoiceStart(int32_t start_frame, int32_t total_frames, bool is_fake) = 0;
  virtual void OnVoiceEnd(int32_t end_frame, bool is_fake) = 0;
  virtual void OnVoiceData(const uint8_t* data, int32_t bytes) = 0;
  virtual void OnVoiceDetected(int32_t frame) = 0;
  virtual void OnVoiceTimeout(int32_t frame, int32_t total_frames) = 0;
};

// The audio engine's handle on a local detector. The detector registers its
// maker with SetFactory; without one Create gives null and the engine
// reports the creation failure. Codes: 110 success, else the detector's.
class Vad {
 public:
  using Factory = Vad* (*)(const char* config_path, const char* resource_dir, bool kws_mode,
                           const char* name);
  static void SetFactory(Factory factory);
  static Vad* Create(const char* config_path, const char* resource_dir, bool kws_mode,
                     const char* name);
  static int Destroy(Vad* vad);

  virtual ~Vad() = default;
  virtual int SetListener(VadListener* listener) = 0;
  virtual int SetParam(const char* key, const char* value, int capacity) = 0;
  virtual int Start(const char* name) = 0;
  virtual int Stop() = 0;
  virtual void SetStopping(bool stopping) = 0;
  // Ends the utterance; the result is released inside.
  virtual int FinishDetection() = 0;
  virtual int UpdateData(const int16_t* samples, int32_t count) = 0;
  virtual bool NeedRestart() = 0;
  // The rate the detector takes its audio at.
  virtual int32_t SampleRate() const { return 16000; }
  // The feeding and finishing the audio engine uses: the detector's result
  // of the block (its segments) in *result, replacing the one there, until
  // ReleaseResult. A detector without results leaves *result untouched.
  virtual int UpdateDataWithResult(const int16_t* samples, uint32_t count,
                                   deradudo::PimVadResult** result) {
    (void)result;
    return UpdateData(samples, static_cast<int32_t>(count));
  }
  virtual int FinishDetectionWithResult(deradudo::PimVadResult** result) {
    (void)result;
    return FinishDetection();
  }
  virtual void ReleaseResult(deradudo::PimVadResult** result) { (void)result; }
  // Names for status reports: of the state (negative: the current one) and
  // of the voice status (negative: the current one). "unknown" from a
  // detector that does not tell.
  virtual std::string GetStateName(int32_t index) const {
    (void)index;
    return "unknown";
  }
  virtual std::string GetVoiceStatusName(int32_t index) const {
    (void)index;
    return "unknown";
  }
};

}  // namespace redezur

#endif  // REDEZUR_ENGINE_AUDIO_VAD_H
