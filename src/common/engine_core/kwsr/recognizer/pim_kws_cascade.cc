// The per-utterance operations of the multi-keyword recognizer: the
// two-stage cascade, the feature window for the service and the score dump.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

#include "common/engine_core/base/engine_log.h"
#include "common/engine_core/kwsr/recognizer/feature_resplicer.h"
#include "common/engine_core/kwsr/recognizer/pim_kws_multi_recognizer_impl2.h"

namespace ConvKelSpeech {

using deradudo::KeywordResult;
using deradudo::KwsrRecognizer;

namespace {

// Format code sent with the float rows for the second stage; PassByFrondEnd takes 3 as float
// input.
constexpr int32_t kFeatureFormat = 3;

// Translates the service's format codes into the recognizer's. Code 8 becomes 3 and 9999 passes
// through, the two codes PassByFrondEnd accepts; an unknown code becomes 0.
int32_t MapFormat(int32_t format) {
  switch (format) {
    case 1: return 1;
    case 4: return 2;
    case 8: return 3;
    case 9999: return 9999;
    default: return 0;
  }
}

// Rounds to the nearest frame, so 0.59 s at a 0.03 s shift (19.67) gives 20, not 19. The shift
// must be positive, which both callers check first.
int32_t ToFrame(float seconds, float shift) {
  return static_cast<int32_t>(std::lround(seconds / shift));
}

}  // namespace

// Leaves last_fed_frame alone, because the first stage's stream goes on and the next hand-off uses
// that mark to limit repeated frames.
void PimKwsMultiRecognizerImpl2::ResetCascade(bool keep_active) {
  if (!keep_active) cascade_.second_stage_active = 0;
  cascade_.second_stage_hit = false;
  // The next hand-off starts its own re-splicing context.
  cascade_.previous_row.clear();
  cascade_.last_row.clear();
}

int32_t PimKwsMultiRecognizerImpl2::BeginUtterance() {
  DumpStartUtterance();
  cascade_.second_stage_hit = false;
  int32_t result = 0;
  for (auto& stage : stages_) {
    // A failing stage does not keep the others from starting; the last nonzero code is returned.
    const int32_t r = stage->BeginUtterance();
    if (r != 0) result = r;
  }
  cascade_.second_stage_active = 0;
  cascade_.handoff_frame_count = 0;
  cascade_.handoff_frame = 0;
  cascade_.last_fed_frame = 0;
  // With -1 here, GetFeatures treats a call without results as a continuation with nothing new and
  // returns no window.
  cascade_.window_start_frame = -1;
  cascade_.window_end_frame = -1;
  cascade_.previous_row.clear();
  cascade_.last_row.clear();
  return result;
}

int32_t PimKwsMultiRecognizerImpl2::PushAudio(const deradudo::PimKwsAudioBlock& block) {
  if (stages_.empty()) return deradudo::kPimKwsOk;
  stages_[0]->PushAudio(block.data, block.length, MapFormat(block.format));
  // The second stage's results are looked at on a push, so a hit found by Advance is noted when
  // the next block arrives. The flag then stays set until a reset.
  if (stages_.size() > 1 && cascade_.second_stage_active &&
      !stages_[1]->accepted_results().empty()) {
    cascade_.second_stage_hit = true;
  }
  return deradudo::kPimKwsOk;
}

int32_t PimKwsMultiRecognizerImpl2::Advance() {
  if (stages_.empty()) return deradudo::kKwsrRecNoDecoder;
  KwsrRecognizer* first = stages_[0].get();
  int32_t r = first->Advance();
  if (r != 0) return r;
  DumpResults(first->accepted_results());
  if (cascade_.second_stage_active && stages_.size() > 1) {
    KwsrRecognizer* second = stages_[1].get();
    // Passes on just the frames the first stage has decoded since the last feed, before the second
    // stage advances over them.
    PassOnFrames(cascade_.last_fed_frame + 1, first->NumFramesDecoded());
    r = second->Advance();
    if (r != 0) return r;
    // Counts the second stage's progress beyond the frames of the hand-off. With 100 handed over
    // and a hit_limit of 50, a noted hit ends the second stage once it has decoded 151 frames.
    // Without any result, miss_limit ends it in the same way.
    const int32_t since = second->NumFramesDecoded() - cascade_.handoff_frame_count;
    if (cascade_.second_stage_hit && since > cascade_.hit_limit) {
      // The first stage's old results must go, or the next Advance would hand off again on the
      // same keyword.
      first->ClearResults();
      second->BeginUtterance();
      ResetCascade(false);
      return deradudo::kPimKwsOk;
    }
    if (second->accepted_results().empty() && since > cascade_.miss_limit) {
      first->ClearResults();
      second->BeginUtterance();
      ResetCascade(false);
      return deradudo::kPimKwsOk;
    }
  } else if (stages_.size() > 1 && !first->accepted_results().empty()) {
    HandOff();
  }
  return deradudo::kPimKwsOk;
}

// Starts the second stage from a little before the earliest keyword of the first stage. The frames
// are passed on and the results cleared before the closing Advance, which lets the second stage
// decode at once. That call finds second_stage_active set and takes the other branch, so it cannot
// come back here.
void PimKwsMultiRecognizerImpl2::HandOff() {
  KwsrRecognizer* first = stages_[0].get();
  const float shift = first->FrameShift();
  if (shift <= 0.0f) return;
  int32_t min_start = cascade_.start_frame_ceiling;
  for (const KeywordResult* r : first->accepted_results()) {
    min_start = std::min(min_start, ToFrame(r->start_time, shift));
  }
  // Backs up by the left margin without going below frame 0, then moves past frames already fed. A
  // start at 200 with margin 20 gives 180; if frame 190 was the last one fed, it becomes 191.
  int32_t from = std::max(0, min_start - first->GetFeatLeftMargin());
  if (from < cascade_.last_fed_frame) from = cascade_.last_fed_frame + 1;
  const int32_t to = first->NumFramesDecoded();
  cascade_.handoff_frame_count = to - from + 1;
  PassOnFrames(from, to);
  cascade_.second_stage_active = 1;
  cascade_.handoff_frame = first->NumFramesDecoded();
  first->ClearResults();
  Advance();
}

// Both ends of the range are inclusive. The call does nothing if the frame at to was the last one
// fed.
void PimKwsMultiRecognizerImpl2::PassOnFrames(int32_t from, int32_t to) {
  if (cascade_.last_fed_frame == to || stages_.size() < 2) return;
  KwsrRecognizer* first = stages_[0].get();
  KwsrRecognizer* second = stages_[1].get();
  const int32_t d0 = static_cast<int32_t>(first->front_end()->FeatureDim());
  const int32_t d1 = static_cast<int32_t>(second->front_end()->FeatureDim());
  const int32_t n = to - from + 1;
  // Zero-filled, so any row that CopyFeatureWindow does not fill goes on as zeros.
  std::vector<float> rows(n > 0 ? static_cast<size_t>(n) * d0 : 0, 0.0f);
  if (n > 0) first->CopyFeatureWindow(rows.data(), static_cast<int64_t>(rows.size()), from, to);
  // The mark moves even for an empty range or a failed re-splice, so these frames are not offered
  // again.
  cascade_.last_fed_frame = to;
  if (n < 1) return;
  if (d1 == d0) {
    second->PushAudio(rows.data(), static_cast<int32_t>(rows.size() * sizeof(float)),
                      kFeatureFormat);
    return;
  }
  std::vector<float> spliced;
  Resplice(rows.data(), n, from, &spliced);
  if (!spliced.empty()) {
    second->PushAudio(spliced.data(), static_cast<int32_t>(spliced.size() * sizeof(float)),
                      kFeatureFormat);
  }
}

// previous_row and last_row carry context from one call to the next, so consecutive ranges join up
// until a reset clears them.
void PimKwsMultiRecognizerImpl2::Resplice(const float* rows, int32_t n, int32_t from,
                                          std::vector<float>* out) {
  const int32_t d0 = static_cast<int32_t>(stages_[0]->front_end()->FeatureDim());
  const int32_t d1 = static_cast<int32_t>(stages_[1]->front_end()->FeatureDim());
  const int32_t b = stages_[0]->front_end()->NumMelBins();
  if (!deradudo::FeatureResplicer::Resplice(rows, n, from, d0, d1, b, &cascade_.previous_row,
                                            &cascade_.last_row, out)) {
    DERADUDO_LOG_FROM("Error", "PassOnFrames")
        << "cannot re-splice rows of " << d0 << " into rows of " << d1;
  }
}

// Ends the first stage first, because that may decode more frames or bring a late keyword; these
// still reach the second stage before it is ended too. An error from the first stage returns
// before any of this.
int32_t PimKwsMultiRecognizerImpl2::EndUtterance() {
  if (stages_.empty()) return deradudo::kKwsrRecNoDecoder;
  KwsrRecognizer* first = stages_[0].get();
  const int32_t r = first->EndUtterance();
  if (r != 0) return r;
  DumpResults(first->accepted_results());
  int32_t result = 0;
  if (stages_.size() > 1) {
    if (cascade_.second_stage_active) {
      PassOnFrames(cascade_.last_fed_frame + 1, first->NumFramesDecoded());
    } else if (!first->accepted_results().empty()) {
      HandOff();
    }
    result = stages_[1]->EndUtterance();
  }
  DumpEndUtterance();
  return result;
}

// Gives the caller the feature rows behind the current results. *window must be null or come from
// an earlier call, since it is freed first, and it stays null when there is nothing to give.
int32_t PimKwsMultiRecognizerImpl2::GetFeatures(deradudo::PimKwsFeatureWindow** window) {
  if (window == nullptr) return deradudo::kPimKwsOk;
  FreeFeatures(window);
  if (stages_.empty()) return deradudo::kPimKwsOk;
  KwsrRecognizer* stage = last_stage();
  const float shift = stages_[0]->FrameShift();
  const std::vector<KeywordResult*>& results = stage->accepted_results();
  int32_t start = -1;
  int32_t end = -1;
  if (!results.empty() && shift > 0.0f) {
    for (const KeywordResult* r : results) end = std::max(end, ToFrame(r->end_time, shift));
    start = ToFrame(results.back()->start_time, shift);
  }
  // An unchanged start means the same keyword has grown, so just the new frames are returned. With
  // start 100, end 150 and margin 20, the first window covers 80 to 150, 71 rows; if the end moves
  // to 160, the next covers 151 to 160, 10 rows.
  const bool continuation = start == cascade_.window_start_frame;
  int32_t begin;
  if (continuation) {
    if (end <= cascade_.window_end_frame) return deradudo::kPimKwsOk;
    begin = cascade_.window_end_frame + 1;
  } else {
    begin = std::max(0, start - stage->GetFeatLeftMargin());
  }
  cascade_.window_start_frame = start;
  cascade_.window_end_frame = end;
  const int32_t rows = end - begin + 1;
  const int32_t dim = static_cast<int32_t>(stage->front_end()->FeatureDim());
  // Results that have vanished give start and end -1, so begin is 0 and rows is 0, and the call
  // ends here.
  if (rows < 1 || dim < 1) return deradudo::kPimKwsOk;
  auto* w = new deradudo::PimKwsFeatureWindow();
  const size_t floats = static_cast<size_t>(rows) * static_cast<size_t>(dim);
  w->rows = new float[floats]();
  w->num_rows = rows;
  w->dim = dim;
  stage->CopyFeatureWindow(w->rows, static_cast<int64_t>(floats), begin, end);
  stage->GetFeatureFrames(w->rows, &w->dim, &w->num_rows, continuation);
  *window = w;
  return deradudo::kPimKwsOk;
}

// Releases the rows and the window that GetFeatures allocated, then nulls the caller's pointer, so
// a repeated call does nothing.
int32_t PimKwsMultiRecognizerImpl2::FreeFeatures(deradudo::PimKwsFeatureWindow** window) {
  if (window == nullptr || *window == nullptr) return deradudo::kPimKwsOk;
  delete[](*window)->rows;
  delete *window;
  *window = nullptr;
  return deradudo::kPimKwsOk;
}

}  // namespace ConvKelSpeech
