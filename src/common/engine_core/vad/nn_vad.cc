/*
 * Builds a neural voice activity detector from an option file, a network and a feature front end,
 * and manages its settings afterwards. The constructor reads the options first, then prepares the
 * network, and clears the detection state last. A bad status or a size mismatch does not stop it;
 * Unfit later turns either into a readable reason, so a caller should ask it before feeding audio.
 * Setters with a lower bound refuse a bad value before touching the shared options, and several
 * pass an accepted value on to the smoothing window or to a derived limit. SetParam and GetParam
 * reach some of the same options by name, as text.
 */
#include "common/engine_core/vad/nn_vad.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <stdexcept>

#include "aec/nn/nn_model.h"
#include "common/engine_core/base/engine_log.h"
#include "common/engine_core/vad/vad_codes.h"

namespace deradudo {
namespace {

// Succeeds when the text begins with a number, so "0.5x" gives 0.5. On failure the output keeps
// its old value, which lets SetParam point it straight at a live option.
bool ParseFloat(const char* text, float* out) {
  char* end = nullptr;
  const float v = std::strtof(text, &end);
  // strtof leaves end at the start of the text when it converted nothing, which tells a failed
  // parse apart from a real 0.
  if (end == text) return false;
  *out = v;
  return true;
}

bool ParseInt32(const char* text, int32_t* out) {
  char* end = nullptr;
  // Base 0 lets the prefix choose the base: "0x10" gives 16, "010" gives 8 and "10" gives 10.
  const long v = std::strtol(text, &end, 0);
  if (end == text) return false;
  *out = static_cast<int32_t>(v);
  return true;
}

// Case is folded for ASCII letters before comparing, so "TRUE" and "T" both match. Any other word
// fails and leaves the output as it was.
bool ParseBool(const char* text, bool* out) {
  std::string s(text);
  for (char& c : s) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  // Empty text counts as true, so an option given without a value switches it on.
  if (s.empty() || s == "true" || s == "t" || s == "1") {
    *out = true;
  } else if (s == "false" || s == "f" || s == "0") {
    *out = false;
  } else {
    return false;
  }
  return true;
}

template <typename T>
std::string ToText(const T& v) {
  std::ostringstream os;
  os << v;
  return os.str();
}

}  // namespace

// The parameter front_end is empty once moved, so the body must go through the member front_end_.
// Virtual methods called here, such as CheckParams and InitNet, run NNVad's own versions even
// while a derived object is being built.
NNVad::NNVad(const char* cfg_path, const redezur::aec::nn_model* net,
             std::unique_ptr<VadFrontEnd> front_end)
    : front_end_(std::move(front_end)) {
  const std::string cfg = cfg_path != nullptr ? cfg_path : "";
  if (cfg.empty()) {
    // Only logged: construction goes on with the empty path, and whatever status the front end
    // returns for it is kept for Unfit.
    DERADUDO_LOG_FROM("Error", "NNVad") << Prefix() << "Invalid cfg file! " << cfg << "not exit!\n";
  }
  buffered_ = false;
  front_end_status_ = front_end_->InitFromFile(cfg);
  front_end_->Reset();
  // The options have to be registered before the file is read, since the registry fills them by
  // name.
  opts_.Register(&registry_, "NNVAD");
  registry_.ReadConfigFile(cfg);
  // Before anything is sized from them.
  options_status_ = opts_.CheckBounds("NNVAD");
  // Stored before the size check so that Unfit can repeat the comparison later on the same
  // network.
  net_model_ = net;
  // The return value is dropped here; the call serves to log the option values and complaints
  // about them.
  CheckParams();
  const int32_t net_dim = redezur::aec::nn_model_input_dim(net);
  // A mismatch is logged and the network is still set up. Unfit compares the two sizes again and
  // reports the difference to the caller.
  if (net_dim != front_end_->FeatureDim()) {
    DERADUDO_LOG_FROM("Error", "NNVad") << Prefix() << "mismatched nnet dim: " << net_dim
                                        << "vs: feature dim: " << front_end_->FeatureDim();
  }
  InitNet(net, front_end_->FrameShiftInMs());
  ClearDetection();
  cut_ = false;
  final_ = false;
  frames_out_ = 0;
  // For example, 800 ms of allowed end silence with a 150 ms speech-to-silence threshold leaves a
  // limit of 650 ms. SetEndSilence repeats this formula and must stay in step with it.
  end_silence_limit_ = opts_.max_end_silence_time - opts_.speech_to_sil_time_thres;
  threshold_offset_ = opts_.speech_noise_thres;
  ReadSilenceIds();
}

NNVad::~NNVad() { ReleaseNet(); }

// Checks run in a fixed order and the first failure is returned, so a later problem shows up once
// the earlier one is gone. Values are read at call time: with 16000 Hz features, an accepted
// SetSampleRate(8000) makes this return the rate mismatch.
std::string NNVad::Unfit() const {
  if (front_end_status_ != 0) {
    return "its feature options could not be read (status " + ToText(front_end_status_) + ")";
  }
  if (options_status_ != 0) {
    return "its options are out of bounds (status " + ToText(options_status_) + ")";
  }
  // A rate of neither kind is CheckParams' refusal, reported there.
  const bool known_rate = opts_.sample_frequency == 8000 || opts_.sample_frequency == 16000;
  if (known_rate && front_end_->SampleRate() != opts_.sample_frequency) {
    return "the features run at " + ToText(front_end_->SampleRate()) + " Hz, the detector at " +
           ToText(opts_.sample_frequency) + " Hz";
  }
  const int32_t net_dim = redezur::aec::nn_model_input_dim(net_model_);
  if (net_dim != front_end_->FeatureDim()) {
    return "the network takes " + ToText(net_dim) + " inputs, the features have " +
           ToText(front_end_->FeatureDim());
  }
  return "";
}

// Splits the list at commas and skips empty pieces, so "1,,5" gives 1 and 5, and empty text gives
// an empty list. Order and duplicates are kept.
void NNVad::ReadSilenceIds() {
  sil_ids_.clear();
  const std::string& text = opts_.sil_pdf_ids;
  size_t begin = 0;
  // The bound includes the end of the text, where find returns npos and comma becomes the size.
  // Since begin then moves one past the size, the loop ends after a trailing comma or the last
  // piece.
  while (begin <= text.size()) {
    size_t comma = text.find(',', begin);
    if (comma == std::string::npos) comma = text.size();
    if (comma > begin) {
      const std::string piece = text.substr(begin, comma - begin);
      // Sign and decimal digits up to the first other character.
      sil_ids_.push_back(static_cast<int32_t>(std::strtol(piece.c_str(), nullptr, 10)));
    }
    begin = comma + 1;
  }
}

// Resets the per-stream detection state and empties the smoothing window. Options, callbacks, the
// id and the failed frame count are left alone, as are the buffered audio and pieces.
void NNVad::ClearDetection() {
  // Frame numbers count from 0, so -1 marks a boundary that has not been found.
  start_frame_ = -1;
  end_frame_ = -1;
  state_code_ = kVadWaitingForSpeech;
  noise_level_ = -100.0f;
  next_frame_ = 0;
  last_voice_frame_ = 0;
  last_silence_frame_ = -1;
  silence_run_ = 0;
  ended_segments_ = 0;
  noise_energy_ = 1.0f;
  run_frames_ = 0;
  window_.Clear();
}

void NNVad::ResetId() { id_ = "default_id"; }

// A null or empty id keeps the current one, so the log prefix is not blanked by accident; ResetId
// is the way back to the default.
void NNVad::SetId(const char* id) {
  if (id != nullptr && id[0] != '\0') id_ = id;
}

// The sample rate alone decides the result. The checks after it log an error for a bad value and
// carry on, so kVadParamsOk does not mean that every option passed.
int32_t NNVad::CheckParams() {
  const NNVadOptions& o = opts_;
  auto debug = [this](const std::string& text) {
    DERADUDO_LOG_FROM("Debug", "CheckParams") << Prefix() << text;
  };
  auto error = [this](const std::string& text) {
    DERADUDO_LOG_FROM("Error", "CheckParams") << Prefix() << text;
  };
  // Returning here skips the remaining checks, so a bad rate hides other complaints from the log.
  if (o.sample_frequency != 8000 && o.sample_frequency != 16000) {
    error("error: sample_rate = " + ToText(o.sample_frequency) + ", must be 8000 or 16000 !\n");
    return kVadParamsBadSampleRate;
  }
  debug("vad_opts sample_rate = " + ToText(o.sample_frequency));
  if (o.max_end_silence_time < 1) {
    error("error: max_end_silence_time = " + ToText(o.max_end_silence_time) +
          ", must be greater than 0~\n");
  } else {
    debug("vad_opts max_end_silence_time = " + ToText(o.max_end_silence_time));
  }
  if (o.max_start_silence_time < 1) {
    error("error: max_start_silence_time = " + ToText(o.max_start_silence_time) +
          ", must be greater than 0~\n");
  } else {
    debug("vad_opts max_start_silence_time = " + ToText(o.max_start_silence_time));
  }
  if (o.detect_mode != 0 && o.detect_mode != 1) {
    error("error: detect_mode = " + ToText(o.detect_mode) + ", must be 0 or 1\n");
  } else {
    debug("vad_opts detect_mode = " + ToText(o.detect_mode));
  }
  if (o.window_size < 1) {
    error("error: window_size = " + ToText(o.window_size) + ", must be greater than 0~\n");
  } else {
    debug("vad_opts window_size_ms = " + ToText(o.window_size));
  }
  // Equality passes: with a 200 ms window a threshold of 200 is accepted and 210 is logged as an
  // error. The speech-to-silence threshold follows the same rule.
  if (o.sil_to_speech_time_thres > o.window_size) {
    error("error: sil_to_speech_thres = " + ToText(o.sil_to_speech_time_thres) +
          ", greater than window_size" + ToText(o.window_size) + "\n");
  } else {
    debug("vad_opts sil_to_speech_time_thres = " + ToText(o.sil_to_speech_time_thres));
  }
  if (o.speech_to_sil_time_thres > o.window_size) {
    error("error: speech_to_sil_thres = " + ToText(o.speech_to_sil_time_thres) +
          ", greater than window_size" + ToText(o.window_size) + "\n");
  } else {
    debug("vad_opts speech_to_sil_time_thres = " + ToText(o.speech_to_sil_time_thres));
  }
  // Both ends of the range are allowed, so exactly 1 and exactly 2 pass.
  if (o.speech_to_noise_ratio > 2.0f || o.speech_to_noise_ratio < 1.0f) {
    error("error: speech_2_noise_ratio = " + ToText(o.speech_to_noise_ratio) +
          ", should be between 1 and 2\n");
  } else {
    debug("vad_opts speech_2_noise_ratio = " + ToText(o.speech_to_noise_ratio));
  }
  if (o.do_time_extend != 0 && o.do_time_extend != 1) {
    error("error: extend_time_flag = " + ToText(o.do_time_extend) + ", should be 0 or 1\n");
  } else {
    debug("vad_opts do_extend = " + ToText(o.do_time_extend));
  }
  if (o.lookback_time_start_point < 10) {
    error("error: lookback_time_start_point = " + ToText(o.lookback_time_start_point) +
          ", should be greater than 10 ms \n");
  } else {
    debug("vad_opts lookback_time_start_point = " + ToText(o.lookback_time_start_point));
  }
  if (o.lookahead_time_end_point < 10) {
    error("error: lookahead_time_end_point = " + ToText(o.lookahead_time_end_point) +
          ", should be greater than 10 ms\n");
  } else {
    debug("vad_opts lookahead_time_end_point = " + ToText(o.lookahead_time_end_point));
  }
  debug("vad_opts max_single_segment_time = " + ToText(o.max_single_segment_time));
  debug("vad_opts speech_noise_thres = " + ToText(o.speech_noise_thres));
  return kVadParamsOk;
}

// Takes a rate in Hz or a short code: 0 stands for 8000 and 1 for 16000. Anything else is refused
// and the old rate stays.
bool NNVad::SetSampleRate(int32_t rate) {
  if (rate == 0) rate = 8000;
  if (rate == 1) rate = 16000;
  if (rate != 8000 && rate != 16000) {
    DERADUDO_LOG_FROM("Error", "SetSampleRate")
        << Prefix() << "Invalid pcm sampleRate, only support 8000 or 16000 !\n";
    return false;
  }
  opts_.sample_frequency = rate;
  return true;
}

bool NNVad::SetWindowSize(int32_t ms) {
  if (ms <= 0) {
    DERADUDO_LOG_FROM("Error", "SetWindowSize")
        << Prefix() << "error: window_size" << ms << " must be greater than 0~\n";
    return false;
  }
  // The upper bound is tested before either copy changes, so a refused size leaves the options and
  // the window agreeing with each other.
  if (ms > NNVadOptions::kMaxWindowMs) {
    DERADUDO_LOG_FROM("Error", "SetWindowSize")
        << Prefix() << "error: window_size" << ms << " must be at most "
        << NNVadOptions::kMaxWindowMs << "\n";
    return false;
  }
  opts_.window_size = ms;
  // The window keeps its own setting, so writing the option alone would not change the smoothing.
  window_.SetWindowMs(ms);
  return true;
}

bool NNVad::SetEndSilence(int32_t ms) {
  if (ms <= 0) {
    DERADUDO_LOG_FROM("Error", "SetEndSilence")
        << Prefix() << "error: max_end_silence_time" << ms << " must be greater than 0~\n";
    return false;
  }
  opts_.max_end_silence_time = ms;
  // The limit is derived from the option and has to be recomputed here; with a 150 ms threshold,
  // 1000 ms gives 850.
  end_silence_limit_ = ms - opts_.speech_to_sil_time_thres;
  return true;
}

bool NNVad::SetStartSilence(int32_t ms) {
  if (ms <= 0) {
    DERADUDO_LOG_FROM("Error", "SetStartSilence")
        << Prefix() << "error: max_start_silence_time" << ms << " must be greater than 0~\n";
    return false;
  }
  opts_.max_start_silence_time = ms;
  return true;
}

bool NNVad::SetSil2SpeechThres(int32_t ms) {
  if (ms <= 0) {
    DERADUDO_LOG_FROM("Error", "SetSil2SpeechThres")
        << Prefix() << "error: sil_to_speech_thres" << ms << " must be greater than 0\n";
    return false;
  }
  opts_.sil_to_speech_time_thres = ms;
  window_.SetStartMs(ms);
  return true;
}

bool NNVad::SetSpeech2SilThres(int32_t ms) {
  if (ms <= 0) {
    DERADUDO_LOG_FROM("Error", "SetSpeech2SilThres")
        << Prefix() << "error: speech_to_sil_time" << ms << " must be greater than 0\n";
    return false;
  }
  opts_.speech_to_sil_time_thres = ms;
  window_.SetEndMs(ms);
  return true;
}

bool NNVad::SetDetectMode(int32_t mode) {
  if (mode < 0) {
    DERADUDO_LOG_FROM("Error", "SetDetectMode")
        << Prefix() << "error: detect-mode" << mode << " must be greater than 0 or eq 0\n";
    return false;
  }
  opts_.detect_mode = mode;
  return true;
}

// Takes any value, including zero and negative ones, and reports success.
bool NNVad::SetMaxSegmentTime(int32_t ms) {
  opts_.max_single_segment_time = ms;
  return true;
}

bool NNVad::SetDetectStart(bool flag) {
  opts_.voice_start_detect_flag = flag;
  return true;
}

bool NNVad::SetDetectEnd(bool flag) {
  opts_.voice_end_detect_flag = flag;
  return true;
}

// Turns the lookback time into whole frames, dropping the remainder: 205 ms at 10 ms per frame
// gives 20.
int32_t NNVad::LookbackFrames() const {
  // The frame length test also guards the division below against zero.
  if (opts_.do_time_extend == 0 || frame_ms_ <= 0) return 0;
  return opts_.lookback_time_start_point / frame_ms_;
}

// Adds the smoothing window's length to the extra lookback, both in frames, then converts to
// milliseconds: 20 window frames plus 20 lookback frames at 10 ms give 400.
int32_t NNVad::GetStartLookbackTime() const {
  return (window_.size() + LookbackFrames()) * frame_ms_;
}

void NNVad::UnavailableOperation() { throw std::runtime_error("not worked now"); }

// Maps a level from -1 to 1 linearly onto the low to high threshold range, clamping outside values
// first. With low 0.2 and high 0.8, level 0 gives 0.5 and level 0.5 gives 0.65.
void NNVad::SetSpeechNoiseThresLevel(float level) {
  const double l = std::min(std::max(static_cast<double>(level), -1.0), 1.0);
  const double low = opts_.speech_noise_thres_low;
  const double high = opts_.speech_noise_thres_high;
  opts_.speech_noise_thres = static_cast<float>(low + (l * 0.5 + 0.5) * (high - low));
}

// Inverse of SetSpeechNoiseThresLevel: with low 0.2 and high 0.8, a threshold of 0.65 gives back
// 0.5. The result is not clamped, so a threshold set elsewhere outside the range gives a level
// beyond -1 or 1.
float NNVad::GetSpeechNoiseThresLevel() const {
  const float low = opts_.speech_noise_thres_low;
  const float high = opts_.speech_noise_thres_high;
  return (opts_.speech_noise_thres - low) * 2.0f / (high - low) - 1.0f;
}

// Returns false for an unknown name and for text that does not parse, and the option then keeps
// its value. GetParam knows more names than can be set here.
bool NNVad::SetParam(const char* name, const char* value) {
  if (name == nullptr || value == nullptr) return false;
  const std::string n(name);
  if (n == "speech-noise-thres") return ParseFloat(value, &opts_.speech_noise_thres);
  if (n == "max-end-silence-time") return ParseInt32(value, &opts_.max_end_silence_time);
  if (n == "max-start-silence-time") return ParseInt32(value, &opts_.max_start_silence_time);
  if (n == "vad-model-has-prior") return ParseBool(value, &opts_.vad_model_has_prior);
  return false;
}

// Replaces the string in *value with a new one that the caller must free with delete[]. For an
// unknown name it returns before touching *value.
bool NNVad::GetParam(const char* name, char** value) {
  if (name == nullptr || value == nullptr) return false;
  const std::string n(name);
  std::string text;
  if (n == "speech-noise-thres") {
    text = ToText(opts_.speech_noise_thres);
  } else if (n == "start-point-speech-noise-thres") {
    text = ToText(opts_.start_point_speech_noise_thres);
  } else if (n == "detection-block-size") {
    text = ToText(opts_.detection_block_size);
  } else if (n == "lookback-time-start-point") {
    text = ToText(opts_.lookback_time_start_point);
  } else if (n == "lookahead-time-end-point") {
    text = ToText(opts_.lookahead_time_end_point);
  } else if (n == "max-end-silence-time") {
    text = ToText(opts_.max_end_silence_time);
  } else if (n == "max-start-silence-time") {
    text = ToText(opts_.max_start_silence_time);
  } else if (n == "vad-model-has-prior") {
    text = opts_.vad_model_has_prior ? "true" : "false";
  } else {
    return false;
  }
  // The old buffer is freed here, so *value must be null or come from new[] on entry; an
  // uninitialised pointer or a literal would break this.
  delete[] * value;
  *value = new char[text.size() + 1];
  // The extra byte copies the terminating NUL.
  std::memcpy(*value, text.c_str(), text.size() + 1);
  return true;
}

bool NNVad::SetSNRMode(int32_t mode) {
  if (mode < 0) {
    DERADUDO_LOG_FROM("Error", "SetSNRMode")
        << "error: snr-mode" << mode << " must be greater than 0 or eq 0\n";
    return false;
  }
  opts_.snr_mode = mode;
  // Choosing any SNR mode, 0 included, also turns this flag on, and no setter here turns it off
  // again.
  opts_.new_api_mode = true;
  return true;
}

void NNVad::UpdateSNR(PimVadResult* result) {
  // The second argument is samples per millisecond: 16 at 16000 Hz and 8 at 8000 Hz.
  snr_.Update(snr_audio_, opts_.sample_frequency / 1000, opts_.snr_mode, final_, result);
}

void NNVad::SetVoiceDetectedCallback(VadFrameCallback cb, void* user) {
  detected_cb_ = cb;
  detected_user_ = user;
}

// The start and end callbacks share one flag for their form, so the last registration of either
// decides it for both. Register both in the same form.
void NNVad::SetVoiceStartCallback(VadFrameCallback cb, void* user) {
  start_cb_ = cb;
  start_user_ = user;
  callbacks_take_fake_ = false;
}

void NNVad::SetVoiceEndCallback(VadFrameCallback cb, void* user) {
  end_cb_ = cb;
  end_user_ = user;
  callbacks_take_fake_ = false;
}

// Overwrites the same user pointer as the plain form, while the plain callback pointer itself
// stays stored.
void NNVad::SetVoiceStartCallback(VadFakeFrameCallback cb, void* user) {
  start_fake_cb_ = cb;
  start_user_ = user;
  callbacks_take_fake_ = true;
}

void NNVad::SetVoiceEndCallback(VadFakeFrameCallback cb, void* user) {
  end_fake_cb_ = cb;
  end_user_ = user;
  callbacks_take_fake_ = true;
}

void NNVad::SetSilenceFrameCallback(VadFrameCallback cb, void* user) {
  silence_cb_ = cb;
  silence_user_ = user;
}

}  // namespace deradudo
