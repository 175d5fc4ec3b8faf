#ifndef REDEZUR_RUNTIME_DEBUG_RTF_TIMER_H
#define REDEZUR_RUNTIME_DEBUG_RTF_TIMER_H

#include <cstdint>

namespace redezur {

// Real-time factor, response and elapsed time of a processing stage, per
// utterance and on average. No lock: each owner uses it from one thread.
class RtfTimer {
 public:
  using ClockMs = double (*)();

  // clock: the millisecond clock; the wall clock unless a test drives it.
  explicit RtfTimer(ClockMs clock = nullptr);
  ~RtfTimer() = default;

  void Reset();
  void Begin();
  void FrameBegin();
  void FrameEnd(const char* tag);
  void AddAudioMs(double ms);
  void End(const char* tag);
  double GetRoundRtf() const;
  double GetAverageRtf() const;
  void PrintRtf(const char* tag) const;
  void PrintResponse(const char* tag) const;
  void PrintElapsed(const char* tag) const;

 private:
  double Now() const;

  ClockMs clock_;
  double utterance_start_ = 0;
  double utterance_end_ = 0;
  double frame_start_ = 0;
  double frame_end_ = 0;
  double utterance_elapsed_ = 0;
  double total_elapsed_ = 0;
  double frame_processing_ = 0;
  double utterance_processing_ = 0;
  double total_processing_ = 0;
  double utterance_audio_ = 0;
  double total_audio_ = 0;
  int64_t utterances_ = 0;
  int64_t frames_ = 0;
};

}  // namespace redezur

#endif  // REDEZUR_RUNTIME_DEBUG_RTF_TIMER_H
