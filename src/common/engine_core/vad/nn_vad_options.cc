#include "common/engine_core/vad/nn_vad_options.h"

namespace deradudo {

void NNVadOptions::Register(OptionsItf* opts, const std::string& prefix) {
  const std::string p = prefix + "::";
  opts->RegisterInt32(p + "sample-frequency", &sample_frequency,
                      "Waveform data sample frequency (must match the waveform file,if specified "
                      "there)");
  opts->RegisterInt32(p + "detect-mode", &detect_mode,
                      "detect single utterance mode or multi utterances mode");
  opts->RegisterInt32(p + "snr-mode", &snr_mode, "detect snr mode");
  opts->RegisterInt32(p + "max-end-silence-time", &max_end_silence_time,
                      "silence time last longer than it ,vad detect stop.");
  opts->RegisterInt32(p + "max-start-silence-time", &max_start_silence_time,
                      "at the beginning silence last longer than it, we think it's a mistake "
                      "operation, vad detect stop");
  opts->RegisterBool(p + "voice-start-detec-flag", &voice_start_detect_flag,
                     "switch that whether detect voice start point");
  opts->RegisterBool(p + "voice-end-detec-flag", &voice_end_detect_flag,
                     "switch that whether detect voice end point");
  opts->RegisterInt32(p + "window-size", &window_size, "smooth window size of state machine");
  opts->RegisterInt32(p + "sil-2-speech-time-thres", &sil_to_speech_time_thres,
                      "switch that whether detect voice start point");
  opts->RegisterInt32(p + "speech-2-sil-time-thres", &speech_to_sil_time_thres,
                      "switch that whether detect voice end point");
  opts->RegisterString(p + "vad-model-path", &vad_model_path, "vad model path to load");
  opts->RegisterBool(p + "vad-model-has-prior", &vad_model_has_prior,
                     "judge vad model whether has prior component");
  opts->RegisterString(p + "vad-model-format", &vad_model_format,
                       "vad model format kaldi_{nnet1|nnet2}");
  opts->RegisterFloat(p + "speech-2-noise-ratio", &speech_to_noise_ratio,
                      "network output speech value / noise value");
  opts->RegisterInt32(p + "do-time-extend", &do_time_extend,
                      "decide whether to extent output timestamp");
  opts->RegisterInt32(p + "lookback-time-start-point", &lookback_time_start_point,
                      "time extending at start point");
  opts->RegisterInt32(p + "lookahead-time-end-point", &lookahead_time_end_point,
                      "frame count of extending backward");
  opts->RegisterInt32(p + "max-single-segment-time", &max_single_segment_time,
                      "max single timestamp range");
  opts->RegisterBool(p + "new-api-mode", &new_api_mode, "max single timestamp range");
  opts->RegisterInt32(p + "nn-eval-block-size", &nn_eval_block_size, "NN evalate block size");
  opts->RegisterInt32(p + "detection-block-size", &detection_block_size, "detection block size");
  opts->RegisterInt32(p + "detection-block_size", &decoding_block_size, "Blocksize for decoding");
  opts->RegisterFloat(p + "snr-threshold", &snr_threshold, "min snr threshold for speech");
  opts->RegisterInt32(p + "noise-frame-number-for-snr", &noise_frame_number_for_snr,
                      "noise frame number for snr estimation");
  opts->RegisterFloat(p + "decibel-threshold", &decibel_threshold, "decibel threshold");
  opts->RegisterFloat(p + "speech-noise-thres", &speech_noise_thres, "speech and noise threshold");
  opts->RegisterFloat(p + "start-point-speech-noise-thres", &start_point_speech_noise_thres,
                      "speech and noise threshold");
  opts->RegisterFloat(p + "fe_prior_prob", &fe_prior_prob, "the prior prob for vad come from fe");
  opts->RegisterBool(p + "vad_debug", &vad_debug, "vad debug mode");
  opts->RegisterInt32(p + "sil_pdf_num", &sil_pdf_num, "silence pdf number");
  opts->RegisterInt32(p + "max-end-silence-time-thresh", &max_end_silence_time_thresh,
                      "silence time last longer than it ,vad detect stop.");
  opts->RegisterFloat(p + "total-frame-time-stage1", &total_frame_time_stage1, "use stage1 params");
  opts->RegisterFloat(p + "total-frame-time-stage2", &total_frame_time_stage2, "use stage2 params");
  opts->RegisterBool(p + "multi-thresh-mode", &multi_thresh_mode, "use multi-thresh mode");
  opts->RegisterBool(p + "on-screen", &on_screen, "vad for screen");
  opts->RegisterInt32(p + "max-end-silence-stage4", &max_end_silence_stage4,
                      "max end silence stage4");
  opts->RegisterFloat(p + "max-single-segment-lookahead", &max_single_segment_lookahead,
                      "max end silence stage4");
  opts->RegisterString(p + "sil-pdf-ids", &sil_pdf_ids, "sil pdf multi-state");
  opts->RegisterFloat(p + "speech-noise-thres-low", &speech_noise_thres_low,
                      "set low speech noise thresh");
  opts->RegisterFloat(p + "speech-noise-thres-high", &speech_noise_thres_high,
                      "set high speech noise thresh");
  opts->RegisterBool(p + "output_frame_probs", &output_frame_probs, "output frame prob in result");
  opts->RegisterFloat(p + "max-penalty-factor", &max_penalty_factor, "max penalty factor");
}

}  // namespace deradudo
