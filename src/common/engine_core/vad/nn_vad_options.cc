/*
 * Ties the detector's settings to named options and limits the ones that size buffers. Register
 * passes the address of each field to the option table, so the struct has to stay where it is
 * while the options are in use. CheckBounds is meant to run once the values are in place, since it
 * reads and corrects the same fields. It looks at upper limits alone; block sizes that are too
 * small are raised later, when the detector sets up its network.
 */
#include "common/engine_core/vad/nn_vad_options.h"

#include "common/engine_core/base/engine_log.h"
#include "common/engine_core/base/engine_status_code.h"
#include "common/engine_core/base/option_table.h"

namespace deradudo {

// The full name is the prefix, two colons and the table name, so the prefix "vad" gives
// "vad::window-size". The strings are what configurations must spell, odd forms such as
// "voice-start-detec-flag" included; renaming one breaks the settings that use it.
void NNVadOptions::Register(OptionsItf* opts, const std::string& prefix) {
  // Two names differ by a single character: "detection-block-size" sets detection_block_size,
  // while "detection-block_size" sets decoding_block_size, the number of frames the network takes
  // per run. Check the binding as well as the name when changing either.
  RegisterOptionTable(
      opts, prefix + "::",
      {
          {"sample-frequency", &sample_frequency,
           "Waveform data sample frequency (must match the waveform file,if specified "
           "there)"},
          {"detect-mode", &detect_mode, "detect single utterance mode or multi utterances mode"},
          {"snr-mode", &snr_mode, "detect snr mode"},
          {"max-end-silence-time", &max_end_silence_time,
           "silence time last longer than it ,vad detect stop."},
          {"max-start-silence-time", &max_start_silence_time,
           "at the beginning silence last longer than it, we think it's a mistake "
           "operation, vad detect stop"},
          {"voice-start-detec-flag", &voice_start_detect_flag,
           "switch that whether detect voice start point"},
          {"voice-end-detec-flag", &voice_end_detect_flag,
           "switch that whether detect voice end point"},
          {"window-size", &window_size, "smooth window size of state machine"},
          {"sil-2-speech-time-thres", &sil_to_speech_time_thres,
           "switch that whether detect voice start point"},
          {"speech-2-sil-time-thres", &speech_to_sil_time_thres,
           "switch that whether detect voice end point"},
          {"vad-model-path", &vad_model_path, "vad model path to load"},
          {"vad-model-has-prior", &vad_model_has_prior,
           "judge vad model whether has prior component"},
          {"vad-model-format", &vad_model_format, "vad model format kaldi_{nnet1|nnet2}"},
          {"speech-2-noise-ratio", &speech_to_noise_ratio,
           "network output speech value / noise value"},
          {"do-time-extend", &do_time_extend, "decide whether to extent output timestamp"},
          {"lookback-time-start-point", &lookback_time_start_point,
           "time extending at start point"},
          {"lookahead-time-end-point", &lookahead_time_end_point,
           "frame count of extending backward"},
          {"max-single-segment-time", &max_single_segment_time, "max single timestamp range"},
          {"new-api-mode", &new_api_mode, "max single timestamp range"},
          {"nn-eval-block-size", &nn_eval_block_size, "NN evalate block size"},
          {"detection-block-size", &detection_block_size, "detection block size"},
          {"detection-block_size", &decoding_block_size, "Blocksize for decoding"},
          {"snr-threshold", &snr_threshold, "min snr threshold for speech"},
          {"noise-frame-number-for-snr", &noise_frame_number_for_snr,
           "noise frame number for snr estimation"},
          {"decibel-threshold", &decibel_threshold, "decibel threshold"},
          {"speech-noise-thres", &speech_noise_thres, "speech and noise threshold"},
          {"start-point-speech-noise-thres", &start_point_speech_noise_thres,
           "speech and noise threshold"},
          {"fe_prior_prob", &fe_prior_prob, "the prior prob for vad come from fe"},
          {"vad_debug", &vad_debug, "vad debug mode"},
          {"sil_pdf_num", &sil_pdf_num, "silence pdf number"},
          {"max-end-silence-time-thresh", &max_end_silence_time_thresh,
           "silence time last longer than it ,vad detect stop."},
          {"total-frame-time-stage1", &total_frame_time_stage1, "use stage1 params"},
          {"total-frame-time-stage2", &total_frame_time_stage2, "use stage2 params"},
          {"multi-thresh-mode", &multi_thresh_mode, "use multi-thresh mode"},
          {"on-screen", &on_screen, "vad for screen"},
          {"max-end-silence-stage4", &max_end_silence_stage4, "max end silence stage4"},
          {"max-single-segment-lookahead", &max_single_segment_lookahead, "max end silence stage4"},
          {"sil-pdf-ids", &sil_pdf_ids, "sil pdf multi-state"},
          {"speech-noise-thres-low", &speech_noise_thres_low, "set low speech noise thresh"},
          {"speech-noise-thres-high", &speech_noise_thres_high, "set high speech noise thresh"},
          {"output_frame_probs", &output_frame_probs, "output frame prob in result"},
          {"max-penalty-factor", &max_penalty_factor, "max penalty factor"},
      });
}

// The prefix serves the log text only and should match the one given to Register, so that the
// message names the option as the user wrote it.
int32_t NNVadOptions::CheckBounds(const std::string& prefix) {
  // A fresh object supplies the fallbacks, so they follow the initializers in the struct and need
  // no second list here.
  const NNVadOptions defaults;
  struct Bound {
    const char* name;
    // Points into the live settings, which lets the loop write the fallback back.
    int32_t* value;
    int32_t fallback;
    int32_t max;
  };
  // Each row is judged alone. If nn-eval-block-size is 5000 and detection-block_size is 8, the
  // first falls back to 1, below the second, and InitNet then raises it to 8.
  const Bound bounds[] = {
      {"window-size", &window_size, defaults.window_size, kMaxWindowMs},
      {"nn-eval-block-size", &nn_eval_block_size, defaults.nn_eval_block_size, kMaxBlockFrames},
      {"detection-block_size", &decoding_block_size, defaults.decoding_block_size, kMaxBlockFrames},
  };
  int32_t status = kStatusOk;
  for (const Bound& b : bounds) {
    // The bound itself is allowed: a block of 4096 stays, 4097 is refused. Zero and negative
    // values also pass.
    if (*b.value <= b.max) continue;
    DERADUDO_LOG_FROM("Error", "CheckBounds")
        << "option " << prefix << "::" << b.name << "=" << *b.value
        << " refused: it must be at most " << b.max;
    *b.value = b.fallback;
    // The loop goes on after a refusal, so one call corrects and logs all bad values and returns a
    // single status.
    status = kStatusCheckFailed;
  }
  return status;
}

}  // namespace deradudo
