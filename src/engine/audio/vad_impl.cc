/*
 * Runs a PimVad engine behind a small state machine. Creation loads the model and ends in Ready,
 * Start applies the stage parameters and enters Processing, the feeding and finishing calls drive
 * the engine, and Stop goes back to Ready with the engine kept. Release destroys the engine and
 * leaves Idle. Voice starts and ends come back through static callbacks while a feeding, finishing
 * or stopping call holds mutex_, so a listener that calls a locking method from its notice would
 * deadlock.
 */
#include "engine/audio/vad_impl.h"

#include <json/json.h>

#include <cstdio>
#include <ctime>
#include <exception>
#include <sstream>

#include "runtime/json/json_helpers.h"
#include "runtime/log/log_macros.h"
#include "runtime/util/path_utils.h"
#include "runtime/util/time_utils.h"

namespace redezur {
namespace {

constexpr const char* kTag = "VadItfImpl";
constexpr const char* kItfTag = "VadItf";
// Indexed by the state value, so the order must stay that of the enum: 0 Idle, 1 Ready, 2
// Processing, 3 Silenced, 4 VoiceStarted.
const char* const kStateNames[] = {"Idle", "Ready", "Processing", "Silenced", "VoiceStarted"};

}  // namespace

// Returns a detector in Ready, or null when the engine could not be made; the half-built object is
// deleted here. With fake_start_is_timeout set, a fake start reaches the listener as
// OnVoiceTimeout and not as OnVoiceStart.
VadImpl* VadImpl::Create(const char* config_path, const char* resource_dir,
                         bool fake_start_is_timeout, const char* name) {
  RZ_LOGI(kItfTag, "vad create [begin]");
  auto* vad = new VadImpl(name);
  if (config_path != nullptr) vad->cfg_.Load(config_path);
  int code = 0;
  {
    std::lock_guard<std::mutex> lock(vad->mutex_);
    code = vad->CreateEngine(resource_dir != nullptr ? resource_dir : "");
  }
  if (code == kVadOk) {
    vad->fake_start_is_timeout_ = fake_start_is_timeout;
  } else {
    RZ_LOGE(kItfTag, "fail to initialize");
    delete vad;
    vad = nullptr;
  }
  RZ_LOGI(kItfTag, "vad create [done]");
  return vad;
}

Vad* VadImpl::Make(const char* config_path, const char* resource_dir, bool fake_start_is_timeout,
                   const char* name) {
  return Create(config_path, resource_dir, fake_start_is_timeout, name);
}

// Release nulls engine_, so the destructor that follows does not destroy the engine a second time.
// A null vad counts as success.
int VadImpl::Destroy(VadImpl* vad) {
  RZ_LOGI(kItfTag, "vad destroy [begin]");
  int code = kVadOk;
  if (vad != nullptr) {
    code = vad->Release();
    delete vad;
  }
  RZ_LOGI(kItfTag, "vad destroy [done]");
  return code;
}

VadImpl::VadImpl(const char* name) : name_(name != nullptr ? name : "") {}

// Covers an object deleted without Release, which still owns its engine.
VadImpl::~VadImpl() {
  if (engine_ != nullptr) deradudo::PimVad::Destroy(engine_);
}

// Caller holds mutex_. Below resource_dir it expects the network as "vq_vad.bin" and the options
// as "vq_vad/vq_vad.cfg". On failure engine_ is null or untouched and the state does not change.
int VadImpl::CreateEngine(const std::string& resource_dir) {
  const char* prefix = "vq_";
  char bin_name[256];
  char cfg_name[256];
  std::snprintf(bin_name, sizeof(bin_name), "%svad.bin", prefix);
  std::snprintf(cfg_name, sizeof(cfg_name), "%svad/%svad.cfg", prefix, prefix);
  std::string dir = resource_dir;
  std::string bin(bin_name);
  std::string cfg(cfg_name);
  const std::string bin_path = JoinPath(dir, bin);
  const std::string cfg_path = JoinPath(dir, cfg);
  // Catches only the case where both files are missing, so that one line names both; a single
  // missing file is found by the loop below.
  if (!PathIsReadable(cfg_path.c_str()) && !PathIsReadable(bin_path.c_str())) {
    RZ_LOGE(kItfTag, "cfg_file_path:%s or vad_bin_path:%s does not exist, please check it",
            cfg_path.c_str(), bin_path.c_str());
    return kVadNoModelFile;
  }
  // The engine needs both: without its option file it has no feature
  // pipeline and would never fire, without the network nothing to score.
  for (const std::string* path : {&cfg_path, &bin_path}) {
    if (!PathIsReadable(path->c_str())) {
      RZ_LOGE(kItfTag, "%s does not exist, the detector needs %s and %s", path->c_str(),
              cfg_path.c_str(), bin_path.c_str());
      return kVadNoModelFile;
    }
  }
  RZ_LOGD(kItfTag, "use cfg_file_path:%s and vad_bin_path:%s for VAD", cfg_path.c_str(),
          bin_path.c_str());
  const std::clock_t begin = std::clock();
  // A second call replaces the engine. The pointer is nulled before Create, because after an
  // exception the destructor would otherwise destroy the old engine again.
  if (engine_ != nullptr) {
    deradudo::PimVad::Destroy(engine_);
    engine_ = nullptr;
  }
  try {
    engine_ = deradudo::PimVad::Create(cfg_path.c_str(), bin_path.c_str());
  } catch (const std::exception& e) {
    RZ_LOGE(kItfTag, "PimVad::Create failed, catched exception: %s", e.what());
    return kVadInvalidParam;
  }
  if (engine_ == nullptr) {
    RZ_LOGE(kItfTag, "no detector from %s and %s (see the lines before)", cfg_path.c_str(),
            bin_path.c_str());
    return kVadInvalidParam;
  }
  // An engine that rejects its own options is destroyed at once, so a non-null engine_ after this
  // function has passed the check.
  if (engine_->CheckParams() != 0) {
    deradudo::PimVad::Destroy(engine_);
    engine_ = nullptr;
    return kVadInvalidParam;
  }
  // The engine keeps this object's address as user pointer, so the object must outlive the
  // engine's calls.
  engine_->SetVoiceStartCallback(&VadImpl::OnEngineStart, this);
  engine_->SetVoiceEndCallback(&VadImpl::OnEngineEnd, this);
  rtf_.Reset();
  state_ = kVadReady;
  voice_status_ = kVadSilenced;
  RZ_LOGD("cost time", "%s spend time %fs.", "vad initialization",
          static_cast<double>(std::clock() - begin) / CLOCKS_PER_SEC);
  return kVadOk;
}

// The listener is borrowed and may be null, which the callbacks check. No lock is taken, so set it
// while no feeding call is running.
int VadImpl::SetListener(VadListener* listener) {
  listener_ = listener;
  return kVadOk;
}

// Changes cfg_ only. The engine gets the stage values through ApplyStageParams at the next Start,
// so a change made during Processing does not affect the running round.
int VadImpl::SetParam(const char* key, const char* value, int) {
  return cfg_.Set(key, value) ? kVadOk : kVadInvalidParam;
}

// Needs a non-null engine_, which ApplyStageParams has checked. A refused parameter is logged and
// the remaining ones are still applied.
void VadImpl::SetEngineParam(const char* name, const std::string& value) {
  if (engine_->SetParam(name, value.c_str())) {
    RZ_LOGI(kTag, "%s set VAD param: %s = %s [done]", name_.c_str(), name, value.c_str());
    engine_->CheckParams();
  } else {
    RZ_LOGI(kTag, "%s set VAD param: %s = %s [failed]", name_.c_str(), name, value.c_str());
  }
}

void VadImpl::ApplyStageParams() {
  if (engine_ == nullptr) {
    RZ_LOGW(kTag, "%s VAD engine is invalid", name_.c_str());
    return;
  }
  // Two decimals are all the engine sees: 0.456 arrives as "0.46", so thresholds closer than 0.01
  // may become equal.
  auto f = [](float v) {
    char b[16];
    std::snprintf(b, sizeof(b), "%.2f", static_cast<double>(v));
    return std::string(b);
  };
  auto i = [](int32_t v) {
    char b[16];
    std::snprintf(b, sizeof(b), "%d", v);
    return std::string(b);
  };
  // Any stage other than "asleep", an empty one included, takes the awake branch.
  if (cfg_.work_stage == "asleep") {
    RZ_LOGI(kTag, "%s set VAD max speech time to %dms in asleep", name_.c_str(),
            cfg_.asleep_max_speech_segment_time);
    engine_->SetMaxSegmentTime(cfg_.asleep_max_speech_segment_time);
    SetEngineParam("speech-noise-thres", f(cfg_.asleep_speech_noise_thres));
    SetEngineParam("lookback-time-start-point", i(cfg_.asleep_front_lookback_time));
  } else {
    RZ_LOGI(kTag, "%s set VAD max speech time to %dms in awake", name_.c_str(),
            cfg_.awake_max_speech_segment_time);
    engine_->SetMaxSegmentTime(cfg_.awake_max_speech_segment_time);
    SetEngineParam("speech-noise-thres", f(cfg_.awake_speech_noise_thres));
    SetEngineParam("start-point-speech-noise-thres", f(cfg_.awake_start_point_speech_noise_thres));
    SetEngineParam("detection-block-size", i(cfg_.awake_block_size));
    SetEngineParam("lookback-time-start-point", i(cfg_.awake_front_lookback_time));
    SetEngineParam("lookahead-time-end-point", i(cfg_.awake_tail_lookahead_time));
  }
  // From here on the settings are common to both stages.
  RZ_LOGI(kTag, "%s set start silence to %dms", name_.c_str(), cfg_.front_timeout_interval);
  engine_->SetStartSilence(cfg_.front_timeout_interval);
  engine_->CheckParams();
  RZ_LOGI(kTag, "%s set end silence to %dms", name_.c_str(), cfg_.tail_timeout_interval);
  engine_->SetEndSilence(cfg_.tail_timeout_interval);
  engine_->CheckParams();
  engine_->SetDetectStart(cfg_.is_detect_start);
  engine_->SetDetectEnd(cfg_.is_detect_end);
  RZ_LOGI(kTag, "%s set VAD detect mode: %s", name_.c_str(),
          cfg_.is_dictation_mode ? "dictation" : "mono");
  engine_->SetDetectMode(cfg_.is_dictation_mode ? 1 : 0);
  engine_->CheckParams();
}

// Parses bp_info, sets one key and writes the object back as compact JSON. When bp_info is not an
// object, the value is dropped and the text stays as it was.
void VadImpl::PutStat(const char* key, const std::string& text, bool number) {
  Json::Value root;
  config_json::ParseOptions options;
  options.object_only = true;
  if (config_json::ParseText(cfg_.bp_info, &root, options) != config_json::kJsonParsed) {
    RZ_LOGI(kTag, "failed parsing current bp info, %s", cfg_.bp_info.c_str());
    return;
  }
  if (number) {
    // Stored as a JSON number, so "0.250000" becomes 0.25. std::stod throws on text that is no
    // number, so pass number=true only for figures such as those from std::to_string.
    root[key] = std::stod(text);
  } else {
    root[key] = text;
  }
  Json::StreamWriterBuilder wb;
  wb["indentation"] = "";
  cfg_.bp_info = Json::writeString(wb, root);
}

// Only Ready can start. A call during Processing returns kVadSkipped and leaves the running round
// alone; Idle gives kVadInvalidState.
int VadImpl::Start(const char* name) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (state_ == kVadProcessing) {
    RZ_LOGW(kTag, "%s is processing, skip start", name_.c_str());
    return kVadSkipped;
  }
  if (state_ != kVadReady) {
    RZ_LOGE(kTag, "%s start [invalid state(%d)]", name_.c_str(), state_);
    return kVadInvalidState;
  }
  ApplyStageParams();
  if (engine_ == nullptr) {
    RZ_LOGE(kTag, "%s pim_vad is null", name_.c_str());
    return kVadInvalidParam;
  }
  engine_->Reset();
  // Starts from an empty object so that the figures and end time of the round before do not
  // linger, and because PutStat needs an object to parse.
  cfg_.bp_info = "{}";
  PutStat("start_time", GetTimeString(0), false);
  rtf_.Begin();
  const int rate = engine_->GetSampleRate();
  const std::string sub = name != nullptr ? name : "";
  // The detector's name tells the dumps of several detectors apart: name_ "a" gives "a_vad_input".
  // The dumps are mono with 16 bits a sample, at the engine's rate.
  input_dump_.Configure(cfg_.is_input_debug_enable, cfg_.debug_path, name_ + "_vad_input");
  output_dump_.Configure(cfg_.is_output_debug_enable, cfg_.debug_path, name_ + "_vad_output");
  fe_output_dump_.Configure(cfg_.is_output_debug_enable, cfg_.debug_path, name_ + "_vad_fe_output");
  input_dump_.Open(sub.c_str(), rate, 16, 1);
  output_dump_.Open(sub.c_str(), rate, 16, 1);
  fe_output_dump_.Open(sub.c_str(), rate, 16, 1);
  state_ = kVadProcessing;
  voice_status_ = kVadSilenced;
  RZ_LOGD(kTag, "vad start done.");
  return kVadOk;
}

bool VadImpl::CheckFeed(const int16_t* samples, uint32_t count) {
  if (samples == nullptr || count == 0) {
    RZ_LOGE(kTag, "%s invalid input data.", name_.c_str());
    return false;
  }
  return true;
}

// Feeds through SetData and Detect and reports a detection failure, but hands back no segments;
// UpdateDataWithResult is the way to get those.
int VadImpl::UpdateData(const int16_t* samples, int32_t count) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (state_ != kVadProcessing) {
    RZ_LOGW(kTag,
            "%s update data [invalid state(%d)(0:Idle,1:Ready,2:Processing,3:Silenced,"
            "4:VoiceStarted)]",
            name_.c_str(), state_);
    return kVadInvalidState;
  }
  // The sign is tested before the cast, which would turn -1 into 4294967295 and let it pass
  // CheckFeed.
  if (count < 0 || !CheckFeed(samples, static_cast<uint32_t>(count))) return kVadInvalidParam;
  input_dump_.WriteSamples(samples, count);
  if (engine_ == nullptr) return kVadOk;
  ++feed_count_;
  // Two bytes a sample: 160 samples add 320 bytes. The callbacks derive the total time from this
  // sum, so it must be updated before the engine runs.
  fed_bytes_ += static_cast<uint64_t>(count) * 2;
  // One line per 100 blocks; the seconds it prints hold for blocks of 10 ms.
  if (feed_count_ % 100 == 0) {
    RZ_LOGD(kTag, "vad_process count:%llu(%llusec), total_size:%llubytes",
            static_cast<unsigned long long>(feed_count_),
            static_cast<unsigned long long>(feed_count_ / 100),
            static_cast<unsigned long long>(fed_bytes_));
  }
  // The engine takes the length in bytes, not samples.
  engine_->SetData(samples, count * 2);
  return engine_->Detect(false) != 0 ? kVadDetectFailed : kVadOk;
}

void VadImpl::DumpSegments(const deradudo::PimVadSegment* segs, int32_t count) {
  if (segs == nullptr) return;
  for (int32_t i = 0; i < count; ++i) output_dump_.WriteBytes(segs[i].data, segs[i].length);
}

int VadImpl::UpdateDataWithResult(const int16_t* samples, uint32_t count,
                                  deradudo::PimVadResult** result) {
  std::lock_guard<std::mutex> lock(mutex_);
  // Begins after the lock is taken, so waiting for another thread does not count as processing
  // time.
  rtf_.FrameBegin();
  if (state_ != kVadProcessing) {
    RZ_LOGW(kTag,
            "%s update data [invalid state(%d)(0:Idle,1:Ready,2:Processing,3:Silenced,"
            "4:VoiceStarted)]",
            name_.c_str(), state_);
    return kVadInvalidState;
  }
  if (!CheckFeed(samples, count) || result == nullptr) return kVadInvalidParam;
  input_dump_.WriteSamples(samples, static_cast<int>(count));
  // Frees the result of the previous block, so *result must come in as null or as an earlier
  // result; an uninitialised pointer would be freed too.
  deradudo::PimVad::FreeResult(result);
  if (engine_ == nullptr) return kVadOk;
  ++feed_count_;
  fed_bytes_ += static_cast<uint64_t>(count) * 2;
  if (feed_count_ % 200 == 0) {
    RZ_LOGD(kTag, "vad_process count:%llu(%llusec), total_size:%llubytes",
            static_cast<unsigned long long>(feed_count_),
            static_cast<unsigned long long>(feed_count_ / 100),
            static_cast<unsigned long long>(fed_bytes_));
  }
  // A result is fetched only when SetData2 returns true, so the caller must be ready for a block
  // that brings none.
  if (engine_->SetData2(samples, static_cast<int32_t>(count * 2), false)) {
    *result = engine_->GetResult();
    DumpSegments((*result)->segments, (*result)->segment_count);
  }
  // Books a fixed 20 ms whatever count says, which matches 320 samples at 16000 Hz; the real-time
  // factor depends on it.
  rtf_.AddAudioMs(20);
  rtf_.FrameEnd(kTag);
  return kVadOk;
}

// Detect(true) tells the engine that no more audio follows, which may raise a voice end before
// this returns. The state stays Processing, so Stop is still needed before the next Start.
int VadImpl::FinishDetection() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (state_ != kVadProcessing) {
    RZ_LOGW(kTag, "%s finish detection [invalid state(%d)]", name_.c_str(), state_);
    return kVadInvalidState;
  }
  if (engine_ == nullptr) {
    RZ_LOGE(kTag, "%s pim_vad is null", name_.c_str());
    return kVadInvalidParam;
  }
  return engine_->Detect(true) != 0 ? kVadDetectFailed : kVadOk;
}

int VadImpl::FinishDetectionWithResult(deradudo::PimVadResult** result) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (state_ != kVadProcessing) {
    RZ_LOGW(kTag,
            "%s finish detection [invalid state:%d(0:Idle,1:Ready,2:Processing,3:Silenced,"
            "4:VoiceStarted)]",
            name_.c_str(), state_);
    return kVadInvalidState;
  }
  if (engine_ == nullptr) {
    RZ_LOGE(kTag, "%s pim_vad is null", name_.c_str());
    return kVadInvalidParam;
  }
  if (result == nullptr) return kVadInvalidParam;
  deradudo::PimVad::FreeResult(result);
  // No samples, only the final flag, which is false in the feeding call. The result is then
  // fetched without looking at the return value.
  engine_->SetData2(nullptr, 0, true);
  *result = engine_->GetResult();
  DumpSegments((*result)->segments, (*result)->segment_count);
  return kVadOk;
}

// Has the same checks as FinishDetectionWithResult but yields the segment type, which must be
// given back through FreeSegmentResult; ReleaseResult handles the other type.
int VadImpl::FinishDetectionWithSegments(deradudo::PimVadSegmentResult** result) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (state_ != kVadProcessing) {
    RZ_LOGW(kTag,
            "%s finish detection [invalid state:%d(0:Idle,1:Ready,2:Processing,3:Silenced,"
            "4:VoiceStarted)]",
            name_.c_str(), state_);
    return kVadInvalidState;
  }
  if (engine_ == nullptr) {
    RZ_LOGE(kTag, "%s pim_vad is null", name_.c_str());
    return kVadInvalidParam;
  }
  if (result == nullptr) return kVadInvalidParam;
  deradudo::PimVad::FreeSegmentResult(result);
  deradudo::PimVadDataParams params{nullptr, 0, 1, 0, 1.0f};
  engine_->SetDataWithParams(&params);
  *result = engine_->GetSegmentResult();
  DumpSegments((*result)->segments, (*result)->segment_count);
  return kVadOk;
}

// Checks no state, so a result can still be given back after Stop.
void VadImpl::ReleaseResult(deradudo::PimVadResult** result) {
  std::lock_guard<std::mutex> lock(mutex_);
  deradudo::PimVad::FreeResult(result);
}

double VadImpl::TotalMs2() const {
  return sample_rate_ > 0
             ? static_cast<double>(fed_bytes_ * 1000 / static_cast<uint64_t>(sample_rate_))
             : 0.0;
}

// Called by the engine from within a locked call, so it reads the fields directly and must not
// lock. The frame counts 10 ms steps: frame 150 is logged as 1.5 s.
void VadImpl::OnEngineStart(void* user, int32_t frame, bool is_fake) {
  auto* self = static_cast<VadImpl*>(user);
  const uint64_t total = self->sample_rate_ > 0
                             ? self->fed_bytes_ * 1000 / static_cast<uint64_t>(self->sample_rate_)
                             : 0;
  RZ_LOGD(kTag, "voice start in VadImpl at %fs(total %fs), is_fake(%s)", frame * 0.01,
          static_cast<double>(total / 2) * 0.001, is_fake ? "true" : "false");
  // Stop sets this flag around ResetId, so a start raised from there reaches neither the status
  // nor the listener.
  if (self->stopping_) {
    RZ_LOGD(kTag, "VAD is stopping, skip this OnVoiceStart.");
    return;
  }
  // Set before the listener check, since NeedRestart relies on the status even when nobody
  // listens.
  self->voice_status_ = kVadVoiceStarted;
  if (self->listener_ == nullptr) return;
  // The total is doubled milliseconds, so 20 of it make one 10 ms frame: 2000 gives 100 frames.
  const auto total_frames = static_cast<int32_t>(total / 20);
  if (is_fake && self->fake_start_is_timeout_) {
    self->listener_->OnVoiceTimeout(frame, total_frames);
  } else {
    self->listener_->OnVoiceStart(frame, total_frames, is_fake);
  }
}

// Mirrors OnEngineStart: dropped while stopping, otherwise the status goes back to Silenced before
// the listener hears of it, fake ends included.
void VadImpl::OnEngineEnd(void* user, int32_t frame, bool is_fake) {
  auto* self = static_cast<VadImpl*>(user);
  RZ_LOGD(kTag, "voice end in VadImpl at %fs(total %fs), is_fake(%s)", frame * 0.01,
          static_cast<double>(static_cast<uint64_t>(self->TotalMs2()) / 2) * 0.001,
          is_fake ? "true" : "false");
  if (self->stopping_) {
    RZ_LOGD(kTag, "VAD is stopping, skip this OnVoiceEnd.");
    return;
  }
  self->voice_status_ = kVadSilenced;
  if (self->listener_ != nullptr) self->listener_->OnVoiceEnd(frame, is_fake);
}

// Ends a round but keeps the engine, so the next Start does not load the model again. Outside
// Processing it changes nothing and returns kVadInvalidState.
int VadImpl::Stop() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (state_ != kVadProcessing) {
    RZ_LOGW(kTag, "%s stop [invalid state] current status(%d)", name_.c_str(), state_);
    return kVadInvalidState;
  }
  stopping_ = true;
  if (engine_ != nullptr) {
    engine_->ResetId();
  } else {
    RZ_LOGE(kTag, "%s pim_vad is null", name_.c_str());
  }
  input_dump_.Close();
  output_dump_.Close();
  fe_output_dump_.Close();
  // The figures are read before rtf_.End is called, and land in bp_info, where they stay until the
  // next Start clears it.
  PutStat("round_rtf", std::to_string(rtf_.GetRoundRtf()), true);
  PutStat("avg_rtf", std::to_string(rtf_.GetAverageRtf()), true);
  PutStat("end_time", GetTimeString(0), false);
  rtf_.End(kTag);
  state_ = kVadReady;
  voice_status_ = kVadSilenced;
  // The callbacks compute the total time from fed_bytes_, so a sum left over would add this
  // round's audio to the next.
  fed_bytes_ = 0;
  feed_count_ = 0;
  RZ_LOGD(kTag, "VAD stop done.");
  stopping_ = false;
  return kVadOk;
}

// Allowed from Processing as well, without a Stop before it. In Idle there is nothing to free and
// the answer is still kVadOk, so calling it twice is harmless; afterwards Start refuses until an
// engine is created again.
int VadImpl::Release() {
  std::lock_guard<std::mutex> lock(mutex_);
  RZ_LOGI(kTag, "%s release [begin]", name_.c_str());
  if (state_ == kVadIdle) {
    RZ_LOGW(kTag, "%s release [invalid state(%d)]", name_.c_str(), 0);
    return kVadOk;
  }
  deradudo::PimVad::Destroy(engine_);
  engine_ = nullptr;
  state_ = kVadIdle;
  voice_status_ = kVadSilenced;
  fed_bytes_ = 0;
  feed_count_ = 0;
  RZ_LOGI(kTag, "%s release [done]", name_.c_str());
  return kVadOk;
}

// False only while Processing with no voice under way, when the round can simply go on. A detector
// in Ready or Idle, or one inside a voice segment, answers true.
bool VadImpl::NeedRestart() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (state_ == kVadProcessing && voice_status_ != kVadVoiceStarted) {
    RZ_LOGD(kTag, "Donnot need restart, with status(kVadProcessing) and voice_status(%d)",
            voice_status_);
    return false;
  }
  return true;
}

// Keeps sample_rate_ equal to the rate given to the engine, since the callbacks compute their
// times from the field. A rate of 0 is accepted and makes those times 0.
int VadImpl::SetSampleRate(int32_t rate) {
  if (rate < 0) return kVadInvalidParam;
  if (engine_ != nullptr) {
    engine_->SetSampleRate(rate);
    engine_->CheckParams();
    sample_rate_ = rate;
  }
  return kVadOk;
}

// The engine's own rate wins; the field answers only when there is no engine.
int32_t VadImpl::SampleRate() const {
  return engine_ != nullptr ? engine_->GetSampleRate() : sample_rate_;
}

int VadImpl::SetWindowSize(int32_t ms) {
  if (ms < 0) return kVadInvalidParam;
  if (engine_ != nullptr) {
    engine_->SetWindowSize(ms);
    engine_->CheckParams();
  }
  return kVadOk;
}

// Without an engine the answer is a fixed 300.
int32_t VadImpl::GetWindowSize() { return engine_ != nullptr ? engine_->GetWindowSize() : 300; }

// A negative index means the current state, so 2 gives "Processing" whatever the state is. The
// upper bound keeps 5 and above from reading past the five names.
std::string VadImpl::GetStateName(int32_t index) const {
  if (index < 0) index = state_;
  return index <= kVadVoiceStarted ? kStateNames[index] : "unknown";
}

// Voice statuses share the numbering of the states, so one table serves both: 3 is "Silenced", 4
// is "VoiceStarted". The negative case is resolved here, as GetStateName would put state_ in its
// place.
std::string VadImpl::GetVoiceStatusName(int32_t index) const {
  return GetStateName(index < 0 ? voice_status_ : index);
}

}  // namespace redezur
