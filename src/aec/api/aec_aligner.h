#ifndef REDEZUR_AEC_API_AEC_ALIGNER_H
#define REDEZUR_AEC_API_AEC_ALIGNER_H

#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "aec/api/aec_codes.h"
#include "aec/api/fe_api.h"
#include "aec/engine/aec_eng_handler.h"
#include "aec/engine/aec_input_buffer.h"

struct SpeexResamplerState_;

namespace redezur {

struct al_config {
  int32_t mic_sample_rate;
  int32_t ref_sample_rate;
  int32_t hardware_mic_delay_ms;
  int32_t input_buffer_size;  // bytes of each alignment buffer
  int32_t output_buffer_num;  // slots of each output ring
  int32_t tolerate_delay_ms;  // how long the microphone waits for reference while playing
  bool enable_aec;
  int32_t callback_frame_ms;
};

enum AecPlayerState : int32_t {
  kPlayerIdle = 0,
  kPlayerPlaying = 1,
};

// Pairs microphone and playback-reference audio of any chunk sizes into
// callback frames (the reference resampled to the microphone rate) and
// queues them to the canceller's worker.
class AecAligner {
 public:
  AecAligner();
  ~AecAligner();
  AecAligner(const AecAligner&) = delete;
  AecAligner& operator=(const AecAligner&) = delete;

  // 0; kAecBadConfig for rates or a callback frame the engine cannot run;
  // kAecFeInitFailed when the front end cannot be built (no worker runs).
  int Init(const al_config& al, const fe_config& fe, AecFrameReady vad_ready,
           AecFrameReady asr_ready, AecFrameReady stereo_ready, const std::string& aec_in_path,
           const std::string& aec_out_path, void* user);
  // 0, or the engine's error once it cannot take audio (kAecEngineStopped,
  // kAecNotInitialized). Time stamps are not used.
  int UpdateAudio(const int16_t* mic, const int16_t* ref, int64_t mic_ts, int64_t ref_ts,
                  int mic_bytes, int ref_bytes);
  void ExternalPlayerStart();
  void ExternalPlayerEnd();
  void Reset();
  int AlignApplyScale(int value);
  void Pause() { engine_.Pause(); }
  void Resume() { engine_.Resume(); }
  AecFrame GetAecVadFrame(int index) { return engine_.GetAecVadFrame(index); }
  AecFrame GetAecAsrFrame(int index) { return engine_.GetAecAsrFrame(index); }
  AecFrame GetAecStereoFrame(int index) { return engine_.GetAecStereoFrame(index); }
  void ReopenDumpFiles(const std::string& old_in, const std::string& old_out,
                       const std::string& new_in, const std::string& new_out) {
    engine_.ReopenDumpFiles(old_in, old_out, new_in, new_out);
  }

  AecEngHandler& engine() { return engine_; }
  int frame_bytes() const { return frame_bytes_; }
  const al_config& config() const { return config_; }

 private:
  int Push(const uint8_t* mic, const uint8_t* ref);
  int Align();
  void WriteReference(const int16_t* ref, int ref_bytes);

  std::mutex mutex_;
  int32_t player_state_ = kPlayerIdle;
  AecEngHandler engine_;
  AecInputBuffer mic_buffer_{"mic_buffer"};
  AecInputBuffer ref_buffer_{"ref_buffer"};
  int frame_bytes_ = 0;
  bool initialized_ = false;  // audio is refused until Init succeeds
  al_config config_{};
  SpeexResamplerState_* resampler_ = nullptr;
  std::vector<uint8_t> zero_frame_;
  std::vector<uint8_t> mic_frame_;
  std::vector<uint8_t> ref_frame_;
  std::vector<int16_t> resampled_;
};

}  // namespace redezur

#endif  // REDEZUR_AEC_API_AEC_ALIGNER_H
