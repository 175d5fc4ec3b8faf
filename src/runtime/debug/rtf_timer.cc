/*
 * Sets processing time against audio time. Begin opens an utterance, FrameBegin and FrameEnd
 * bracket each piece of work, AddAudioMs reports the audio covered, and End folds the utterance
 * into the totals and logs the results. Outside Reset the totals change only in End, so averages
 * logged during an utterance cover finished ones only.
 */
#include "runtime/debug/rtf_timer.h"

#include "runtime/log/log_macros.h"
#include "runtime/util/time_utils.h"

namespace redezur {

namespace {
const char* TagOf(const char* tag) { return tag != nullptr ? tag : "RtfTimer"; }
}  // namespace

RtfTimer::RtfTimer(ClockMs clock) : clock_(clock != nullptr ? clock : &GetTimeMs) {}

double RtfTimer::Now() const { return clock_(); }

void RtfTimer::Reset() {
  utterance_start_ = utterance_end_ = frame_start_ = frame_end_ = 0;
  utterance_elapsed_ = total_elapsed_ = 0;
  frame_processing_ = utterance_processing_ = total_processing_ = 0;
  utterance_audio_ = total_audio_ = 0;
  utterances_ = 0;
  frames_ = 0;
}

void RtfTimer::Begin() {
  utterance_start_ = Now();
  utterance_audio_ = 0;
  utterance_processing_ = 0;
  frames_ = 0;
}

void RtfTimer::FrameBegin() {
  frame_start_ = Now();
  frame_processing_ = 0;
}

void RtfTimer::FrameEnd(const char* tag) {
  frame_end_ = Now();
  ++frames_;
  frame_processing_ = frame_end_ - frame_start_;
  utterance_processing_ += frame_processing_;
  // Begin restarts the count, so a long utterance logs at its own frames 100, 200 and so on.
  if (frames_ % 100 == 0) {
    PrintRtf(tag);
  }
}

void RtfTimer::AddAudioMs(double ms) { utterance_audio_ += ms; }

void RtfTimer::End(const char* tag) {
  utterance_end_ = Now();
  ++utterances_;
  // The totals are updated before printing, so the averages include the utterance that just ended.
  total_processing_ += utterance_processing_;
  total_audio_ += utterance_audio_;
  utterance_elapsed_ = utterance_end_ - utterance_start_;
  total_elapsed_ += utterance_elapsed_;
  PrintRtf(tag);
  PrintResponse(tag);
  PrintElapsed(tag);
}

double RtfTimer::GetRoundRtf() const {
  // 50 ms of work on 200 ms of audio gives 0.25; with no audio the result is 0 instead of a
  // division by zero.
  return utterance_audio_ > 0 ? utterance_processing_ / utterance_audio_ : 0;
}

double RtfTimer::GetAverageRtf() const {
  // Dividing the sums weights utterances by length: 100 of 1000 ms and 600 of 2000 ms give 700 /
  // 3000, about 0.233, not the mean 0.2.
  return total_audio_ > 0 ? total_processing_ / total_audio_ : 0;
}

void RtfTimer::PrintRtf(const char* tag) const {
  RZ_LOGI(TagOf(tag), "utterance rtf: %f, average rtf: %f, round: %lld, frame: %lld", GetRoundRtf(),
          GetAverageRtf(), static_cast<long long>(utterances_), static_cast<long long>(frames_));
}

void RtfTimer::PrintResponse(const char* tag) const {
  // Response is elapsed time minus audio time: 2300 ms spent on 2000 ms of audio counts as 300 ms.
  double average = utterances_ > 0 ? (total_elapsed_ - total_audio_) / utterances_ : 0;
  RZ_LOGD(TagOf(tag), "utterance response: %fms, average response: %fms",
          utterance_elapsed_ - utterance_audio_, average);
}

void RtfTimer::PrintElapsed(const char* tag) const {
  double average = utterances_ > 0 ? total_elapsed_ / utterances_ : 0;
  RZ_LOGD(TagOf(tag), "utterance elapsed time: %fms, average elapsed time: %fms",
          utterance_elapsed_, average);
}

}  // namespace redezur
