/*
 * Provides keyword and voice detection engines that analyse nothing: they log most calls, count
 * the data fed to them and report to their listener only when a test tells them to.
 * ScriptedEnginesScope installs factories that create these engines and publish the newest of each
 * kind through a global pointer, from which the accessors hand it to the test. Leaving the scope
 * puts the other factories back and clears both pointers.
 */
#include "testing/engine/kws_doubles.h"

#include <algorithm>
#include <cstring>

#include "common/engine_core/vad/pim_vad.h"
#include "engine/audio/audio_engine_codes.h"
#include "engine/audio/vad_impl.h"

namespace redezur {
namespace testing {

namespace {

// Atomic, so that a factory running on one thread can publish an engine that a test reads on
// another.
std::atomic<ScriptedSpotter*> g_spotter{nullptr};
std::atomic<ScriptedDetector*> g_detector{nullptr};

}  // namespace

void CallLog::Add(const std::string& call) {
  std::lock_guard<std::mutex> lock(mutex_);
  calls_.push_back(call);
}

std::vector<std::string> CallLog::Calls() {
  std::lock_guard<std::mutex> lock(mutex_);
  return calls_;
}

int CallLog::Count(const std::string& call) {
  std::lock_guard<std::mutex> lock(mutex_);
  // Compares whole entries: a logged "SetParam:k=v" is counted only when asked for by that full
  // text.
  return static_cast<int>(std::count(calls_.begin(), calls_.end(), call));
}

void CallLog::Clear() {
  std::lock_guard<std::mutex> lock(mutex_);
  calls_.clear();
}

int ScriptedSpotter::SetParam(const char* key, const char* value, int) {
  log.Add(std::string("SetParam:") + key + "=" + value);
  return 0;
}

int ScriptedSpotter::Start(const char*) {
  log.Add("Start");
  // A second Start without a Stop in between is refused, yet it has already been logged above.
  if (running_) return 106;
  running_ = true;
  return 0;
}

int ScriptedSpotter::Stop() {
  log.Add("Stop");
  running_ = false;
  return 0;
}

int ScriptedSpotter::FinishDetection() {
  log.Add("FinishDetection");
  return 0;
}

int ScriptedSpotter::UpdateData(const uint8_t*, int32_t bytes) {
  // Data that comes before Start or after Stop is refused and not added to the total. Feeding is
  // not logged.
  if (!running_) return 106;
  fed_bytes_ += static_cast<uint64_t>(bytes);
  return 0;
}

int ScriptedSpotter::SetKeywords(const char* json) {
  // Checked before logging, because appending a null pointer to a string is undefined.
  if (json == nullptr) return 106;
  log.Add(std::string("SetKeywords:") + json);
  keywords_ = json;
  return 0;
}

voredurera::KwsKeywordInfo ScriptedSpotter::Info(const std::string& keyword, const std::string& tag,
                                                 int32_t type, int32_t credibility,
                                                 float confidence) {
  voredurera::KwsKeywordInfo info{};
  info.confidence = confidence;
  info.keyword_type = type;
  info.credibility = credibility;
  // The struct starts zeroed and the last byte is never written, so the text stays terminated: a
  // field of 8 bytes would keep at most 7 characters.
  std::strncpy(info.keyword, keyword.c_str(), sizeof(info.keyword) - 1);
  std::strncpy(info.tag, tag.c_str(), sizeof(info.tag) - 1);
  return info;
}

void ScriptedSpotter::Spot(const std::string& keyword, const std::string& tag, int32_t type,
                           int32_t credibility, float confidence) {
  // The listener runs on the calling thread before Spot returns. Without a listener the report is
  // dropped.
  if (listener_ != nullptr) {
    listener_->OnKeywordSpotted(Info(keyword, tag, type, credibility, confidence));
  }
}

void ScriptedSpotter::Trust(const std::string& keyword, const std::string& tag, int32_t type,
                            int32_t credibility, float confidence) {
  if (listener_ != nullptr) {
    listener_->OnKeywordTrusted(Info(keyword, tag, type, credibility, confidence));
  }
}

void ScriptedSpotter::End() {
  if (listener_ != nullptr) listener_->OnKeywordEnd();
}

void ScriptedSpotter::ProactiveStop() {
  if (listener_ != nullptr) listener_->OnKeywordProactiveStopped();
}

int ScriptedDetector::SetParam(const char* key, const char* value, int) {
  log.Add(std::string("SetParam:") + key + "=" + value);
  return kVadSuccess;
}

int ScriptedDetector::Start(const char*) {
  log.Add("Start");
  return kVadSuccess;
}

int ScriptedDetector::Stop() {
  log.Add("Stop");
  return kVadSuccess;
}

int ScriptedDetector::UpdateData(const int16_t*, int32_t count) {
  fed_samples_ += static_cast<uint64_t>(count);
  return kVadSuccess;
}

// Takes the freed result off live_results, while the callers add the new one. Starting from null,
// two updates give 1 and then 1 - 1 + 1 = 1, and a release brings it back to 0. The pointer must
// be null or refer to a live result made with new.
void ScriptedDetector::ReplaceResult(deradudo::PimVadResult** result) {
  // As the local detector does: the result handed in is freed first.
  if (*result != nullptr) {
    delete *result;
    --live_results;
  }
  *result = new deradudo::PimVadResult();
  (*result)->segment_count = result_segments;
}

int ScriptedDetector::UpdateDataWithResult(const int16_t* samples, uint32_t count,
                                           deradudo::PimVadResult** result) {
  log.Add("UpdateDataWithResult");
  ReplaceResult(result);
  ++live_results;
  // Goes through UpdateData, so these samples count in the same total as plainly fed ones.
  return UpdateData(samples, static_cast<int32_t>(count));
}

int ScriptedDetector::FinishDetectionWithResult(deradudo::PimVadResult** result) {
  log.Add("FinishDetectionWithResult");
  ReplaceResult(result);
  ++live_results;
  return kVadSuccess;
}

void ScriptedDetector::ReleaseResult(deradudo::PimVadResult** result) {
  // Releasing an already cleared pointer is neither logged nor counted, so live_results cannot
  // drop twice for one result.
  if (*result == nullptr) return;
  log.Add("ReleaseResult");
  delete *result;
  *result = nullptr;
  --live_results;
}

void ScriptedDetector::VoiceStart(int32_t start_frame, int32_t total_frames, bool is_fake) {
  if (listener_ != nullptr) listener_->OnVoiceStart(start_frame, total_frames, is_fake);
}

void ScriptedDetector::VoiceEnd(int32_t end_frame) {
  if (listener_ != nullptr) listener_->OnVoiceEnd(end_frame, false);
}

void ScriptedDetector::Timeout(int32_t frame, int32_t total_frames) {
  if (listener_ != nullptr) listener_->OnVoiceTimeout(frame, total_frames);
}

ScriptedEnginesScope::ScriptedEnginesScope() {
  voredurera::Kws::SetFactory(
      [](const char*, const char*, const char*, const char*, int) -> voredurera::Kws* {
        ScriptedSpotter* made = new ScriptedSpotter();
        // The lambda captures nothing and hands the engine over through the global. A second
        // creation replaces the pointer, so spotter() returns the newest one.
        g_spotter = made;
        return made;
      });
  Vad::SetFactory([](const char*, const char*, bool, const char*) -> Vad* {
    ScriptedDetector* made = new ScriptedDetector();
    g_detector = made;
    return made;
  });
}

ScriptedEnginesScope::~ScriptedEnginesScope() {
  voredurera::Kws::SetFactory(nullptr);
  Vad::SetFactory(&VadImpl::Make);  // the library's own detector again
  // Only the pointers are cleared; the engines themselves are not deleted here.
  g_spotter = nullptr;
  g_detector = nullptr;
}

// Null until the factory has made a spotter within the scope, so a test must trigger the creation
// first.
ScriptedSpotter* ScriptedEnginesScope::spotter() { return g_spotter; }
ScriptedDetector* ScriptedEnginesScope::detector() { return g_detector; }

}  // namespace testing
}  // namespace redezur
