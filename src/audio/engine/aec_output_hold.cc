/*
 * Keeps frames in a ring of held_ slots, indexed by head_ and count_, with passing_ as a token for
 * the thread that delivers. Pass or Resume takes the token under the mutex, and PassHeld drains
 * the ring until it is empty or paused before giving it back. The mutex is released around each
 * deliver_ call, so Pause and Pass do not wait for a slow receiver.
 */
#include "audio/engine/aec_output_hold.h"

#include <utility>

namespace redezur {

AecOutputHold::PassResult AecOutputHold::Pass(Route route, const uint8_t* data, int length,
                                              void* user, Dropped* dropped) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (paused_ || passing_) {
      PassResult result = kHeld;
      if (count_ == kMaxFrames) {
        if (dropped != nullptr) {
          dropped->route = held_[head_].route;
          dropped->length = static_cast<int>(held_[head_].bytes.size());
        }
        // In a full ring the freed slot is the one refilled: head_ 5 moves to 6, and (6 + 31) % 32
        // is 5.
        head_ = (head_ + 1) % kMaxFrames;
        --count_;
        result = kHeldOldestDropped;
      }
      // Slots keep their capacity: steady pauses allocate nothing.
      Frame& slot = held_[(head_ + count_) % kMaxFrames];
      slot.route = route;
      slot.user = user;
      if (data != nullptr && length > 0) {
        slot.bytes.assign(data, data + length);
      } else {
        slot.bytes.clear();
      }
      ++count_;
      return result;
    }
    passing_ = true;
  }
  deliver_(route, data, length, user);
  PassHeld();
  return kPassed;
}

void AecOutputHold::Pause() {
  std::lock_guard<std::mutex> lock(mutex_);
  // Does not wait for a frame already in deliver_.
  paused_ = true;
}

void AecOutputHold::Resume() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    paused_ = false;
    if (passing_ || count_ == 0) return;
    passing_ = true;
  }
  PassHeld();
}

size_t AecOutputHold::HeldFrames() {
  std::lock_guard<std::mutex> lock(mutex_);
  return count_;
}

void AecOutputHold::PassHeld() {
  for (;;) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      // Tested and cleared under one lock; otherwise a frame held in between would wait with no
      // thread to pass it on.
      if (paused_ || count_ == 0) {
        passing_ = false;
        return;
      }
      Frame& front = held_[head_];
      out_.route = front.route;
      out_.user = front.user;
      // Swapping copies no audio and hands the previous buffer's capacity back to the slot.
      out_.bytes.swap(front.bytes);
      head_ = (head_ + 1) % kMaxFrames;
      --count_;
    }
    deliver_(out_.route, out_.bytes.empty() ? nullptr : out_.bytes.data(),
             static_cast<int>(out_.bytes.size()), out_.user);
  }
}

}  // namespace redezur
