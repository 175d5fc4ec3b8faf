/*
 * Turns recognizer results into a status that goes from idle to suspected or spotted, on to active
 * stop, and back to idle. ProcessResults steps the status for each result, folds the result into
 * frames_, and steps once more at the end so that a stop condition takes effect in the same call.
 * NeedActiveStopLocked judges from frames_ whether the keyword is over. Status, records and
 * bookkeeping change together under mutex_.
 */
#include "common/engine_core/kws/keyword_status_machine.h"

#include <utility>

#include "runtime/log/log_macros.h"

namespace voredurera {

namespace {
constexpr const char* kTag = "KwsImpl, Manager";
// Results of one keyword start within this of each other (seconds).
constexpr float kSameDetectionSeconds = 0.05f;
// Calls of ProcessResults in a row without results; the sixth one meets the stop condition.
constexpr int32_t kMissingStepsForStop = 6;
// How far, in frames, results may run on past the most confident one. At 20 ms a frame this is 300
// ms.
constexpr int32_t kMaxConfidenceHoldFrames = 15;
}  // namespace

KeywordStatusMachine::KeywordStatusMachine(std::string name, std::function<void()> on_new_detection)
    : name_(std::move(name)), on_new_detection_(std::move(on_new_detection)) {}

void KeywordStatusMachine::ProcessResults(const KwsRecord* items, int32_t count) {
  std::lock_guard<std::mutex> lock(mutex_);
  for (int32_t i = 0; items != nullptr && i < count; ++i) {
    latest_ = items[i];
    RZ_LOGD(kTag, "%s latest credibility = %d, type = %d.", name_.c_str(), latest_.credibility,
            latest_.type);
    // Must come before the bookkeeping: a result that opens a detection resets frames_, which
    // would wipe values already taken from it.
    StepStatusLocked(false);
    if (status_ <= kKeywordIdle) continue;
    const int32_t tail_frame = KwsTimeToFrame(latest_.tail_speech_begin);
    if (latest_.tail_speech_begin > latest_.start_time && tail_frame > frames_.viterbi_end_frame) {
      frames_.viterbi_end_frame = tail_frame;
      RZ_LOGI(kTag, "%s update viterbi end frame: %d", name_.c_str(), tail_frame);
    }
    // A tie moves the peak to the later result and so prolongs the hold: 0.8 at frame 100 and
    // again at frame 110 puts the peak at 110.
    if (latest_.confidence >= frames_.max_confidence) {
      frames_.max_confidence = latest_.confidence;
      frames_.max_confidence_frame = KwsTimeToFrame(latest_.end_time);
      RZ_LOGD(kTag,
              "%s update max confidence, conf: %f, frame: %d, time: %f, relative end frame: %d",
              name_.c_str(), frames_.max_confidence, frames_.max_confidence_frame, latest_.end_time,
              frames_.max_confidence_frame - frames_.start_frame);
    }
    if (latest_.end_time > frames_.result_end_time) {
      frames_.result_end_time = latest_.end_time;
      frames_.result_end_frame = KwsTimeToFrame(latest_.end_time);
      RZ_LOGI(kTag, "%s update result end frame: %d", name_.c_str(), frames_.result_end_frame);
    }
    // A known viterbi end takes precedence; until then the keyword is taken to end at its most
    // confident result.
    frames_.end_frame =
        frames_.viterbi_end_frame >= 1 ? frames_.viterbi_end_frame : frames_.max_confidence_frame;
  }
  frames_.missing_count = count > 0 ? 0 : frames_.missing_count + 1;
  // This step sees the updated frames_ and missing_count. With an empty batch it is the only step,
  // so the stop after missing results depends on it.
  if (status_ > kKeywordIdle) StepStatusLocked(false);
}

void KeywordStatusMachine::StepStatus(bool final) {
  std::lock_guard<std::mutex> lock(mutex_);
  StepStatusLocked(final);
}

void KeywordStatusMachine::StepStatusLocked(bool final) {
  // After a detection at 3.00 s, a start at 3.04 s is the same one and 3.10 s is a new one. An
  // earlier start counts as the same too, so late results do not reopen a finished keyword.
  const bool same_detection =
      latest_.start_time <= frames_.last_detection_time + kSameDetectionSeconds;
  switch (status_) {
    case kKeywordIdle: {
      // spotted_ stays filled after the return to idle, so a final step at that point does not
      // open another detection.
      if ((final && spotted_.has_keyword) || same_detection) return;
      suspected_.Clear();
      spotted_.Clear();
      trusted_.Clear();
      // This also puts last_detection_time back to -1, so the new values are set only afterwards.
      ResetFramesLocked();
      // Runs with mutex_ held: calling a public method of this object from it would deadlock.
      if (on_new_detection_) on_new_detection_();
      frames_.last_detection_time = latest_.start_time;
      frames_.start_frame = KwsTimeToFrame(latest_.start_time);
      frames_.spot_frame = KwsTimeToFrame(latest_.end_time);
      RZ_LOGI(kTag, "%s detected keywords, start time: %f, frame: %d, spotted time: %f, frame: %d",
              name_.c_str(), latest_.start_time, frames_.start_frame, latest_.end_time,
              frames_.spot_frame);
      if (latest_.credibility == 2) {
        suspected_ = latest_;
        status_ = kKeywordSuspected;
      } else {
        spotted_ = latest_;
        status_ = kKeywordSpotted;
      }
      return;
    }
    case kKeywordSuspected:
      // A result of the same detection overrides a stop condition here, so a suspected keyword can
      // still be promoted by a credibility other than 2. A final step ends it in any case.
      if (!final && (!NeedActiveStopLocked() || same_detection)) {
        if (latest_.credibility == 2) return;
        suspected_.Clear();
        spotted_ = latest_;
        status_ = kKeywordSpotted;
        RZ_LOGI(kTag, "%s from suspected trunto spotted", name_.c_str());
      } else {
        status_ = kKeywordIdle;
      }
      return;
    case kKeywordSpotted:
      // Kept before the stop check, so the result that ends the keyword is not lost. A single
      // result of credibility 0 that opens a detection is stored here by the second step of the
      // same ProcessResults call.
      if (latest_.credibility == 0) trusted_ = latest_;
      if (final) {
        status_ = kKeywordIdle;
      } else if (NeedActiveStopLocked()) {
        status_ = kKeywordActiveStop;
      }
      return;
    // Only a final step leaves this status; until then no new detection can start.
    case kKeywordActiveStop:
      if (final) status_ = kKeywordIdle;
      return;
    default: status_ = kKeywordIdle; return;
  }
}

bool KeywordStatusMachine::NeedActiveStopLocked() const {
  if (!suspected_.has_keyword && !spotted_.has_keyword) return false;
  if (frames_.missing_count >= kMissingStepsForStop) {
    RZ_LOGI(kTag, "%s continuous missing %d frames, need active stop", name_.c_str(),
            frames_.missing_count);
    return true;
  }
  // With the peak at frame 114, results up to frame 129 are held and one ending at frame 130 stops
  // the detection.
  if (frames_.result_end_frame - frames_.max_confidence_frame > kMaxConfidenceHoldFrames) {
    RZ_LOGI(kTag, "%s max confidence keeps %d frames, need active stop", name_.c_str(),
            kMaxConfidenceHoldFrames);
    return true;
  }
  // 0 means that no viterbi end has been seen yet.
  if (frames_.viterbi_end_frame >= 1) {
    RZ_LOGI(kTag, "%s get valid viterbi end frame %d, need active stop", name_.c_str(),
            frames_.viterbi_end_frame);
    return true;
  }
  return false;
}

void KeywordStatusMachine::ResetFramesLocked() { frames_ = KeywordFrames(); }

// Unlike the start of a new detection, this clears latest_ too and does not run the callback.
void KeywordStatusMachine::Reset() {
  std::lock_guard<std::mutex> lock(mutex_);
  suspected_.Clear();
  spotted_.Clear();
  trusted_.Clear();
  latest_.Clear();
  ResetFramesLocked();
  status_ = kKeywordIdle;
}

// From any status but idle the final step leads to idle. The forced path is reached when that
// step, taken in idle with no spotted keyword kept, opens a detection from latest_.
bool KeywordStatusMachine::Finalize() {
  std::lock_guard<std::mutex> lock(mutex_);
  StepStatusLocked(true);
  if (status_ == kKeywordIdle) return false;
  RZ_LOGI(kTag, "%s keyword status invalid", name_.c_str());
  status_ = kKeywordIdle;
  return true;
}

int32_t KeywordStatusMachine::status() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return status_;
}

KeywordFrames KeywordStatusMachine::frames() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return frames_;
}

// Still returns the last spotted keyword after the status is back to idle, until a new detection
// or Reset clears it.
KwsRecord KeywordStatusMachine::spotted() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return spotted_;
}

KwsRecord KeywordStatusMachine::trusted() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return trusted_;
}

}  // namespace voredurera
