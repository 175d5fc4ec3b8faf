/*
 * Smooths frame decisions by counting the speech ones in a ring and switching state at two
 * thresholds. Changing a size or threshold clears the history and returns to silence.
 */
#include "common/engine_core/vad/vad_smoothing_window.h"

#include <algorithm>

#include "common/engine_core/vad/vad_codes.h"

namespace deradudo {

void VadSmoothingWindow::Configure(int32_t window_ms, int32_t start_ms, int32_t end_ms,
                                   int32_t frame_ms) {
  frame_ms_ = frame_ms;
  SetWindowMs(window_ms);
  start_count_ = Frames(start_ms);
  end_count_ = Frames(end_ms);
}

void VadSmoothingWindow::SetWindowMs(int32_t ms) {
  // A window shorter than a frame still holds one decision, so the ring is
  // never read out of bounds.
  ring_.assign(static_cast<size_t>(std::max(Frames(ms), 1)), 0);
  Clear();
}

void VadSmoothingWindow::SetStartMs(int32_t ms) {
  start_count_ = Frames(ms);
  Clear();
}

void VadSmoothingWindow::SetEndMs(int32_t ms) {
  end_count_ = Frames(ms);
  Clear();
}

void VadSmoothingWindow::Clear() {
  std::fill(ring_.begin(), ring_.end(), 0);
  position_ = 0;
  count_ = 0;
  speech_ = false;
}

int32_t VadSmoothingWindow::Update(int32_t d) {
  if (d != 0 && d != 1) return kVadBadDecision;
  // The new decision replaces the oldest, so the difference keeps the sum right without a rescan.
  count_ += d - ring_[static_cast<size_t>(position_)];
  ring_[static_cast<size_t>(position_)] = d;
  if (++position_ == size()) position_ = 0;
  if (speech_) {
    // With 10 ms frames, a start of 200 ms and an end of 150 ms, speech starts when the count
    // reaches 20 and ends when it falls to 15.
    if (count_ > end_count_) return kVadSpeechContinues;
    speech_ = false;
    return kVadSpeechEnded;
  }
  if (count_ < start_count_) return kVadSilenceContinues;
  speech_ = true;
  return kVadSpeechStarted;
}

}  // namespace deradudo
