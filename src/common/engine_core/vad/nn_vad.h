/*
 * Declares a detector that turns audio samples into speech segments, reported through callbacks or
 * collected as buffered results. Samples go to the front end it owns, whose feature frames are
 * scored in blocks on a borrowed network; the per-frame decisions then drive a state machine that
 * finds where voice starts and ends. Options, smoothing window and detection state are plain
 * members shared by all these stages, with no locking around them in the inline accessors.
 * Construct it, check that Unfit returns an empty string, then feed samples.
 */
#ifndef REDEZUR_COMMON_ENGINE_CORE_VAD_NN_VAD_H
#define REDEZUR_COMMON_ENGINE_CORE_VAD_NN_VAD_H

#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "aec/nn/nn_net.h"
#include "common/engine_core/base/parse_options.h"
#include "common/engine_core/vad/nn_vad_options.h"
#include "common/engine_core/vad/pim_vad.h"
#include "common/engine_core/vad/vad_front_end.h"
#include "common/engine_core/vad/vad_smoothing_window.h"
#include "common/engine_core/vad/vad_snr.h"

namespace deradudo {

// The neural detector: feature pipeline, per-frame scoring on the compact
// network, the smoothing state machine and the buffered segment output.
class NNVad : public PimVad {
 public:
  // The network stays with the caller (the manager's registry); the front
  // end must not be null.
  NNVad(const char* cfg_path, const redezur::aec::nn_model* net,
        std::unique_ptr<VadFrontEnd> front_end);
  // Calls ReleaseNet, which at this point runs NNVad's own version because any derived part is
  // already gone.
  ~NNVad() override;
  // Copying is ruled out because the front end has a single owner and net_ is a raw pointer that
  // the destructor gives up through ReleaseNet; two objects must not share it.
  NNVad(const NNVad&) = delete;
  NNVad& operator=(const NNVad&) = delete;

  void Reset() override;
  void ResetId() override;
  bool SetData2(const int16_t* samples, int32_t bytes, bool final) override;
  PimVadResult* GetResult() override;
  bool SetData(const int16_t* samples, int32_t bytes) override;
  int32_t Detect(bool final) override;
  int32_t CheckParams() override;
  bool SetSampleRate(int32_t rate) override;
  // Like the other inline getters, this reads the option itself, so it shows the config file's
  // value until a setter replaces it.
  int32_t GetSampleRate() const override { return opts_.sample_frequency; }
  bool SetWindowSize(int32_t ms) override;
  int32_t GetWindowSize() const override { return opts_.window_size; }
  bool SetEndSilence(int32_t ms) override;
  bool SetStartSilence(int32_t ms) override;
  int32_t GetEndSilence() const override { return opts_.max_end_silence_time; }
  int32_t GetStartSilence() const override { return opts_.max_start_silence_time; }
  bool SetMaxSegmentTime(int32_t ms) override;
  bool SetSil2SpeechThres(int32_t ms) override;
  bool SetSpeech2SilThres(int32_t ms) override;
  bool SetDetectStart(bool flag) override;
  bool SetDetectEnd(bool flag) override;
  bool GetDetectStart() const override { return opts_.voice_start_detect_flag; }
  bool GetDetectEnd() const override { return opts_.voice_end_detect_flag; }
  bool SetDetectMode(int32_t mode) override;
  int32_t GetDetectMode() const override { return opts_.detect_mode; }
  int32_t GetStartLookbackTime() const override;
  void UnavailableOperation() override;
  // Writes the same flag as SetDetectStart(true), so the two interfaces can be mixed and the last
  // call wins.
  void EnableDetectStart() override { opts_.voice_start_detect_flag = true; }
  void DisableDetectStart() override { opts_.voice_start_detect_flag = false; }
  void EnableDetectEnd() override { opts_.voice_end_detect_flag = true; }
  void DisableDetectEnd() override { opts_.voice_end_detect_flag = false; }
  bool SetParam(const char* name, const char* value) override;
  bool GetParam(const char* name, char** value) override;
  bool SetDataWithParams(const PimVadDataParams* params) override;
  PimVadSegmentResult* GetSegmentResult() override;
  void SetVoiceDetectedCallback(VadFrameCallback cb, void* user) override;
  void SetVoiceStartCallback(VadFrameCallback cb, void* user) override;
  void SetVoiceEndCallback(VadFrameCallback cb, void* user) override;
  void SetVoiceStartCallback(VadFakeFrameCallback cb, void* user) override;
  void SetVoiceEndCallback(VadFakeFrameCallback cb, void* user) override;
  void SetSilenceFrameCallback(VadFrameCallback cb, void* user) override;
  float GetFePriorProb() const override { return opts_.fe_prior_prob; }
  int32_t InitNet(const redezur::aec::nn_model* net, int32_t frame_ms) override;
  void ReleaseNet() override;
  // Same effect as ReleaseNet: it is no lighter variant that would keep the network usable.
  void ReleaseNetBuffers() override { ReleaseNet(); }
  // Same value as GetWindowSize; both must keep reading the one option.
  int32_t GetWindowSizeMs() const override { return opts_.window_size; }
  bool SetMaxSingleSegmentTime(int32_t ms) override { return SetMaxSegmentTime(ms); }
  // Stored without a range check. LookbackFrames reads it at each call, so the next
  // GetStartLookbackTime already reflects it.
  void SetLookbackTime(int32_t ms) override { opts_.lookback_time_start_point = ms; }
  void SetLookaheadTime(int32_t ms) override { opts_.lookahead_time_end_point = ms; }
  void SetSpeechNoiseThresLevel(float level) override;
  int32_t GetLookbackTime() const override { return opts_.lookback_time_start_point; }
  int32_t GetLookaheadTime() const override { return opts_.lookahead_time_end_point; }
  int32_t GetSpeech2SilThres() const override { return opts_.speech_to_sil_time_thres; }
  int32_t GetSil2SpeechThres() const override { return opts_.sil_to_speech_time_thres; }
  float GetSpeechNoiseThresLevel() const override;
  bool SetSNRMode(int32_t mode) override;
  void UpdateSNR(PimVadResult* result) override;
  void SetId(const char* id) override;
  // The pointer refers to id_'s own storage, so it is valid only until SetId or ResetId changes
  // the id or the detector is destroyed. Copy the text to keep it longer.
  const char* GetId() const override { return id_.c_str(); }
  int32_t GetMaxEndSilenceTime() const override { return opts_.max_end_silence_time; }
  int32_t GetMaxStartSilenceTime() const override { return opts_.max_start_silence_time; }
  int32_t GetMaxSingleSegmentTime() const override { return opts_.max_single_segment_time; }
  void SetOutputFrameProbs(bool flag) override { opts_.output_frame_probs = flag; }
  bool GetOutputFrameProbs() const override { return opts_.output_frame_probs; }

  // Empty when the option file, the feature pipeline and the network fit
  // together; otherwise why they do not (an engine that could never score).
  std::string Unfit() const;
  // Borrowed pointer, the one given to the constructor; the caller must not free it through this.
  const redezur::aec::nn_model* network() const { return net_model_; }
  // Silence output ids read from sil-pdf-ids.
  const std::vector<int32_t>& silence_ids() const { return sil_ids_; }
  // Frames whose network run failed since construction.
  int64_t failed_frames() const { return failed_frames_; }
  // What the engine holds of its input: samples kept for the buffered
  // interface and feature frames not yet scored.
  size_t kept_samples() const { return audio_.size() + snr_audio_.size(); }
  // Asks the front end each time instead of keeping a count here, so there is no second number to
  // hold in step.
  uint64_t pending_frames() const { return front_end_->NumFramesReady(); }

 private:
  // A stretch of buffered output with its own copy of the audio. The two flags are independent, so
  // a piece can carry a start without an end, or the reverse, when a segment is spread over
  // several pieces.
  struct Piece {
    int32_t start = 0;
    int32_t end = 0;
    std::vector<int16_t> audio;
    bool has_start = false;
    bool has_end = false;
    int16_t tag = 0;
  };
  // The fields have no default values, so code that adds a record must fill in all four before it
  // is read.
  struct FrameProbRecord {
    float noise_score;
    float log_speech;
    float speech_prob;
    int32_t frame;
  };

  // In single-utterance mode the ended engine scores nothing until Reset:
  // its input is dropped instead of queued without end.
  bool DropsInput() const;
  // Rebuilds sil_ids_ from the option text. The constructor runs it after the config file is read;
  // a later change to the text needs another call.
  void ReadSilenceIds();
  // Also run by the constructor, after InitNet, so detection begins from known values whatever the
  // member defaults below say.
  void ClearDetection();
  // Scoring.
  void ScorePass(bool final);
  void ScoreBlock(int32_t frames, bool final_last);
  int32_t DecideFrame(int32_t t, const float* post);
  void MultiThreshold();
  // State machine.
  void Step(int32_t t, int32_t d, bool final);
  void OnVoiceStart(int32_t frame, bool is_fake);
  void OnVoiceDetected(int32_t frame);
  void OnVoiceEnd(int32_t frame, bool is_fake, bool final);
  void OnSilenceFrame(int32_t frame);
  void ContinueOrEnd(int32_t t, bool too_long, bool final, bool cut);
  // Returns 0 when time extension is off or the frame length is not yet known.
  int32_t LookbackFrames() const;
  // Buffered output.
  void DropToFrame(int32_t f);
  void HandOut(int32_t frame, int32_t k, bool new_piece, bool end, bool final);
  void RunResult();
  PimVadSegment* CopySegments(bool result_form, int32_t* count);
  PimVadFrameProb* TakeFrameProbs(int32_t* count);
  // Built anew for each message, so a changed id shows in the next log line, for example
  // "default_id : ".
  std::string Prefix() const { return id_ + " : "; }

  ParseOptions registry_{"vad params initialize"};
  NNVadOptions opts_;
  // Must be non-null from construction on: the constructor and Unfit use it without a test.
  std::unique_ptr<VadFrontEnd> front_end_;
  // Kept because the constructor cannot return a result; any value other than 0 makes Unfit report
  // the feature options.
  int32_t front_end_status_ = 0;  // InitFromFile's result
  // Anything but 0 makes Unfit refuse the engine. It is taken once, after the config file is read,
  // so later setters do not change it.
  int32_t options_status_ = 0;    // NNVadOptions::CheckBounds' result
  // Network.
  std::vector<float> input_block_;
  // Not owned. Unfit reads the input size from it, so the model has to outlive the detector.
  const redezur::aec::nn_model* net_model_ = nullptr;
  redezur::aec::nn_net* net_ = nullptr;
  std::vector<uint8_t> arena_;
  std::vector<uint8_t> state_;
  std::vector<float> posteriors_;
  int32_t out_dim_ = 0;
  int32_t block_capacity_ = 0;
  // Has its own copies of the window length and both thresholds; SetWindowSize, SetSil2SpeechThres
  // and SetSpeech2SilThres write the option and this together.
  VadSmoothingWindow window_;
  // Callbacks.
  VadFrameCallback detected_cb_ = nullptr;
  void* detected_user_ = nullptr;
  VadFrameCallback silence_cb_ = nullptr;
  void* silence_user_ = nullptr;
  VadFrameCallback start_cb_ = nullptr;
  VadFrameCallback end_cb_ = nullptr;
  VadFakeFrameCallback start_fake_cb_ = nullptr;
  VadFakeFrameCallback end_fake_cb_ = nullptr;
  // One pointer serves both forms of the start callback, and end_user_ does the same for the end.
  // Registering the other form replaces it.
  void* start_user_ = nullptr;
  void* end_user_ = nullptr;
  // True when the last start or end registration used the VadFakeFrameCallback form, false when it
  // used the plain one.
  bool callbacks_take_fake_ = false;
  PimVadDataParams last_params_{nullptr, 0, 0, 0, 1.0f};
  float frame_prior_ = 1.0f;
  // Detection.
  int32_t frame_ms_ = 0;
  int32_t next_frame_ = 0;
  int32_t last_voice_frame_ = 0;
  // -1 means no silence frame so far, whereas last_voice_frame_ starts at 0.
  int32_t last_silence_frame_ = -1;
  int32_t silence_run_ = 0;
  int32_t state_code_ = 1;
  float noise_level_ = -100.0f;
  int32_t start_frame_ = -1;
  int32_t end_frame_ = -1;
  int32_t ended_segments_ = 0;
  float noise_energy_ = 1.0f;
  // Counts over the detector's whole life, so ClearDetection leaves it alone.
  int64_t failed_frames_ = 0;
  // Buffered interface.
  bool final_ = false;
  bool buffered_ = false;
  std::deque<int16_t> audio_;
  // Samples for the SNR estimate, held apart from audio_; UpdateSNR passes the whole vector on.
  // kept_samples adds both, so a sample held in each counts twice.
  std::vector<int16_t> snr_audio_;
  int32_t frames_out_ = 0;
  std::vector<Piece> pieces_;
  std::vector<FrameProbRecord> frame_probs_;
  bool cut_ = false;
  // In milliseconds, derived from the allowed end silence less the speech-to-silence threshold.
  int32_t end_silence_limit_ = 0;
  float threshold_offset_ = 0.0f;
  int32_t run_frames_ = 0;
  // Empty when the option text holds no ids.
  std::vector<int32_t> sil_ids_;
  // Used in the log prefix; never empty through SetId, which ignores empty text.
  std::string id_ = "default_id";
  VadSnrEstimate snr_;
};

}  // namespace deradudo

#endif  // REDEZUR_COMMON_ENGINE_CORE_VAD_NN_VAD_H
