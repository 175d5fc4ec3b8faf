#ifndef REDEZUR_COMMON_ENGINE_CORE_KWS_KEYWORD_STATUS_MACHINE_H
#define REDEZUR_COMMON_ENGINE_CORE_KWS_KEYWORD_STATUS_MACHINE_H

#include <cstdint>
#include <functional>
#include <mutex>
#include <string>

#include "common/engine_core/kws/kws_codes.h"
#include "common/engine_core/kws/kws_record.h"

namespace voredurera {

// Frames (20 ms) and times of the detection in progress.
struct KeywordFrames {
  int32_t start_frame = 0;
  int32_t spot_frame = 0;
  int32_t result_end_frame = 0;
  int32_t end_frame = 0;
  float max_confidence = -1.0f;
  int32_t max_confidence_frame = 0;
  int32_t viterbi_end_frame = 0;
  float last_detection_time = -1.0f;
  float result_end_time = -1.0f;
  int32_t missing_count = 0;
};

// Folds the recognizer's stream of results into one detection at a time:
// suspected, spotted, trusted, then over (active stop). The recognising
// thread feeds it; the callback thread reads it. Everything sits under one
// lock, the bookkeeping included, so the getters never read a torn update.
class KeywordStatusMachine {
 public:
  // name: prefix of the log lines. on_new_detection runs (under the lock)
  // when a detection starts, to empty the listener's buffers.
  KeywordStatusMachine(std::string name, std::function<void()> on_new_detection);
  KeywordStatusMachine(const KeywordStatusMachine&) = delete;
  KeywordStatusMachine& operator=(const KeywordStatusMachine&) = delete;

  // After each recognition step, with what it returned (count may be 0).
  void ProcessResults(const KwsRecord* items, int32_t count);
  void StepStatus(bool final);
  // Empties the records and the bookkeeping (at Start).
  void Reset();
  // StepStatus(true), then forces the status to idle with a log when it
  // did not get there. Returns whether it had to.
  bool Finalize();

  int32_t status() const;
  KeywordFrames frames() const;
  // Copies of the kept records.
  KwsRecord spotted() const;
  KwsRecord trusted() const;
  // Runs use(status, spotted, trusted) under the lock: the listener gets
  // the records while no step can change them.
  template <class Use>
  void WithRecords(Use use) const {
    std::lock_guard<std::mutex> lock(mutex_);
    use(status_, spotted_, trusted_);
  }

 private:
  void StepStatusLocked(bool final);
  bool NeedActiveStopLocked() const;
  void ResetFramesLocked();

  const std::string name_;
  const std::function<void()> on_new_detection_;
  mutable std::mutex mutex_;
  int32_t status_ = kKeywordIdle;
  KwsRecord suspected_;
  KwsRecord spotted_;
  KwsRecord trusted_;
  KwsRecord latest_;
  KeywordFrames frames_;
};

}  // namespace voredurera

#endif  // REDEZUR_COMMON_ENGINE_CORE_KWS_KEYWORD_STATUS_MACHINE_H
