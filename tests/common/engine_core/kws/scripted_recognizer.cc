/*
 * Test doubles that drive a keyword service without a model. Pushed audio only advances a byte
 * counter; reaching a cue's mark arms a flag, and the next result fetch consumes it, so timing
 * follows bytes and not sound. Utterance and grammar calls are logged under their own mutex. The
 * hold parks a streaming hook and tells the test through a shared condition variable, and the
 * listener turns callbacks into a list that tests can wait on.
 */
#include "scripted_recognizer.h"

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <thread>

namespace voredurera {
namespace testing {

namespace {
// Uses malloc because FreeResults releases these strings with free. The extra byte carries the
// terminating zero.
char* Copy(const std::string& text) {
  char* out = static_cast<char*>(malloc(text.size() + 1));
  memcpy(out, text.c_str(), text.size() + 1);
  return out;
}
}  // namespace

ScriptedRecognizer::~ScriptedRecognizer() = default;

void ScriptedRecognizer::Note(const std::string& call) {
  std::lock_guard<std::mutex> lock(calls_mutex_);
  calls_.push_back(call);
}

// Returns a copy made under the lock, so a test can inspect it while other threads still log.
std::vector<std::string> ScriptedRecognizer::Calls() {
  std::lock_guard<std::mutex> lock(calls_mutex_);
  return calls_;
}

int32_t ScriptedRecognizer::BeginUtterance() {
  Note("begin");
  return 0;
}

int32_t ScriptedRecognizer::EndUtterance() {
  Note("end");
  return 0;
}

int32_t ScriptedRecognizer::LoadGrammar(deradudo::PimKwsGrammar*, const char* name, const char*,
                                        const char*) {
  Note(std::string("load ") + name);
  return 0;
}

int32_t ScriptedRecognizer::UnloadGrammar(const char* name) {
  Note(std::string("unload ") + name);
  return 0;
}

int32_t ScriptedRecognizer::EnableGrammar(const char* name, bool enable) {
  Note(std::string("enable ") + name + (enable ? " 1" : " 0"));
  return 0;
}

int32_t ScriptedRecognizer::PushAudio(const deradudo::PimKwsAudioBlock& block) {
  // A scripted failure returns before the block is counted, so refused audio brings no cue closer.
  if (push_code != 0) return push_code;
  pushed_ += block.length;
  // The running total is compared, not the block: with a mark at 640 and blocks of 320 bytes, the
  // second push arms the flag.
  if (next_cue_ < cues_.size() && pushed_ >= cues_[next_cue_].at_bytes) due_ = true;
  return 0;
}

int32_t ScriptedRecognizer::GetResults(deradudo::KwsResult** results, int32_t* count) {
  if (!due_) return 0;
  due_ = false;
  const std::vector<ScriptResult>& script = cues_[next_cue_++].results;
  // One large push can pass several marks. With cues at 320 and 640 and a single push of 1000
  // bytes, this rearms the flag, so the second cue comes out on the next call without more audio.
  if (next_cue_ < cues_.size() && pushed_ >= cues_[next_cue_].at_bytes) due_ = true;
  // An empty script still uses up its cue, but the caller's array and count stay as they were.
  if (script.empty()) return 0;
  // Releases the array of an earlier fetch before its pointer is overwritten, so *results must be
  // null or come from this method.
  FreeResults(results, count);
  *count = static_cast<int32_t>(script.size());
  *results = new deradudo::KwsResult[script.size()];
  for (size_t i = 0; i < script.size(); ++i) {
    deradudo::KwsResult& r = (*results)[i];
    r.start_time = script[i].start_time;
    r.end_time = script[i].end_time;
    r.credibility = script[i].credibility;
    r.confidence = script[i].confidence;
    r.type = script[i].type;
    r.tail_speech_begin = script[i].tail_speech_begin;
    r.keyword = Copy(script[i].keyword);
    r.tag = Copy("main_keyword");
  }
  return 0;
}

// Frees the strings before the array that points to them. The null and zero left behind make a
// second call do nothing.
int32_t ScriptedRecognizer::FreeResults(deradudo::KwsResult** results, int32_t* count) {
  if (results == nullptr || *results == nullptr) return 0;
  for (int32_t i = 0; i < *count; ++i) {
    free((*results)[i].keyword);
    free((*results)[i].tag);
    free((*results)[i].pinyin);
  }
  delete[] * results;
  *results = nullptr;
  *count = 0;
  return 0;
}

int32_t ScriptedRecognizer::GetFeatures(deradudo::PimKwsFeatureWindow** window) {
  *window = nullptr;
  if (feature_rows <= 0 || feature_dim <= 0) return 0;
  auto* w = new deradudo::PimKwsFeatureWindow;
  w->num_rows = feature_rows;
  w->dim = feature_dim;
  w->rows = new float[static_cast<size_t>(feature_rows * feature_dim)];
  // The counter runs on across calls, so windows can be told apart: with 2 rows of 3 floats the
  // first holds 0 to 5 and the next starts at 6.
  for (int32_t i = 0; i < feature_rows * feature_dim; ++i) w->rows[i] = feature_value_++;
  *window = w;
  return 0;
}

int32_t ScriptedRecognizer::FreeFeatures(deradudo::PimKwsFeatureWindow** window) {
  if (window == nullptr || *window == nullptr) return 0;
  delete[](*window)->rows;
  delete *window;
  *window = nullptr;
  return 0;
}

int32_t ScriptedRecognizer::ResetKeywordListParams(const char* json) {
  const std::string text = json != nullptr ? json : "";
  // Tested before "bad", so a text with both raises. A refused text leaves the stored keywords
  // unchanged.
  if (text.find("throw") != std::string::npos) throw std::runtime_error("scripted refusal");
  if (text.find("bad") != std::string::npos) return 2;
  keywords = text;
  return 0;
}

void ScriptedKws::HoldStreamingOnce() {
  {
    // Armed before the hook is installed, so the hook's first look already finds it armed.
    std::lock_guard<std::mutex> lock(hold_->mutex);
    hold_->armed = true;
    hold_->held = false;
  }
  SetStreamingLookHook([this, hold = hold_] {
    {
      std::lock_guard<std::mutex> lock(hold->mutex);
      // Later looks find the flag cleared and pass straight through.
      if (!hold->armed) return;
      hold->armed = false;
      hold->held = true;
    }
    hold->changed.notify_all();
    // The deadline lets the thread go on even if the keyword is never heard out.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!KeywordHeardOut() && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  });
}

// The held flag stays set until the next HoldStreamingOnce, so a wait that starts after the hook
// fired returns true at once. A timeout gives false.
bool ScriptedKws::WaitHeld(int timeout_ms) {
  std::unique_lock<std::mutex> lock(hold_->mutex);
  return hold_->changed.wait_for(lock, std::chrono::milliseconds(timeout_ms),
                                 [&] { return hold_->held; });
}

void RecordingListener::Add(const char* what, const KwsKeywordInfo* info, int32_t bytes) {
  std::lock_guard<std::mutex> lock(mutex_);
  Notice n;
  n.what = what;
  if (info != nullptr) {
    n.info = *info;
  } else {
    memset(&n.info, 0, sizeof(n.info));
  }
  n.bytes = bytes;
  notices_.push_back(n);
  changed_.notify_all();
}

void RecordingListener::OnKeywordData(const uint8_t* data, int32_t bytes) {
  {
    // Bytes are stored before the notice, so a test woken by "data" finds them in Data(). The lock
    // ends with this block because Add takes the same non-recursive mutex.
    std::lock_guard<std::mutex> lock(mutex_);
    data_.insert(data_.end(), data, data + bytes);
  }
  Add("data", nullptr, bytes);
}

void RecordingListener::OnKeywordInfo(int32_t type, const char* path) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    info_type = type;
    info_path = path != nullptr ? path : "(null)";
  }
  Add("info", nullptr, 0);
}

// Counts from the start of the record, not from this call: to wait for a second "spotted", pass 2
// even if the first was already seen.
bool RecordingListener::WaitFor(const std::string& what, int count, int timeout_ms) {
  std::unique_lock<std::mutex> lock(mutex_);
  return changed_.wait_for(lock, std::chrono::milliseconds(timeout_ms), [&] {
    int seen = 0;
    for (const Notice& n : notices_) seen += n.what == what ? 1 : 0;
    return seen >= count;
  });
}

std::vector<RecordingListener::Notice> RecordingListener::Notices() {
  std::lock_guard<std::mutex> lock(mutex_);
  return notices_;
}

std::string RecordingListener::Sequence() {
  std::lock_guard<std::mutex> lock(mutex_);
  std::string out;
  std::string last;
  for (const Notice& n : notices_) {
    // Only neighbours fold: start, data, data, end, data gives "start data end data".
    if (n.what == "data" && last == "data") continue;
    if (!out.empty()) out += " ";
    out += n.what;
    last = n.what;
  }
  return out;
}

std::vector<uint8_t> RecordingListener::Data() {
  std::lock_guard<std::mutex> lock(mutex_);
  return data_;
}

int RecordingListener::Count(const std::string& what) {
  std::lock_guard<std::mutex> lock(mutex_);
  int n = 0;
  for (const Notice& notice : notices_) n += notice.what == what ? 1 : 0;
  return n;
}

}  // namespace testing
}  // namespace voredurera
