// AudioEngine: life cycle and control of the canceller, detector and spotter.
#include "engine/audio/audio_engine.h"

#include <json/json.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <exception>

#include "common/engine_core/fe/stream_resampler.h"
#include "common/engine_core/vad/pim_vad.h"
#include "dialog/session/orv_protocol_mode.h"
#include "engine/audio/audio_engine_codes.h"
#include "engine/audio/audio_process_handler.h"
#include "engine/conversation/conv_engine.h"
#include "engine/policy/framework/conv_process_policy.h"
#include "engine/policy/framework/recording_names.h"
#include "runtime/json/json_helpers.h"
#include "runtime/log/log_macros.h"
#include "runtime/util/data_utils.h"
#include "runtime/util/path_utils.h"
#include "runtime/util/time_utils.h"

namespace redezur {

namespace {

constexpr const char* kTag = "AudioEngine";
// Four hours in milliseconds (4 * 3600 * 1000), kept as text because the detector takes its
// parameters as strings.
constexpr const char* kLongTimeout = "14400000";
// The detector's resampler: pass band to 99% of the lower Nyquist rate,
// six zero crossings each side.
constexpr float kResampleCutoff = 0.99f;
constexpr int32_t kResampleZeros = 6;
// The one rate of the canceller's front end and of the spotter.
constexpr int kEngineRate = 16000;
// How long a pause waits for a frame still on its routes: one frame's
// routes (detector, rings, a send the transport bounds) on a busy machine.
constexpr std::chrono::milliseconds kPassedOnWait(2000);

const char* EnableText(bool value) { return value ? "enable" : "disable"; }

// A steady clock, for durations only: it does not jump when the system time is set, and its value
// is no time of day.
int64_t NowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

}  // namespace

// The callbacks get the ConvEngine as their user pointer, not this object. A null owner is
// tolerated here, but the methods below that read the configuration dereference owner_.
AudioEngine::AudioEngine(ConvEngine* owner)
    : owner_(owner), handle_(owner != nullptr ? owner->handle : nullptr) {
  aec_callbacks_.asr = &AudioEngine::AecToAsrCallback;
  aec_callbacks_.vad = &AudioEngine::AecToVadCallback;
  aec_callbacks_.stereo = &AudioEngine::AecToVadAndAsrCallback;
  aec_callbacks_.user = owner;
}

// The canceller goes first, because the frames its thread delivers take routes that reach the
// detector. Each component is released under its own mutex, and no two of them are held together.
AudioEngine::~AudioEngine() {
  {
    std::lock_guard<std::mutex> lock(aec_mutex_);
    aec_.reset();
  }
  {
    std::lock_guard<std::mutex> lock(vad_mutex_);
    if (vad_ != nullptr) vad_->ReleaseResult(&vad_result_);
    Vad::Destroy(vad_);
    vad_ = nullptr;
  }
  {
    std::lock_guard<std::mutex> lock(kws_mutex_);
    voredurera::Kws::Destroy(&kws_);
    kws_ = nullptr;  // Destroy leaves the pointer to its caller
  }
}

// Checks the rates, then creates the detector, the spotter and the canceller in that order, under
// engine_mutex_; each Create method takes its component's mutex inside it. The first error is
// returned at once, and the engines made before it stay until Uninitialize.
int AudioEngine::Initialize() {
  std::lock_guard<std::mutex> lock(engine_mutex_);
  const ConvConfig& config = owner_->config;
  ConvProcessPolicy* policy = owner_->policy.get();
  RZ_LOGI(kTag, "[%p] Initialize -->>", handle_);
  // When this is false CreateAecEngine still runs: the AecItf it makes then passes the raw
  // microphone audio through.
  const bool enable_aec = config.IsAecEnabled() && !config.IsExternalAecEnabled();
  int mic_rate = config.orv_config.GetSampleRate();
  int ref_rate = config.orv_config.GetOutboundSampleRate();
  // Filled in before the check below, so an unset microphone rate counts as 16000 and is accepted.
  if (mic_rate < 1) mic_rate = 16000;
  if (ref_rate < 1) ref_rate = 48000;
  // The canceller and the spotter take 16 kHz audio only (the detector's is
  // resampled for it): at another rate they would work on audio they
  // misread, or not start.
  const struct {
    bool on;
    const char* name;
    const char* key;
  } fixed_rate[] = {{enable_aec, "echo canceller", "enable_aec_module"},
                    {config.IsKwsEnabled() && !config.IsExternalKwsEnabled(), "keyword spotter",
                     "enable_kws_module"}};
  // Runs before any engine is created, so a refusal leaves nothing to undo. A 48000 Hz microphone
  // is refused if the local canceller or spotter is on, and accepted if the detector is the one
  // local engine.
  for (const auto& engine : fixed_rate) {
    if (engine.on && mic_rate != kEngineRate) {
      RZ_LOGE(kTag,
              "[%p] inbound sample_rate %d cannot go through the local %s, which takes %d; "
              "capture at %d or set \"%s\" false.",
              handle_, mic_rate, engine.name, kEngineRate, kEngineRate, engine.key);
      return kUnsupportedSampleRate;
    }
  }
  if (config.IsVadEnabled() && !config.IsExternalVadEnabled()) {
    RZ_LOGD(kTag, "[%p] %s VAD and %s external-VAD, will create local VAD.", handle_,
            EnableText(config.IsVadEnabled()), EnableText(config.IsExternalVadEnabled()));
    const int code = CreateVadEngine();
    if (code != 0) return code;
    if (policy != nullptr) policy->vad_created = true;
  } else {
    RZ_LOGD(kTag, "[%p] %s VAD and %s external-VAD, will not create local VAD.", handle_,
            EnableText(config.IsVadEnabled()), EnableText(config.IsExternalVadEnabled()));
  }
  if (config.IsKwsEnabled() && !config.IsExternalKwsEnabled()) {
    RZ_LOGD(kTag, "[%p] %s KWS and %s external-KWS, will create local KWS.", handle_,
            EnableText(config.IsKwsEnabled()), EnableText(config.IsExternalKwsEnabled()));
    const int code = CreateKwsEngine();
    if (code != 0) return code;
    if (policy != nullptr) policy->kws_created = true;
  } else {
    RZ_LOGD(kTag, "[%p] %s KWS and %s external-KWS, will not create local KWS.", handle_,
            EnableText(config.IsKwsEnabled()), EnableText(config.IsExternalKwsEnabled()));
  }
  const int code = CreateAecEngine(enable_aec, mic_rate, ref_rate);
  if (code == 0 && policy != nullptr) policy->aec_created = true;
  return code;
}

// The canceller goes last, so a frame can still come out after the detector and spotter are gone.
// UpdateVadData and UpdateKwsData find the null pointer under their mutex and answer with an error
// code.
int AudioEngine::Uninitialize() {
  std::lock_guard<std::mutex> lock(engine_mutex_);
  const ConvConfig& config = owner_->config;
  if (config.IsVadEnabled() && vad_ != nullptr) DestroyVadEngine();
  if (config.IsKwsEnabled() && kws_ != nullptr) DestroyKwsEngine();
  DestroyAecEngine();
  return 0;
}

// Both calls lock engine_mutex_ themselves, and a std::mutex cannot be locked twice by one thread,
// so it is not held across them. Another call may run in between and find the engines gone.
int AudioEngine::Reinitialize() {
  Uninitialize();
  return Initialize();
}

// An existing detector is refused, not replaced: DestroyVadEngine has to come first. A missing
// configuration file is just warned about, and Vad::Create decides whether it can do without.
int AudioEngine::CreateVadEngine() {
  std::lock_guard<std::mutex> lock(vad_mutex_);
  if (vad_ != nullptr) {
    RZ_LOGE(kTag, "[%p] VAD has created.", handle_);
    return kVadExistsOrMissing;
  }
  workspace_ = owner_->config.GetWorkspace();
  std::string file_name = "vq_cei.json";
  vad_config_path_ = JoinPath(workspace_, file_name);
  if (!PathExists(vad_config_path_.c_str())) {
    RZ_LOGW(kTag, "[%p] check config file failed: %s", handle_, vad_config_path_.c_str());
  }
  vad_ = Vad::Create(vad_config_path_.c_str(), workspace_.c_str(),
                     owner_->config.GetConvMode() == kModeMixKwsDuplex, "default");
  if (vad_ == nullptr) {
    RZ_LOGE(kTag, "[%p] VAD create failed.", handle_);
    return kVadCreateFailed;
  }
  vad_detecting_ = false;
  vad_listener_.SetOwner(this);
  vad_->SetListener(&vad_listener_);
  // The detector hears the microphone at its own rate: its frames and
  // times are then the microphone's.
  int in_rate = owner_->config.orv_config.GetSampleRate();
  if (in_rate < 1) in_rate = 16000;
  const int vad_rate = vad_->SampleRate();
  // Dropped first, because a resampler from an earlier detector may have been built for other
  // rates; with equal rates none is made and the samples go in directly.
  vad_resampler_.reset();
  if (vad_rate > 0 && vad_rate != in_rate) {
    try {
      // The cutoff follows the lower of the two rates: from 48000 to 16000 it is 0.99 * 0.5 *
      // 16000 = 7920 Hz, just under the 8000 Hz above which the lower rate would alias.
      vad_resampler_.reset(new deradudo::StreamResampler(
          in_rate, vad_rate,
          kResampleCutoff * 0.5f * static_cast<float>(std::min(in_rate, vad_rate)),
          kResampleZeros));
    } catch (const std::exception&) {
      RZ_LOGE(kTag, "[%p] no resampler from the microphone's %d Hz to the detector's %d Hz.",
              handle_, in_rate, vad_rate);
      // Destroyed again so that a non-null vad_ keeps meaning a detector that can be fed; without
      // its resampler it would hear audio at the wrong rate.
      Vad::Destroy(vad_);
      vad_ = nullptr;
      return kVadCreateFailed;
    }
    RZ_LOGI(kTag, "[%p] the detector runs at %d Hz, the microphone's %d Hz audio is resampled.",
            handle_, vad_rate, in_rate);
  }
  const ConvConfig& config = owner_->config;
  // The debug switch alone is not enough: without a path there is nowhere to write, and both debug
  // outputs are then turned off explicitly.
  const bool debug = config.GetSaveWavFlag() && !config.GetDebugPath().empty();
  SetVadParam("vad_param_is_input_debug_enable", debug ? "true" : "false", 32);
  SetVadParam("vad_param_is_output_debug_enable", debug ? "true" : "false", 32);
  if (debug) {
    DirUtils::CreateDebugDir(config.GetDebugPath().c_str());
    SetVadParam("vad_param_debug_path", config.GetDebugPath(), 256);
  }
  SetVadParam("vad_param_front_timeout_interval", kLongTimeout, 32);
  // The code of this last parameter alone becomes the result. SetVadParam logs the outcome of the
  // earlier ones.
  const int last = SetVadParam("vad_param_tail_timeout_interval", kLongTimeout, 32);
  return last == kVadSuccess ? 0 : last;
}

// Call with vad_mutex_ held and a detector present. The text goes to the detector as it is, and
// the number parsed from it is for the log. In keyword mode the log adds the speech states, since
// the timeouts chosen by StartVadEngine depend on them.
void AudioEngine::SetVadTimeout(const char* key, const std::string& ms, bool kws_mode,
                                ConvProcessPolicy* policy) {
  const int code = vad_->SetParam(key, ms.c_str(), 32);
  const bool ok = code == kVadSuccess || code == 0;
  const int value = std::atoi(ms.c_str());
  if (kws_mode && policy != nullptr) {
    const std::string speech = policy->GetSpeechStateString(policy->speech_state.load());
    const std::string sub = policy->GetSpeechStateString(policy->sub_speech_state.load());
    if (ok) {
      RZ_LOGI(kTag, "[%p] set %s (%dms) success when %s/%s.", handle_, key, value, speech.c_str(),
              sub.c_str());
    } else {
      RZ_LOGE(kTag, "[%p] set %s (%dms) failed when %s/%s.", handle_, key, value, speech.c_str(),
              sub.c_str());
    }
  } else if (ok) {
    RZ_LOGI(kTag, "[%p] set %s (%dms) success.", handle_, key, value);
  } else {
    RZ_LOGE(kTag, "[%p] set %s (%dms) failed.", handle_, key, value);
  }
}

// Joins the time and an identifier with an underscore. The KESTRUM protocol uses the task id from
// its configuration, other protocols the local task id.
std::string AudioEngine::DetectionRunName() const {
  const ConvConfig& config = owner_->config;
  const std::string id = config.orv_config.GetWsProtocolVersion() == KESTRUM
                             ? config.orv_config.GetTaskId()
                             : config.GetLocalTaskId();
  // The run names a debug directory: the service's id never leaves it.
  return GetTimeString(1) + "_" + recording_names::SafeId(id);
}

// Call with vad_mutex_ held and a detector present. kVadSuccess and plain 0 both count as success,
// and the raw code is returned for callers that compare it.
int AudioEngine::SetVadParam(const char* key, const std::string& value, int capacity) {
  const int code = vad_->SetParam(key, value.c_str(), capacity);
  if (code == kVadSuccess || code == 0) {
    RZ_LOGI(kTag, "[%p] set %s (%s) success.", handle_, key, value.c_str());
  } else {
    RZ_LOGE(kTag, "[%p] set %s (%s) failed.", handle_, key, value.c_str());
  }
  return code;
}

int AudioEngine::DestroyVadEngine() {
  std::lock_guard<std::mutex> lock(vad_mutex_);
  if (vad_ == nullptr) {
    RZ_LOGE(kTag, "[%p] VAD has destroyed.", handle_);
    return kVadExistsOrMissing;
  }
  // The result is released through the detector's own method, so this must come before Destroy.
  vad_->ReleaseResult(&vad_result_);
  const int code = Vad::Destroy(vad_);
  vad_ = nullptr;
  vad_detecting_ = false;
  return code == kVadSuccess ? 0 : code;
}

// Chooses the timeouts for this run and starts the detector. Outside keyword mode both stay at
// four hours and the end of speech is not detected. In keyword mode the choice follows the speech
// state, which counts as silent when there is no policy.
int AudioEngine::StartVadEngine(bool full_detection) {
  std::lock_guard<std::mutex> lock(vad_mutex_);
  if (vad_ == nullptr) {
    RZ_LOGE(kTag, "[%p] VAD has destroyed.", handle_);
    return kVadExistsOrMissing;
  }
  const int64_t start = NowMs();
  const ConvConfig& config = owner_->config;
  ConvProcessPolicy* policy = owner_->policy.get();
  const int32_t speech = policy != nullptr ? policy->speech_state.load() : kSpeechSilent;
  const bool kws_mode = config.GetConvMode() == kModeMixKwsDuplex;
  std::string front = kLongTimeout;
  std::string tail = kLongTimeout;
  bool detect_end = false;
  // Waiting for a keyword, or full detection asked for: the end of speech is detected with the
  // configured tail timeout, while the front one stays at four hours. This test comes first, so
  // full_detection wins over an awake state.
  if (kws_mode && (speech == kSpeechSilent || full_detection)) {
    detect_end = true;
    tail = std::to_string(config.GetVadAsleepTailTimeout());
    // An empty text means that the parameter is not set for this run, so a configured value below
    // 1 leaves the detector with what it had.
    if (config.GetVadAsleepTailTimeout() < 1) tail.clear();
  } else if (kws_mode && (speech == kSpeechKwsAwake || speech == kSpeechKwsAwakeNew)) {
    front = std::to_string(config.GetVadAwakeFrontTimeout());
    if (config.GetVadAwakeFrontTimeout() < 1) front.clear();
    tail.clear();
  } else if (kws_mode) {
    tail.clear();
  }
  vad_->SetParam("vad_param_is_detect_start", "true", 32);
  vad_->SetParam("vad_param_is_detect_end", detect_end ? "true" : "false", 32);
  vad_->SetParam("vad_param_work_stage", "asleep", 32);
  // Nesting the tail inside the front test loses nothing: the front is cleared in the awake case
  // alone, and that case clears the tail as well.
  if (!front.empty()) {
    SetVadTimeout("vad_param_front_timeout_interval", front, kws_mode, policy);
    if (!tail.empty()) SetVadTimeout("vad_param_tail_timeout_interval", tail, kws_mode, policy);
  }
  const std::string name = DetectionRunName();
  const std::string debug_dir = config.GetDebugPath() + "/" + name;
  // Without a debug path there is no directory to make (not one at /).
  if (config.GetSaveWavFlag() && !config.GetDebugPath().empty()) {
    DirUtils::CreateDebugDir(debug_dir.c_str());
    RZ_LOGD(kTag, "[%p] create debug dir in HandleVadCmdStart: %s", handle_, debug_dir.c_str());
  }
  const int code = vad_->Start(name.c_str());
  if (code == kVadSuccess || code == 0) {
    // Set after a successful start only, so that StopVadEngine has nothing to do after a failed
    // one.
    vad_detecting_ = true;
    RZ_LOGI(kTag, "[%p] VAD start finish, cost %llu ms.", handle_,
            static_cast<unsigned long long>(NowMs() - start));
    return 0;
  }
  RZ_LOGE(kTag, "[%p] VAD start failed:%d, cost %llu ms.", handle_, code,
          static_cast<unsigned long long>(NowMs() - start));
  return code;
}

int AudioEngine::StopVadEngine() {
  std::lock_guard<std::mutex> lock(vad_mutex_);
  if (vad_ == nullptr) {
    RZ_LOGE(kTag, "[%p] VAD has destroyed.", handle_);
    return kVadExistsOrMissing;
  }
  // A restart can come before the first start (the service may be listening
  // before the engines start): with no run there is nothing to stop.
  if (!vad_detecting_) {
    RZ_LOGD(kTag, "[%p] VAD is not detecting, nothing to stop.", handle_);
    return 0;
  }
  const int64_t start = NowMs();
  vad_->SetStopping(true);
  // Detection is finished before the detector is stopped, so the last result still comes out and
  // can be released in between.
  vad_->FinishDetectionWithResult(&vad_result_);
  ReleaseVadResultWithSegments();
  const int code = vad_->Stop();
  vad_->SetStopping(false);
  // Cleared whatever Stop returned: a later stop then finds no run, and a restart goes on to its
  // start.
  vad_detecting_ = false;
  if (code == kVadSuccess || code == 0) {
    RZ_LOGI(kTag, "[%p] VAD stop finish, cost %llu ms.", handle_,
            static_cast<unsigned long long>(NowMs() - start));
    return 0;
  }
  RZ_LOGE(kTag, "[%p] VAD stop failed:%d, cost %llu ms.", handle_, code,
          static_cast<unsigned long long>(NowMs() - start));
  return code;
}

// Feeds one block of 16-bit audio to the detector, resampled if the rates differ. It takes
// vad_mutex_ and not engine_mutex_, so the routes can call it while another thread holds the
// engine mutex. Null or empty input is ignored with 0.
int AudioEngine::UpdateVadData(const uint8_t* data, int length) {
  std::lock_guard<std::mutex> lock(vad_mutex_);
  if (vad_ == nullptr) {
    RZ_LOGE(kTag, "[%p] VAD has destroyed.", handle_);
    return kVadExistsOrMissing;
  }
  if (length < 1 || data == nullptr) return 0;
  ConvProcessPolicy* policy = owner_->policy.get();
  // The recording gets the bytes as they arrived, at the microphone's rate, before any resampling.
  if (policy != nullptr && policy->to_vad_file.IsOpen()) policy->to_vad_file.Write(data, length);
  // Whole samples only: 321 bytes count as 160. The buffer grows and is not shrunk, so steady
  // input stops allocating.
  size_t count = static_cast<size_t>(length / 2);
  if (samples_.size() < count) samples_.resize(count);
  DataUtils::CopyBytesToShorts(data, length, samples_.data());
  if (vad_resampler_ != nullptr) {
    vad_input_.assign(samples_.begin(), samples_.begin() + static_cast<long>(count));
    vad_resampler_->Resample(vad_input_.data(), static_cast<int64_t>(count), false,
                             &vad_resampled_);
    count = vad_resampled_.size();
    // A short block may give no output from the resampler; there is nothing for the detector then,
    // and it is not an error.
    if (count == 0) return 0;
    // Raising the rate gives more samples than came in: 80 samples at 8000 Hz become about 160 at
    // 16000 Hz.
    if (samples_.size() < count) samples_.resize(count);
    for (size_t i = 0; i < count; ++i) {
      // Filtering can overshoot the 16-bit range, and converting a float outside it to int16_t is
      // undefined. A value of 32770.2 is rounded to 32770 and then limited to 32767.
      const float v = std::round(vad_resampled_[i]);
      samples_[i] = static_cast<int16_t>(std::max(-32768.0f, std::min(32767.0f, v)));
    }
  }
  const int code =
      vad_->UpdateDataWithResult(samples_.data(), static_cast<uint32_t>(count), &vad_result_);
  ReleaseVadResultWithSegments();
  return code == kVadSuccess ? 0 : code;
}

void AudioEngine::ReleaseVadResultWithSegments() {
  // A result without segments is kept and handed to the next update; one with segments has served
  // its purpose and is given back. Call with vad_mutex_ held.
  if (vad_result_ != nullptr && vad_result_->segment_count > 0) vad_->ReleaseResult(&vad_result_);
}

bool AudioEngine::VadNeedsRestart() {
  std::lock_guard<std::mutex> lock(vad_mutex_);
  if (vad_ == nullptr) {
    RZ_LOGE(kTag, "[%p] VAD has destroyed.", handle_);
    // No detector answers no, so RestartVad without force then skips the restart.
    return false;
  }
  return vad_->NeedRestart();
}

// Uses the Engine methods because engine_mutex_ is already held here; StopVad would lock it a
// second time. The stop's code is not looked at: the start alone decides the result.
int AudioEngine::RestartVad(bool force, bool full_detection) {
  std::lock_guard<std::mutex> lock(engine_mutex_);
  if (force || VadNeedsRestart()) {
    StopVadEngine();
    return StartVadEngine(full_detection);
  }
  RZ_LOGD(kTag, "[%p] skip VAD restart.", handle_);
  return 0;
}

int AudioEngine::StopVad() {
  std::lock_guard<std::mutex> lock(engine_mutex_);
  return StopVadEngine();
}

int AudioEngine::CreateKwsEngine() {
  std::lock_guard<std::mutex> lock(kws_mutex_);
  if (kws_ != nullptr) {
    RZ_LOGE(kTag, "[%p] KWS has created.", handle_);
    return kKwsExistsOrMissing;
  }
  workspace_ = owner_->config.GetWorkspace();
  kws_ = voredurera::Kws::Create(nullptr, workspace_.c_str(), nullptr, "default", 0);
  if (kws_ == nullptr) {
    RZ_LOGE(kTag, "[%p] KWS create failed.", handle_);
    return kKwsCreateFailed;
  }
  kws_listener_.SetOwner(this);
  kws_->SetListener(&kws_listener_);
  const ConvConfig& config = owner_->config;
  if (config.GetSaveWavFlag() && !config.GetDebugPath().empty()) {
    kws_->SetParam("kws_param_is_input_debug_enable", "true", 32);
    kws_->SetParam("kws_param_is_output_debug_enable", "true", 32);
    DirUtils::CreateDebugDir(config.GetDebugPath().c_str());
    kws_->SetParam("kws_param_debug_path", config.GetDebugPath().c_str(), 256);
  } else {
    kws_->SetParam("kws_param_is_input_debug_enable", "false", 32);
  }
  const std::string format = config.orv_config.GetFormat();
  // Any other format leaves both encoder parameters as the spotter has them.
  if (format == "pcm") {
    kws_->SetParam("kws_param_encoder_type", "2", 32);
    kws_->SetParam("kws_param_encoder_type_str", "pcm", 32);
  } else if (format == "opus") {
    kws_->SetParam("kws_param_encoder_type", "0", 32);
    kws_->SetParam("kws_param_encoder_type_str", "opus", 32);
  }
  return 0;
}

int AudioEngine::DestroyKwsEngine() {
  std::lock_guard<std::mutex> lock(kws_mutex_);
  if (kws_ == nullptr) {
    RZ_LOGE(kTag, "[%p] KWS has destroyed.", handle_);
    return kKwsExistsOrMissing;
  }
  const int code = voredurera::Kws::Destroy(&kws_);
  kws_ = nullptr;  // Destroy leaves the pointer to its caller
  return code != 0 ? kKwsDestroyFailed : 0;
}

// Points the debug output at a directory for this run, puts the configured keywords in force
// unless the host has set its own, and starts detection. A keyword failure is logged and the
// spotter still starts; the result reports the start alone.
int AudioEngine::StartKwsEngine() {
  std::lock_guard<std::mutex> lock(kws_mutex_);
  if (kws_ == nullptr) {
    RZ_LOGE(kTag, "[%p] KWS has destroyed.", handle_);
    return kKwsExistsOrMissing;
  }
  const int64_t start = NowMs();
  const ConvConfig& config = owner_->config;
  const std::string debug_dir = config.GetDebugPath() + "/" + DetectionRunName();
  // Without a debug path there is no directory to make (not one at /).
  if (config.GetSaveWavFlag() && !config.GetDebugPath().empty()) {
    DirUtils::CreateDebugDir(debug_dir.c_str());
    RZ_LOGD(kTag, "[%p] create debug dir in HandleKwsCmdStart: %s", handle_, debug_dir.c_str());
    kws_->SetParam("kws_param_is_input_debug_enable", "true", 32);
    kws_->SetParam("kws_param_is_output_debug_enable", "true", 32);
    // The capacity counts the terminating null: "/d/run" has 6 characters and gives 7.
    kws_->SetParam("kws_param_debug_path", debug_dir.c_str(),
                   static_cast<int>(debug_dir.size() + 1));
  } else {
    kws_->SetParam("kws_param_is_input_debug_enable", "false", 32);
    kws_->SetParam("kws_param_is_output_debug_enable", "false", 32);
  }
  const Json::Value word_list = config.GetKwsWordList();
  // A list the host set stays in force; the configured one is only the
  // starting list.
  if (!host_keywords_set_ && word_list.isObject()) {
    const std::string text = config_json::WriteCompact(word_list);
    RZ_LOGD(kTag, "[%p] KWS set keywords : %s.", handle_, text.c_str());
    // The same text goes in twice, first as the keyword list and then, if that was accepted, as
    // the grammar.
    if (kws_->SetKeywords(text.c_str()) != 0) {
      RZ_LOGE(kTag, "[%p] KWS set custom keywords failed, %s.", handle_, text.c_str());
    } else {
      const int code = kws_->LoadGrammar(text.c_str(), 0);
      if (code != 0) {
        RZ_LOGE(kTag, "[%p] KWS set custom keywords list(%s) failed with:%d.", handle_,
                text.c_str(), code);
      } else {
        RZ_LOGI(kTag, "[%p] KWS set custom keywords success, %s.", handle_, text.c_str());
      }
    }
  }
  const int code = kws_->Start("");
  const unsigned long long cost = static_cast<unsigned long long>(NowMs() - start);
  if (code == 0) {
    RZ_LOGI(kTag, "[%p] KWS start finish, cost:%llu ms.", handle_, cost);
    return 0;
  }
  RZ_LOGE(kTag, "[%p] KWS start failed:%d, cost %llu ms.", handle_, code, cost);
  return kKwsStartFailed;
}

int AudioEngine::StopKwsEngine() {
  std::lock_guard<std::mutex> lock(kws_mutex_);
  if (kws_ == nullptr) {
    RZ_LOGE(kTag, "[%p] KWS has destroyed.", handle_);
    return kKwsExistsOrMissing;
  }
  // Detection ends first, then the grammar is unloaded, and the spotter stops last. The codes of
  // the first two steps are not looked at, so Stop is reached in any case.
  kws_->FinishDetection();
  kws_->UnloadGrammar(2);
  if (kws_->Stop() != 0) return kKwsStopFailed;
  RZ_LOGD(kTag, "[%p] KWS stop finish.", handle_);
  return 0;
}

// Feeds the spotter in time order: audio waiting in the handler's ring is older than this frame
// and goes in first. The ring is read in blocks of 320 bytes, so 640 waiting bytes take two
// rounds, and a short read ends the loop. A refused block ends the call with kKwsAudioRefused, and
// this frame is then not offered.
int AudioEngine::UpdateKwsData(const uint8_t* data, int length) {
  std::lock_guard<std::mutex> lock(kws_mutex_);
  if (kws_ == nullptr) {
    RZ_LOGE(kTag, "[%p] KWS has destroyed.", handle_);
    return kKwsExistsOrMissing;
  }
  RingBuffer& ring = owner_->audio_handler->kws;
  if (!ring.IsEmpty()) {
    RZ_LOGI(kTag, "[%p] %dbytes KWS data in kws_rb should be processed.", handle_,
            ring.GetFilledSize());
    uint8_t block[320];
    while (!ring.IsEmpty() && ring.Read(block, sizeof(block)) == sizeof(block)) {
      if (kws_->UpdateData(block, sizeof(block)) != 0) return kKwsAudioRefused;
      // The rest, and this frame after it, stay for the awake path.
      if (kws_->KeywordHeardOut()) {
        // The frame is put behind what is left in the ring, which keeps the audio after the
        // keyword in one piece and in order.
        if (length >= 1 && data != nullptr) ring.Write(data, length);
        return 0;
      }
    }
  }
  // Reached once the ring holds no further full block, or held nothing at all.
  if (length >= 1 && data != nullptr && kws_->UpdateData(data, length) != 0) {
    return kKwsAudioRefused;
  }
  return 0;
}

bool AudioEngine::KwsNeedsRestart() {
  std::lock_guard<std::mutex> lock(kws_mutex_);
  if (kws_ == nullptr) {
    RZ_LOGE(kTag, "[%p] KWS has destroyed.", handle_);
    return false;
  }
  return kws_->NeedRestart();
}

bool AudioEngine::KwsKeywordHeardOut() {
  std::lock_guard<std::mutex> lock(kws_mutex_);
  return kws_ != nullptr && kws_->KeywordHeardOut();
}

// Unlike KwsNeedsRestart, this logs nothing for a missing spotter, which here is simply one that
// does not run.
bool AudioEngine::KwsRunning() {
  std::lock_guard<std::mutex> lock(kws_mutex_);
  return kws_ != nullptr && !kws_->NeedRestart();
}

int AudioEngine::StartKws() {
  std::lock_guard<std::mutex> lock(engine_mutex_);
  // Starting a running spotter would rebuild its keyword graph under the
  // open utterance and leave it deaf: a running spotter is kept as it is.
  if (KwsRunning()) {
    RZ_LOGD(kTag, "[%p] skip KWS start, it is running.", handle_);
    return 0;
  }
  return StartKwsEngine();
}

int AudioEngine::StopKws() {
  std::lock_guard<std::mutex> lock(engine_mutex_);
  return StopKwsEngine();
}

// Here a running spotter is stopped before it is started, so its keywords are loaded afresh
// between runs; StartKws leaves a running one alone. The Engine methods are used because
// engine_mutex_ is already held.
int AudioEngine::RestartKws(bool force) {
  std::lock_guard<std::mutex> lock(engine_mutex_);
  if (force || KwsNeedsRestart()) {
    StopKwsEngine();
    return StartKwsEngine();
  }
  RZ_LOGD(kTag, "[%p] skip KWS restart.", handle_);
  return 0;
}

// Starts the detector, then the spotter, each if the policy allows it, and resets the canceller
// last. The first failure returns at once: what was started before it keeps running and the
// canceller is not reset. Without a policy just the reset happens.
int AudioEngine::StartEngines() {
  std::lock_guard<std::mutex> lock(engine_mutex_);
  ConvProcessPolicy* policy = owner_->policy.get();
  if (policy != nullptr && policy->CheckOperation("StartVadEngine")) {
    const int code = StartVadEngine(false);
    if (code != 0) {
      RZ_LOGW(kTag, "[%p] vad start failed with ret:%d.", handle_, code);
      return code;
    }
  }
  if (policy != nullptr && policy->CheckOperation("StartKwsEngine")) {
    const int code = StartKwsEngine();
    if (code != 0) {
      RZ_LOGW(kTag, "[%p] kws start failed with ret:%d.", handle_, code);
      return code;
    }
  }
  return ResetAecLocked(policy != nullptr && policy->enable_voice_interrupt);
}

// Call with engine_mutex_ held. Both stops are tried even if the first fails. The spotter's error
// replaces the detector's, so the detector's code is reported just when the spotter stopped well
// or was not stopped. for_destroy changes the logging and nothing else.
void AudioEngine::StopEnginesLocked(bool for_destroy, int* result) {
  ConvProcessPolicy* policy = owner_->policy.get();
  *result = 0;
  if (policy != nullptr && policy->CheckOperation("StopVadEngine")) {
    *result = StopVadEngine();
  } else if (!for_destroy) {
    RZ_LOGW(kTag, "[%p] reject stop VAD engine.", handle_);
  }
  if (policy != nullptr && policy->CheckOperation("StopKwsEngine")) {
    const int code = StopKwsEngine();
    if (code != 0) {
      RZ_LOGW(
          kTag,
          for_destroy ? "[%p] kws stop failed with ret:%d." : "[%p] KWS stop failed with ret:%d.",
          handle_, code);
      *result = code;
    }
  }
}

int AudioEngine::StopEngines() {
  std::lock_guard<std::mutex> lock(engine_mutex_);
  int result = 0;
  StopEnginesLocked(false, &result);
  return result;
}

int AudioEngine::StopEnginesForDestroy() {
  std::lock_guard<std::mutex> lock(engine_mutex_);
  int result = 0;
  StopEnginesLocked(true, &result);
  return result;
}

// An AecItf that is already there is kept and initialised again; its Init drops the former
// canceller itself.
int AudioEngine::CreateAecEngine(bool enable_aec, int mic_rate, int ref_rate) {
  std::lock_guard<std::mutex> lock(aec_mutex_);
  if (aec_ != nullptr) {
    RZ_LOGW(kTag, "[%p] AEC has created.", handle_);
  } else {
    aec_.reset(new AecItf());
  }
  const ConvConfig& config = owner_->config;
  const std::string ids = config.orv_config.GetWsProtocolVersion() == KESTRUM
                              ? config.orv_config.GetTaskId()
                              : config.GetDialogId();
  // A pause holds what the host's rings can give it, for both routes.
  const int ring = owner_->audio_handler != nullptr ? owner_->audio_handler->mic_ring_bytes()
                                                    : config.GetMicRingBufferSize();
  // A ring of 100000 bytes gives a bound of 200000. A size of zero or less falls back to the
  // hold's default of 1024000.
  aec_hold_.SetMaxBytes(ring > 0 ? 2 * static_cast<size_t>(ring) : AecOutputHold::kDefaultMaxBytes);
  const bool websocket = config.GetChainMode() == kChainModeWebsocket;
  // In another chain mode these two routes stay null and are skipped on delivery, which leaves the
  // stereo route as the one output.
  aec_callbacks_.asr = websocket ? &AudioEngine::AecToAsrCallback : nullptr;
  aec_callbacks_.vad = websocket ? &AudioEngine::AecToVadCallback : nullptr;
  AecSettings settings;
  settings.resource_dir = config.GetWorkspace();
  settings.mic_sample_rate = mic_rate;
  settings.ref_sample_rate = ref_rate;
  settings.callback_frame_ms = config.GetAecCallbackFrameMs();
  settings.tolerate_delay_ms = 200;
  // Equal to AecCancellerImpl::kScene, so BuildFeConfig leaves alg_TDE_auto at the front end's
  // default.
  settings.scene = "Ridera";
  settings.save_debug = config.GetSaveWavFlag();
  settings.save_path = config.GetDebugPath();
  RZ_LOGD(kTag,
          "[%p] create aec engine with aec(%s) mic_sr(%d) ref_sr(%d) callback_frame(%dms) "
          "tolerate_delay(%d) save(%s) save_path(%s) dialog_id/task_id(%s) type(Ridera).",
          handle_, enable_aec ? "true" : "false", mic_rate, ref_rate, settings.callback_frame_ms,
          settings.tolerate_delay_ms, config.GetSaveWavFlag() ? "true" : "false",
          config.GetDebugPath().c_str(), ids.c_str());
  // The interface and its canceller keep the address of aec_callbacks_, so that member must stay
  // in place for as long as aec_ exists.
  return aec_->Init(settings, enable_aec, &aec_callbacks_, ids);
}

int AudioEngine::DestroyAecEngine() {
  std::lock_guard<std::mutex> lock(aec_mutex_);
  aec_.reset();
  return 0;
}

// With cancellation on, the audio goes to the canceller under both mutexes and its frames come out
// later on the canceller's thread. With it off, this call records the input under the mutexes and
// delivers it on the calling thread after releasing them.
int AudioEngine::UpdateAudioData(const uint8_t* mic, int32_t mic_length, uint64_t mic_ts,
                                 const uint8_t* ref, int32_t ref_length, uint64_t ref_ts,
                                 AudioWorkType work_type) {
  (void)work_type;
  AecCallbacks raw_routes;
  {
    std::lock_guard<std::mutex> lock(engine_mutex_);
    // One stream may be missing: reference audio alone passes this test. Empty input is warned
    // about but answered with 0, so the caller does not see an error.
    if ((mic == nullptr && ref == nullptr) || (mic_length == 0 && ref_length == 0)) {
      RZ_LOGW(kTag, "[%p] invalid data into UpdateAudioData", handle_);
      return 0;
    }
    // engine_mutex_ comes before aec_mutex_ wherever both are held; the opposite order in one
    // place could deadlock two threads.
    std::lock_guard<std::mutex> aec_lock(aec_mutex_);
    if (aec_ == nullptr) {
      RZ_LOGE(kTag, "[%p] AEC has destroyed.", handle_);
      return kNoEchoCanceller;
    }
    // Also true for a call without microphone audio while cancellation is off; UpdateAudio then
    // records the reference and stops there.
    if (!aec_->PassesThrough(mic_length)) {
      return aec_->UpdateAudio(mic, ref, static_cast<int64_t>(mic_ts), static_cast<int64_t>(ref_ts),
                               mic_length, ref_length);
    }
    aec_->RecordInput(mic, ref, static_cast<int64_t>(mic_ts), static_cast<int64_t>(ref_ts),
                      mic_length, ref_length);
    // A copy, because CreateAecEngine may change the member as soon as the locks are gone.
    raw_routes = aec_callbacks_;
  }
  // Cancellation off: the raw audio takes the routes outside the engine's
  // locks, as the canceller's own thread does. The routes send through the
  // protocol, whose receive thread may meanwhile wait for the engine mutex.
  AecItf::DeliverRaw(raw_routes, mic, mic_length);
  return 0;
}

int AudioEngine::ResetAec(bool force) {
  std::lock_guard<std::mutex> lock(engine_mutex_);
  ConvProcessPolicy* policy = owner_->policy.get();
  // The flag comes from force or from the policy's enable_voice_interrupt_future, while
  // StartEngines uses enable_voice_interrupt. AecItf::Reset writes it to its log; the routing does
  // not depend on it.
  return ResetAecLocked(force || (policy != nullptr && policy->enable_voice_interrupt_future));
}

// Call with engine_mutex_ held; aec_mutex_ is taken here.
int AudioEngine::ResetAecLocked(bool flag) {
  std::lock_guard<std::mutex> lock(aec_mutex_);
  if (aec_ == nullptr) {
    RZ_LOGE(kTag, "[%p] AEC has destroyed.", handle_);
    return kNoEchoCanceller;
  }
  aec_->Reset(flag);
  return 0;
}

int AudioEngine::AlignApplyScale() {
  std::lock_guard<std::mutex> lock(engine_mutex_);
  std::lock_guard<std::mutex> aec_lock(aec_mutex_);
  // A configured scale below 1 becomes 1000 inside AecItf. Without a canceller the answer is 0.
  return aec_ != nullptr ? aec_->AlignApplyScale(owner_->config.GetAecApplyScale()) : 0;
}

// The canceller interface is used under its mutex only, so a pause or an
// identifier update never meets a re-initialisation half way.
void AudioEngine::UpdateAecIds(const std::string& ids) {
  std::lock_guard<std::mutex> lock(engine_mutex_);
  std::lock_guard<std::mutex> aec_lock(aec_mutex_);
  if (aec_ != nullptr) aec_->UpdateIds(ids);
}

// The canceller's worker keeps its input while paused, but a frame it was
// already processing, and every frame when cancellation is off, still comes
// out: the gate holds those. A frame already on its routes finishes them
// first: the pause's work (a voice start moving "asr" into "orv" and
// opening the uplink) must not fall between its ring write and its uplink
// gate, or the frame goes up twice. No lock is held while waiting: the
// routes take the component mutexes.
int AudioEngine::PauseAec() {
  // The gate closes before the wait: frames arriving from here on are queued, so the wait concerns
  // just the frame already being passed on.
  aec_hold_.Pause();
  if (aec_hold_.PassingElsewhere()) {
    RZ_LOGI(kTag, "[%p] a frame from AEC is still on its routes, the pause waits for it.", handle_);
    // After two seconds the pause goes ahead anyway, so a stuck route cannot block the policy for
    // good. A pause called from a route itself gets here only if another thread is passing, as the
    // gate does not count the caller.
    if (!aec_hold_.WaitPassedOn(kPassedOnWait)) {
      RZ_LOGE(kTag, "[%p] a frame from AEC still on its routes after %lld ms, pause without it.",
              handle_, static_cast<long long>(kPassedOnWait.count()));
    }
  }
  std::lock_guard<std::mutex> lock(aec_mutex_);
  if (aec_ != nullptr) aec_->Pause();
  return 0;
}

// The held frames take the routes without the engine's locks (the routes
// reach the detector and the protocol), before the worker's next frame.
int AudioEngine::ResumeAec() {
  aec_hold_.Resume();
  std::lock_guard<std::mutex> lock(aec_mutex_);
  if (aec_ != nullptr) aec_->Resume();
  return 0;
}

int AudioEngine::AecPlayerStarted() {
  std::lock_guard<std::mutex> lock(aec_mutex_);
  if (aec_ != nullptr) aec_->PlayerStarting();
  return 0;
}

int AudioEngine::AecPlayerEnded() {
  std::lock_guard<std::mutex> lock(aec_mutex_);
  if (aec_ != nullptr) aec_->PlayerEnding();
  return 0;
}

bool AudioEngine::GetKwsStateName(std::string* name) {
  std::lock_guard<std::mutex> lock(kws_mutex_);
  // A false result leaves the caller's text untouched; GetVadStateNames does the same with its
  // two.
  if (kws_ == nullptr) return false;
  *name = kws_->GetStateName(-1);
  return true;
}

bool AudioEngine::GetVadStateNames(std::string* state, std::string* voice_status) {
  std::lock_guard<std::mutex> lock(vad_mutex_);
  if (vad_ == nullptr) return false;
  *state = vad_->GetStateName(-1);
  *voice_status = vad_->GetVoiceStatusName(-1);
  return true;
}

// Returns the spotter's keywords cut down to four fields each, as compact text. If the spotter has
// no list or its text does not parse, the last list returned by this method is given again, or an
// empty text before there was one.
std::string AudioEngine::GetKeywordsList() {
  std::lock_guard<std::mutex> lock(engine_mutex_);
  std::lock_guard<std::mutex> kws_lock(kws_mutex_);
  if (kws_ == nullptr) {
    RZ_LOGE(kTag, "[%p] KWS has destroyed.", handle_);
    return std::string();
  }
  const char* text = kws_->GetKeywords();
  Json::Value parsed;
  const std::string source = text != nullptr ? text : "";
  if (source.empty() || config_json::ParseText(source, &parsed) != config_json::kJsonParsed) {
    return keywords_text_;
  }
  Json::Value list(Json::arrayValue);
  const Json::Value& words = parsed["word_list"];
  if (words.isArray()) {
    for (const Json::Value& word : words) {
      Json::Value entry(Json::objectValue);
      for (const char* key : {"activation", "name", "type", "threshold1"}) {
        // A missing field becomes null, so each entry has the same four keys: a word with just
        // "name" and "x" keeps its name, gets null for the other three and loses "x".
        entry[key] = word.isObject() && word.isMember(key) ? word[key] : Json::Value();
      }
      list.append(entry);
    }
  }
  Json::Value root(Json::objectValue);
  root["word_list"] = list;
  std::string compact = config_json::WriteCompact(root);
  std::string stripped;
  stripped.reserve(compact.size());
  for (char c : compact) {
    // The cast matters: std::isspace is undefined for negative values, which UTF-8 bytes above 127
    // become where char is signed.
    if (!std::isspace(static_cast<unsigned char>(c))) stripped.push_back(c);
  }
  keywords_text_ = stripped;
  return keywords_text_;
}

// Stops the spotter, replaces its list and starts it again. StopKws and StartKws lock
// engine_mutex_ and kws_mutex_ themselves, so neither may be held across them and the work is
// split into short locked sections.
int AudioEngine::SetKeywordsList(const std::string& json) {
  {
    // Checked before the stop, so a missing spotter is reported without going through the stop and
    // start.
    std::lock_guard<std::mutex> kws_lock(kws_mutex_);
    if (kws_ == nullptr) {
      RZ_LOGE(kTag, "[%p] KWS has destroyed.", handle_);
      return kKwsKeywordsRefused;
    }
  }
  StopKws();
  int code = 0;
  {
    std::lock_guard<std::mutex> kws_lock(kws_mutex_);
    // Looked at again, because the spotter may have been destroyed while the mutex was free.
    code = kws_ != nullptr ? kws_->SetKeywords(json.c_str()) : kKwsKeywordsRefused;
    if (code != 0) {
      RZ_LOGE(kTag, "[%p] Set keywords list(%s) failed with:%d.", handle_, json.c_str(), code);
    } else {
      // A grammar failure is logged but does not change the result, which follows SetKeywords
      // alone.
      const int grammar = kws_->LoadGrammar(json.c_str(), 0);
      if (grammar != 0) {
        RZ_LOGE(kTag, "[%p] Set custom keywords list(%s) failed with:%d.", handle_, json.c_str(),
                grammar);
      }
      // Must be set before the start below: StartKwsEngine would otherwise load the configured
      // list over this one.
      host_keywords_set_ = true;
    }
  }
  // A refused list leaves the previous one in force: the spotter runs on.
  StartKws();
  return code != 0 ? kKwsKeywordsRefused : 0;
}

}  // namespace redezur
