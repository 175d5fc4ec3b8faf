/*
 * Runs the keyword-spotting service through the states Idle, Ready and Recognizing. Init builds
 * the recognizer, the default grammars and the audio cache; Start copies the parameters into run_,
 * opens the dumps and starts the threads. UpdateData then recognises on the caller's thread or
 * queues audio for the process thread, and FinishDetection collects the last results. Stop goes
 * back to Ready and Release to Idle. Calls that change the state or use the recognizer hold
 * mutex_, and the methods ending in Locked expect the caller to hold it already.
 */
#include "common/engine_core/kws/kws_impl.h"

#include <json/json.h>

#include <ctime>
#include <exception>
#include <string>
#include <vector>

#include "common/engine_core/base/convert.h"
#include "common/engine_core/kwsr/decoder/keyword_list.h"
#include "runtime/json/json_helpers.h"
#include "runtime/log/log_macros.h"
#include "runtime/util/path_utils.h"
#include "runtime/util/time_utils.h"

namespace voredurera {

namespace {

constexpr const char* kTag = "KwsImpl";
constexpr const char* kFactoryTag = "Kws";
constexpr const char* kCostTag = "cost time";
// Sizes the cache's frames and both work buffers. At 16 bits a sample, 640 bytes hold 320 samples.
constexpr int32_t kFrameBytes = 640;

double CpuSeconds() { return static_cast<double>(clock()) / CLOCKS_PER_SEC; }

std::string Join(std::string directory, std::string name) {
  return redezur::JoinPath(directory, name);
}

bool FileExists(const std::string& path) { return redezur::PathExists(path.c_str()); }

}  // namespace

KwsImpl* KwsImpl::Create(const char* config_path, const char* resource_dir, const char* packed_file,
                         const char* name, AudioList* audio_cache) {
  RZ_LOGI(kFactoryTag, "kws create [begin]");
  KwsImpl* kws = new KwsImpl(config_path, name, audio_cache);
  // On failure the state is still Idle, so the delete reaches the Idle branch of ReleaseLocked,
  // which frees a recognizer that Init left behind.
  if (kws->Init(resource_dir, packed_file) != kKwsOk) {
    RZ_LOGE(kFactoryTag, "fail to initialize");
    delete kws;
    kws = nullptr;
  }
  RZ_LOGI(kFactoryTag, "kws create [done]");
  return kws;
}

KwsImpl::KwsImpl(const char* config_path, const char* name, AudioList* audio_cache)
    : name_(name != nullptr ? name : ""),
      config_path_(config_path != nullptr ? config_path : ""),
      grammars_(name_),
      cache_(audio_cache),
      feature_dump_(false, false),
      callback_dump_(true, false),
      status_(name_, [this] { buffers_.Reset(); }) {
  cfg_.Load(config_path);
  const std::string type = cfg_.Snapshot().encoder_type_str;
  // Setting the type by its name checks the configured text; a name that is not supported falls
  // back to opus instead of failing the construction.
  if (cfg_.SetEncoderTypeByName(type.c_str()) != kKwsOk) {
    RZ_LOGW(kTag, "unsupported encode type %s from %s, reset to default", type.c_str(),
            config_path_.c_str());
    cfg_.SetEncoderTypeByName("opus");
  }
}

// After an explicit Release the state is Idle and the recognizer null, so this second pass does
// little more than log. Kws::Destroy relies on that, as it calls Release and then deletes.
KwsImpl::~KwsImpl() {
  std::lock_guard<std::mutex> lock(mutex_);
  ReleaseLocked();
}

// Tries the caller's pack, then the default pack, then the option file, and takes the first that
// qualifies. A pack that is missing or fails CheckPack falls through to the next source, but one
// that passes the check and then fails to load ends the search with 501.
int KwsImpl::CreateRecognizer(const std::string& resource_dir, const char* packed_file,
                              deradudo::PimKwsRecognizer** recognizer) {
  const std::string default_pack = Join(resource_dir, "vq_kws.bin");
  const std::string default_config = Join(resource_dir, "vq_kws/vq_kwsr.cfg");
  // Declared outside the try block so that the handler can still name the source being loaded.
  std::string what;
  try {
    int code = 0;
    if (packed_file != nullptr && FileExists(packed_file) &&
        deradudo::PimKwsRecognizer::CheckPack(packed_file) == 0) {
      RZ_LOGI(kTag, "load res from input packed file: %s", packed_file);
      what = std::string("load res from input packed file: ") + packed_file;
      code = deradudo::PimKwsRecognizer::CreateFromPack(recognizer, packed_file, false);
    } else if (FileExists(default_pack) &&
               deradudo::PimKwsRecognizer::CheckPack(default_pack.c_str()) == 0) {
      RZ_LOGI(kTag, "load res from default packed file: %s", default_pack.c_str());
      what = "load res from default packed file: " + default_pack;
      code = deradudo::PimKwsRecognizer::CreateFromPack(recognizer, default_pack.c_str(), false);
    } else if (FileExists(default_config)) {
      // The option file stands on its own; a pack beside it that failed
      // the check above is not needed.
      if (FileExists(default_pack)) {
        RZ_LOGW(kTag, "%s is not a keyword pack, using %s", default_pack.c_str(),
                default_config.c_str());
      }
      const std::string dir = Join(resource_dir, "kws");
      what = "load res from cfg file: " + default_config + " " + dir;
      code = deradudo::PimKwsRecognizer::CreateFromConfig(recognizer, default_config.c_str(),
                                                          dir.c_str(), false);
    } else if (FileExists(default_pack)) {
      RZ_LOGE(kTag, "%s is not a keyword pack and %s does not exist, please check.",
              default_pack.c_str(), default_config.c_str());
      return kKwsResourceMissing;
    } else {
      RZ_LOGE(kTag, "%s and %s does not exist, please check.", default_config.c_str(),
              default_pack.c_str());
      return kKwsResourceMissing;
    }
    if (code != 0) {
      RZ_LOGE(kTag, "%s failed", what.c_str());
      return kKwsRecognizerLoadFailed;
    }
  } catch (const std::exception& e) {
    RZ_LOGE(kTag, "%s failed with %s", what.c_str(), e.what());
    // An exception may come after the recognizer was partly made, so it is destroyed before the
    // error is returned.
    deradudo::PimKwsRecognizer::Destroy(recognizer);
    return kKwsRecognizerLoadFailed;
  }
  return kKwsOk;
}

int KwsImpl::LoadDefaultGrammars(deradudo::PimKwsRecognizer* recognizer,
                                 const std::string& resource_dir) {
  return grammars_.LoadDefaults(recognizer, resource_dir);
}

// The state becomes Ready only in the last step, so every early return leaves the service Idle and
// Start refuses to run.
int KwsImpl::Init(const char* resource_dir, const char* packed_file) {
  std::lock_guard<std::mutex> lock(mutex_);
  const double begin = CpuSeconds();
  if (resource_dir != nullptr) resource_dir_ = resource_dir;
  if (recognizer_ != nullptr) {
    RZ_LOGI(kTag, "last kws has not been destroyed, use it");
  } else {
    const int code = CreateRecognizer(resource_dir_, packed_file, &recognizer_);
    if (code != kKwsOk) {
      recognizer_ = nullptr;
      return code;
    }
  }
  // A null version becomes an empty string, because a std::string must not be built from a null
  // pointer.
  const std::string engine_version = recognizer_->GetVersion() ? recognizer_->GetVersion() : "";
  const std::string model_version =
      recognizer_->GetModelVersion() ? recognizer_->GetModelVersion() : "";
  cfg_.Update([&](KwsParams* p) {
    p->engine_version = engine_version;
    p->model_version = model_version;
  });
  // The recognizer stays set on this failure; ReleaseLocked frees it from the Idle state.
  if (LoadDefaultGrammars(recognizer_, resource_dir_) != kKwsOk) {
    RZ_LOGE(kTag, "error in loading default grammar");
    return kKwsRecognizerLoadFailed;
  }
  // A cache is made only when the caller gave none. owns_cache_ decides who deletes it, while
  // is_cache_inside tells UpdateData to fill it and StopLocked to empty it; a later Start copies
  // that flag into run_.
  if (cache_ == nullptr) {
    const int32_t frames = cfg_.Snapshot().max_cache_frames;
    RZ_LOGW(kTag, "creating mempool with thres %d [begin]", frames);
    cache_ = new AudioList(kFrameBytes, frames);
    owns_cache_ = true;
    cfg_.Update([](KwsParams* p) { p->is_cache_inside = true; });
    RZ_LOGI(kTag, "creating mempool [done]");
  }
  status_.Reset();
  callback_status_ = kCallbackIdle;
  process_buffer_.assign(kFrameBytes, 0);
  encode_buffer_.assign(kFrameBytes, 0);
  timer_.Reset();
  state_ = kKwsReady;
  RZ_LOGI(kCostTag, "%s spend time %fs.", "kws initialization", CpuSeconds() - begin);
  return kKwsOk;
}

int KwsImpl::Start(const char* name) {
  std::lock_guard<std::mutex> lock(mutex_);
  RZ_LOGI(kTag, "%s start [begin]", name_.c_str());
  // Only Ready will do: a second Start without a Stop between gets 106 and leaves the current run
  // alone.
  if (state_ != kKwsReady || recognizer_ == nullptr) {
    RZ_LOGW(kTag, "%s start [invalid state(%d)(0:Idle,1:Ready,2:Recognizing)]", name_.c_str(),
            state_.load());
    return kKwsInvalidState;
  }
  // The record is reset before the start time goes in; the other way round the time would be lost.
  cfg_.ResetRunRecord();
  cfg_.PutRunRecord("start_time", redezur::GetTimeString(0));
  timer_.Begin();
  // The run works from this copy. A parameter set later goes to cfg_, and code that reads run_
  // sees it only after the next Start.
  run_ = cfg_.Snapshot();
  // The grammars in use are settled before the utterance begins.
  grammars_.ApplyAtStart(recognizer_, run_);
  recognizer_->BeginUtterance();
  run_name_ = name != nullptr ? name : "";
  const int rate = run_.SampleRate();
  input_wav_.Configure(run_.is_input_debug_enable, run_.debug_path, name_ + "_kws_input");
  output_wav_.Configure(run_.is_output_debug_enable, run_.debug_path, name_ + "_kws_output");
  feature_dump_.Configure(run_.is_output_debug_enable, run_.debug_path, name_ + "_kws_feat");
  input_wav_.Open(run_name_.c_str(), rate, 16, 1);
  output_wav_.Open(run_name_.c_str(), rate, 16, 1);
  feature_dump_.Open(run_name_.c_str());
  // Counters, stop flags and queued audio from the previous run are cleared before any thread is
  // created, so a new thread cannot act on them.
  last_packed_end_frame_ = 0;
  amplitude_sum_ = 0.0f;
  encode_stop_ = false;
  callback_stop_ = false;
  queue_.Clear();
  if (run_.is_process_parallel) {
    if (process_thread_.joinable()) {
      RZ_LOGE(kTag, "%s process thread[%llu] is alive!!!", name_.c_str(),
              static_cast<unsigned long long>(process_tid_.load()));
    }
    // Assigning to a std::thread that is still joinable terminates the program, so a leftover
    // thread must be joined before the new one is stored.
    JoinProcessThread();
    // Must follow the join, which sets this flag to true when there was a thread to end.
    process_stop_ = false;
    // If the thread cannot be created, the run goes on without it: process_thread_ is not
    // joinable, so UpdateData recognises on the caller's thread.
    try {
      process_thread_ = std::thread(&KwsImpl::ProcessThreadMain, this);
      RZ_LOGI(kTag, "%s create process thread [done]", name_.c_str());
    } catch (const std::exception&) {
      RZ_LOGE(kTag, "%s create process thread [failed]", name_.c_str());
    }
  }
  // The process thread may be running already, but UpdateData cannot queue audio for it until
  // Start lets go of mutex_.
  status_.Reset();
  StartCallbackThreads();
  inline_calls_ = 0;
  inline_bytes_ = 0;
  state_ = kKwsRecognizing;
  RZ_LOGI(kTag, "%s start [done]", name_.c_str());
  return kKwsOk;
}

// Returns at once when there is no thread, so FinishDetection and the StopLocked after it can both
// call it. The callers wait here with mutex_ held, so the process thread must not take that mutex
// or the join would never end.
void KwsImpl::JoinProcessThread() {
  if (!process_thread_.joinable()) return;
  process_stop_ = true;
  queue_wake_.notify_all();
  process_thread_.join();
  RZ_LOGI(kTag, "%s join process thread [done]", name_.c_str());
}

int KwsImpl::UpdateData(const uint8_t* pcm, int32_t bytes) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!Recognizing()) {
    RZ_LOGW(kTag, "%s update data [invalid state(%d)(0:Idle,1:Ready,2:Recognizing)]", name_.c_str(),
            state_.load());
    return kKwsInvalidState;
  }
  // The state is checked first, so a null buffer outside a run gives 106, not 103.
  if (pcm == nullptr || bytes <= 0) return kKwsInvalidParam;
  if (run_.is_cache_inside && cache_ != nullptr) cache_->AddAudio(pcm, bytes, 0.0f);
  input_wav_.WriteBytes(reinterpret_cast<const short*>(pcm), bytes);
  // The path depends on whether a thread exists, not on is_process_parallel, which covers the case
  // where Start failed to create one.
  if (process_thread_.joinable()) {
    queue_.Push(pcm, bytes);
    {
      // Counting under wake_mutex_ means a thread that tests the count under the same mutex cannot
      // miss the change between its test and its wait.
      std::lock_guard<std::mutex> lock(wake_mutex_);
      ++queue_pokes_;
    }
    queue_wake_.notify_one();
    return kKwsOk;
  }
  ++inline_calls_;
  inline_bytes_ += static_cast<uint64_t>(bytes);
  // The seconds shown are calls divided by 100, so call 300 prints 3; the figure fits only when
  // each call carries 10 ms of audio.
  if (inline_calls_ % 100 == 0) {
    RZ_LOGD(kTag, "%s kws_process count:%llu(%llusec), total_size:%llubytes", name_.c_str(),
            static_cast<unsigned long long>(inline_calls_),
            static_cast<unsigned long long>(inline_calls_ / 100),
            static_cast<unsigned long long>(inline_bytes_));
  }
  // Recognition runs with mutex_ held, so other calls that need it wait until this step is over.
  // Its outcome is not reported: the return is 0 either way.
  RecognizeStep(pcm, bytes);
  return kKwsOk;
}

int KwsImpl::FinishDetection() {
  std::lock_guard<std::mutex> lock(mutex_);
  RZ_LOGI(kTag, "finish detection [begin]");
  if (!Recognizing()) {
    RZ_LOGW(kTag, "finish detection [invalid state(%d)(0:Idle,1:Ready,2:Recognizing)]",
            state_.load());
    return kKwsInvalidState;
  }
  // The process thread goes first, so it cannot be using the recognizer while the utterance is
  // ended and the results are read.
  JoinProcessThread();
  RZ_LOGI(kTag, "%s kws end utterance", name_.c_str());
  recognizer_->EndUtterance();
  deradudo::KwsResult* results = nullptr;
  int32_t count = 0;
  recognizer_->GetResults(&results, &count);
  HandleResults(results, count);
  if (results != nullptr) RZ_LOGI(kTag, "kws gets %d results when finish detection", count);
  // Waiting for the encoder comes before the callback flush, so that the last encoded output is
  // ready to be delivered. For other encoder types this wait is skipped.
  if (encoder_ != nullptr &&
      (run_.encoder_type == kDataEncoderOggOpus || run_.encoder_type == kDataEncoderOpu)) {
    WaitEncoderDrained();
    RZ_LOGI(kTag, "encode thread flushed");
  }
  // The state is not changed here, so Stop must still be called before the next Start.
  FlushCallback();
  RZ_LOGI(kTag, "callback thread flushed");
  RZ_LOGI(kTag, "finish detection [done]");
  return kKwsOk;
}

int KwsImpl::Stop() {
  std::lock_guard<std::mutex> lock(mutex_);
  return StopLocked();
}

int KwsImpl::StopLocked() {
  RZ_LOGI(kTag, "kws stop [begin]");
  // Stopping twice is harmless and gives 0, whereas stopping in Idle gives 106.
  if (state_ == kKwsReady) {
    RZ_LOGW(kTag, "kws has stopped");
    return kKwsOk;
  }
  if (!Recognizing()) {
    RZ_LOGW(kTag, "kws stop [invalid state(%d)(0:Idle,1:Ready,2:Recognizing)]", state_.load());
    return kKwsInvalidState;
  }
  // A run stopped without FinishDetection: its recognition thread goes
  // first, so nothing touches the recognizer or the dumps after Stop.
  JoinProcessThread();
  if (run_.is_cache_inside && cache_ != nullptr) cache_->Reset();
  // Reset in cfg_, so the snapshot taken by the next Start begins at index 0 again.
  cfg_.Update([](KwsParams* p) { p->audio_list_base_index = 0; });
  // The callback threads end before the statuses are settled and the dumps closed, so none of them
  // is running during those steps.
  JoinCallbackThreads();
  if (status_.Finalize()) RZ_LOGW(kTag, "%s keyword status invalid", name_.c_str());
  // A run cut short in mid-keyword can leave this status behind; it is forced to idle so that the
  // next run does not inherit it.
  if (callback_status_ != kCallbackIdle) {
    RZ_LOGW(kTag, "%s callback status invalid", name_.c_str());
    callback_status_ = kCallbackIdle;
  }
  input_wav_.Close();
  output_wav_.Close();
  feature_dump_.Close();
  // The timer is ended before the two real-time factors are read from it for the run record.
  timer_.End(kTag);
  cfg_.PutRunRecord("round_rtf", timer_.GetRoundRtf());
  cfg_.PutRunRecord("avg_rtf", timer_.GetAverageRtf());
  cfg_.PutRunRecord("end_time", redezur::GetTimeString(0));
  state_ = kKwsReady;
  RZ_LOGI(kTag, "%s stop [done]", name_.c_str());
  return kKwsOk;
}

int KwsImpl::Release() {
  std::lock_guard<std::mutex> lock(mutex_);
  return ReleaseLocked();
}

int KwsImpl::ReleaseLocked() {
  RZ_LOGI(kTag, "%s release [begin]", name_.c_str());
  if (state_ == kKwsIdle) {
    RZ_LOGI(kTag, "%s release [invalid state(%d)]", name_.c_str(), state_.load());
    if (recognizer_ != nullptr) {
      // A failed Init may leave a recognizer behind.
      grammars_.DestroyAll();
      deradudo::PimKwsRecognizer::Destroy(&recognizer_);
    }
    return kKwsOk;
  }
  // Threads never outlive the recognizer and the buffers they use.
  if (state_ == kKwsRecognizing) StopLocked();
  // Only a cache made by Init is deleted; one handed to the constructor remains the caller's.
  if (owns_cache_) {
    delete cache_;
    cache_ = nullptr;
    owns_cache_ = false;
  }
  // The grammars were created from this recognizer, so they are destroyed before it.
  grammars_.DestroyAll();
  deradudo::PimKwsRecognizer::Destroy(&recognizer_);
  recognizer_ = nullptr;
  process_buffer_.clear();
  encode_buffer_.clear();
  // StopLocked should have settled both statuses by now, so these checks only log and do not
  // correct anything.
  if (status_.status() != kKeywordIdle) RZ_LOGW(kTag, "%s keyword status invalid", name_.c_str());
  if (callback_status_ != kCallbackIdle) {
    RZ_LOGW(kTag, "%s callback status invalid", name_.c_str());
  }
  state_ = kKwsIdle;
  RZ_LOGI(kTag, "%s kws recognizer release: exit", name_.c_str());
  return kKwsOk;
}

// True in Idle as well as Ready; only a run in progress gives false.
bool KwsImpl::NeedRestart() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (state_ == kKwsRecognizing) {
    RZ_LOGD(kTag, "Donnot need restart, with status(kKwsRecognizing)");
    return false;
  }
  return true;
}

int KwsImpl::SetParam(const char* name, const char* value, int max_length) {
  const int index = KwsParamIndex(name);
  // With a recognizer present the dynamic threshold is applied to it at once and is not stored in
  // cfg_. Before that it falls through and is stored like any other parameter.
  if (index == kKwsParamDynamicThresh) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (recognizer_ != nullptr) return SetDynamicThresh(value);
  }
  // The encoder name takes the setter that checks it, so an unsupported name is reported instead
  // of being stored as plain text.
  if (index == KwsParamIndex("kws_param_encoder_type_str")) {
    return cfg_.SetEncoderTypeByName(value);
  }
  return cfg_.Set(name, value, max_length) == 0 ? kKwsOk : kKwsInvalidParam;
}

// Expects mutex_ held and a recognizer present, as SetParam ensures.
int KwsImpl::SetDynamicThresh(const char* value) {
  if (value == nullptr) return kKwsInvalidParam;
  const char* current = recognizer_->GetKeywordsParams();
  // With no keywords there is nothing to switch, which counts as success.
  if (current == nullptr || current[0] == '\0') {
    RZ_LOGW(kTag, "empty keywords json content");
    return kKwsOk;
  }
  RZ_LOGI(kTag, "default KWS info: %s", current);
  std::vector<deradudo::KeywordParams> keywords;
  if (deradudo::ReadJson(current, &keywords) != 0) {
    RZ_LOGW(kTag, "read keywords json content failed");
    return kKwsInvalidParam;
  }
  const bool enable = deradudo::Convert<bool>(value);
  Json::Value root(Json::objectValue);
  Json::Value& list = root["word_list"];
  // Made an array explicitly, so that an empty keyword list is written as an empty array and not
  // as null.
  list = Json::Value(Json::arrayValue);
  // One value applies to every keyword: with keywords A and B the list gets two entries, each
  // holding a name and the same flag. Other settings are left out of the entries.
  for (const deradudo::KeywordParams& k : keywords) {
    Json::Value entry(Json::objectValue);
    entry["name"] = k.name;
    entry["enable_dynamic_thresh"] = enable;
    list.append(entry);
  }
  const std::string text = redezur::config_json::WriteCompact(root);
  try {
    return recognizer_->ResetKeywordListParams(text.c_str()) == 0 ? kKwsOk : kKwsInvalidParam;
  } catch (const std::exception& e) {
    RZ_LOGW(kTag, "reset keyword list raised %s", e.what());
    return kKwsInvalidParam;
  }
}

int KwsImpl::GetParam(const char* name, char* out, int length) {
  return cfg_.Get(name, out, length) == 0 ? kKwsOk : kKwsInvalidParam;
}

int KwsImpl::SetKeywords(const char* json) {
  std::lock_guard<std::mutex> lock(mutex_);
  // A null list gives 106, the same code as a missing recognizer.
  if (json == nullptr || recognizer_ == nullptr) return kKwsInvalidState;
  try {
    // A list the recognizer refuses is a failure, not a silent no-op.
    if (recognizer_->ResetKeywordListParams(json) != 0) {
      RZ_LOGW(kTag, "%s keyword list refused", name_.c_str());
      return kKwsInvalidParam;
    }
  } catch (const std::exception& e) {
    RZ_LOGW(kTag, "%s keyword list raised %s", name_.c_str(), e.what());
    return kKwsInvalidParam;
  }
  return kKwsOk;
}

const char* KwsImpl::GetKeywords() {
  std::lock_guard<std::mutex> lock(mutex_);
  // The pointer is the recognizer's, not a copy made here, so a caller should copy the text before
  // changing the list or releasing the service.
  return recognizer_ != nullptr ? recognizer_->GetKeywordsParams() : nullptr;
}

int KwsImpl::LoadGrammar(const char* content, int grammar_index) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (content == nullptr) return kKwsInvalidParam;
  // Type 0 marks the content as keyword-list JSON. Mind the argument order, which is the reverse
  // of this method's own.
  return LoadGrammarLocked(grammar_index, content, 0);
}

int KwsImpl::LoadGrammarWithType(int grammar_index, const char* content, int type) {
  std::lock_guard<std::mutex> lock(mutex_);
  return LoadGrammarLocked(grammar_index, content, type);
}

int KwsImpl::LoadGrammarLocked(int grammar_index, const char* content, int type) {
  return grammars_.Load(recognizer_, resource_dir_, grammar_index, content, type);
}

int KwsImpl::UnloadGrammar(int grammar_index) {
  std::lock_guard<std::mutex> lock(mutex_);
  return grammars_.Unload(recognizer_, grammar_index);
}

// Examines only the file at path, not the loaded recognizer, yet gives 105 when no recognizer
// exists.
int KwsImpl::CheckEngine(const char* path) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (path == nullptr || recognizer_ == nullptr) return kKwsNullArgument;
  if (deradudo::PimKwsRecognizer::CheckPack(path) == 0) return kKwsOk;
  RZ_LOGW(kTag, "kws engine check %s failed", path);
  return kKwsEngineCheckFailed;
}

}  // namespace voredurera
