/*
 * A voice activity detector's public types: structs that carry pieces of voice audio with their
 * scores, and an abstract engine reached through static creation and destruction functions. A
 * caller creates an engine, hands it 16-bit samples, runs detection and collects a result, which
 * it must give back to the free function of that result's own type. Engines belong to a
 * process-wide manager, so they end through Destroy and not through a plain delete.
 */
#ifndef REDEZUR_COMMON_ENGINE_CORE_VAD_PIM_VAD_H
#define REDEZUR_COMMON_ENGINE_CORE_VAD_PIM_VAD_H

#include <cstdint>

namespace redezur {
namespace aec {
struct nn_model;
}  // namespace aec
}  // namespace redezur

namespace deradudo {

// One piece of voice audio handed out by a result run.
struct PimVadSegment {
  // Times count along the engine's audio, not within data: the SNR code multiplies them by the
  // samples per ms to index the kept audio, so 250 at 16 samples per ms is sample 4000.
  int32_t start;  // ms
  int32_t end;    // ms
  // Owned by the result that holds the segment; the free functions release it with delete[], so it
  // must come from new[] or be null.
  int16_t* data;
  // Two bytes make one sample, so 640 here means 320 values in data.
  int32_t length;  // bytes in data
  uint8_t has_start;
  uint8_t has_end;
  // PimVadResult: 1 when the run cut a segment at the maximum segment time;
  // PimVadSegmentResult: the tag of the data parameters.
  int16_t extra;
};

struct PimVadFrameProb {
  float noise_score;
  float log_speech;
  float speech_prob;
  int32_t frame;
  int32_t time;  // ms
};

struct PimVadSnrInfo {
  // Levels are RMS amplitudes of the 16-bit samples, or -1 when the SNR mode is 0 and voice was
  // found.
  float noise_level;
  float speech_level;
  // Ten times the base-10 logarithm of speech level over noise level, so 1000 over 100 gives 10.
  // It is -1 when nothing was estimated and negative infinity when both levels are practically
  // zero.
  float snr;  // dB
};

struct PimVadResult {
  PimVadSegment* segments;
  // May be null, in which case the SNR update leaves the result alone.
  PimVadSnrInfo* snr;
  PimVadFrameProb* frame_probs;
  int32_t segment_count;
  int32_t frame_prob_count;
};

// The layout differs from PimVadResult, which has one more pointer before the counts, so the two
// must not be cast to each other or swapped between the free functions.
struct PimVadSegmentResult {
  PimVadSegment* segments;
  PimVadFrameProb* frame_probs;
  int32_t segment_count;
  int32_t frame_prob_count;
};

struct PimVadDataParams {
  const int16_t* samples;
  int32_t bytes;
  uint8_t final;
  int16_t tag;
  float prior;
};

using VadFrameCallback = void (*)(void* user, int32_t frame);
using VadFakeFrameCallback = void (*)(void* user, int32_t frame, bool is_fake);

// The detector engine. Operations run on the caller's thread; callbacks fire
// synchronously inside Detect, GetResult and GetSegmentResult. One thread at a
// time per engine.
class PimVad {
 public:
  // Null when the network or the feature front end cannot be had.
  static PimVad* Create(const char* cfg_path, const char* model_path);
  // Null, or a pointer the manager does not hold, is ignored.
  static void Destroy(PimVad* vad);
  // Takes the address of the caller's pointer so it can be set to null, which makes a second call
  // on the same variable do nothing.
  static void FreeResult(PimVadResult** result);
  static void FreeSegmentResult(PimVadSegmentResult** result);

  virtual void Reset() = 0;
  virtual void ResetId() = 0;
  virtual bool SetData2(const int16_t* samples, int32_t bytes, bool final) = 0;
  virtual PimVadResult* GetResult() = 0;
  virtual bool SetData(const int16_t* samples, int32_t bytes) = 0;
  virtual int32_t Detect(bool final) = 0;
  virtual int32_t CheckParams() = 0;
  virtual bool SetSampleRate(int32_t rate) = 0;
  virtual int32_t GetSampleRate() const = 0;
  virtual bool SetWindowSize(int32_t ms) = 0;
  virtual int32_t GetWindowSize() const = 0;
  virtual bool SetEndSilence(int32_t ms) = 0;
  virtual bool SetStartSilence(int32_t ms) = 0;
  virtual int32_t GetEndSilence() const = 0;
  virtual int32_t GetStartSilence() const = 0;
  virtual bool SetMaxSegmentTime(int32_t ms) = 0;
  virtual bool SetSil2SpeechThres(int32_t ms) = 0;
  virtual bool SetSpeech2SilThres(int32_t ms) = 0;
  virtual bool SetDetectStart(bool flag) = 0;
  virtual bool SetDetectEnd(bool flag) = 0;
  virtual bool GetDetectStart() const = 0;
  virtual bool GetDetectEnd() const = 0;
  virtual bool SetDetectMode(int32_t mode) = 0;
  virtual int32_t GetDetectMode() const = 0;
  virtual int32_t GetStartLookbackTime() const = 0;
  virtual void UnavailableOperation() = 0;
  virtual void EnableDetectStart() = 0;
  virtual void DisableDetectStart() = 0;
  virtual void EnableDetectEnd() = 0;
  virtual void DisableDetectEnd() = 0;
  virtual bool SetParam(const char* name, const char* value) = 0;
  virtual bool GetParam(const char* name, char** value) = 0;
  virtual bool SetDataWithParams(const PimVadDataParams* params) = 0;
  virtual PimVadSegmentResult* GetSegmentResult() = 0;
  virtual void SetVoiceDetectedCallback(VadFrameCallback cb, void* user) = 0;
  virtual void SetVoiceStartCallback(VadFrameCallback cb, void* user) = 0;
  virtual void SetVoiceEndCallback(VadFrameCallback cb, void* user) = 0;
  // These overloads differ from the earlier pair only in the callback type, so a bare nullptr is
  // ambiguous and has to be cast to one of the two types.
  virtual void SetVoiceStartCallback(VadFakeFrameCallback cb, void* user) = 0;
  virtual void SetVoiceEndCallback(VadFakeFrameCallback cb, void* user) = 0;
  virtual void SetSilenceFrameCallback(VadFrameCallback cb, void* user) = 0;
  virtual float GetFePriorProb() const = 0;
  // Virtual because the manager deletes engines through this base type.
  virtual ~PimVad() = default;
  virtual int32_t InitNet(const redezur::aec::nn_model* net, int32_t frame_ms) = 0;
  virtual void ReleaseNet() = 0;
  virtual void ReleaseNetBuffers() = 0;
  virtual int32_t GetWindowSizeMs() const = 0;
  virtual bool SetMaxSingleSegmentTime(int32_t ms) = 0;
  virtual void SetLookbackTime(int32_t ms) = 0;
  virtual void SetLookaheadTime(int32_t ms) = 0;
  virtual void SetSpeechNoiseThresLevel(float level) = 0;
  virtual int32_t GetLookbackTime() const = 0;
  virtual int32_t GetLookaheadTime() const = 0;
  virtual int32_t GetSpeech2SilThres() const = 0;
  virtual int32_t GetSil2SpeechThres() const = 0;
  virtual float GetSpeechNoiseThresLevel() const = 0;
  virtual bool SetSNRMode(int32_t mode) = 0;
  virtual void UpdateSNR(PimVadResult* result) = 0;
  virtual void SetId(const char* id) = 0;
  virtual const char* GetId() const = 0;
  virtual int32_t GetMaxEndSilenceTime() const = 0;
  virtual int32_t GetMaxStartSilenceTime() const = 0;
  virtual int32_t GetMaxSingleSegmentTime() const = 0;
  virtual void SetOutputFrameProbs(bool flag) = 0;
  virtual bool GetOutputFrameProbs() const = 0;
};

}  // namespace deradudo

#endif  // REDEZUR_COMMON_ENGINE_CORE_VAD_PIM_VAD_H
