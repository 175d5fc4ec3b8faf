/*
 * Passes frames straight to deliver_, or queues copies while the gate is paused or a frame is
 * already being passed on. Pass and Resume claim the passing role by setting passing_ under the
 * lock, then deliver without it; PassHeld empties the queue and gives the role back. Test and
 * claim share one locked section, so frames keep their arrival order. A frame sent from inside
 * deliver_ is queued too.
 */
#include "engine/audio/aec_output_hold.h"

#include <utility>

namespace redezur {

namespace {

// Spare buffers kept for the next pause.
constexpr size_t kMaxSpare = 64;

}  // namespace

AecOutputHold::PassResult AecOutputHold::Pass(Route route, const uint8_t* data, int length,
                                              void* user, Dropped* dropped) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (paused_ || passing_) {
      const size_t bytes = data != nullptr && length > 0 ? static_cast<size_t>(length) : 0;
      PassResult result = kHeld;
      // Makes room from the oldest end. With a bound of 1000, 600 and 300 held and 400 arriving,
      // the 600 goes and 700 remain. The loop also ends on an empty queue, so a frame larger than
      // the bound is still held.
      while (!held_.empty() && held_bytes_ + bytes > max_bytes_) {
        Frame& oldest = held_.front();
        // The result is still kHeld at the first drop alone, which is where the record is started
        // and takes its route.
        if (result == kHeld && dropped != nullptr) {
          dropped->route = oldest.route;
          dropped->length = 0;
          dropped->frames = 0;
        }
        if (dropped != nullptr) {
          dropped->length += static_cast<int>(oldest.bytes.size());
          ++dropped->frames;
        }
        held_bytes_ -= oldest.bytes.size();
        ++dropped_frames_;
        held_.pop_front();
        result = kHeldOldestDropped;
      }
      Frame slot;
      slot.route = route;
      slot.user = user;
      if (!spare_.empty()) {
        slot.bytes.swap(spare_.back());
        spare_.pop_back();
      }
      if (bytes > 0) {
        slot.bytes.assign(data, data + length);
      } else {
        slot.bytes.clear();
      }
      held_bytes_ += bytes;
      held_.push_back(std::move(slot));
      return result;
    }
    passing_ = true;
    passer_ = std::this_thread::get_id();
  }
  deliver_(route, data, length, user);
  PassHeld();
  return kPassed;
}

void AecOutputHold::Pause() {
  std::lock_guard<std::mutex> lock(mutex_);
  paused_ = true;
}

bool AecOutputHold::PassingElsewhere() {
  std::lock_guard<std::mutex> lock(mutex_);
  return passing_ && passer_ != std::this_thread::get_id();
}

bool AecOutputHold::WaitPassedOn(std::chrono::milliseconds bound) {
  const std::thread::id self = std::this_thread::get_id();
  std::unique_lock<std::mutex> lock(mutex_);
  return passed_on_.wait_for(lock, bound, [&] { return !passing_ || passer_ == self; });
}

void AecOutputHold::Resume() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    paused_ = false;
    // If another call is passing frames on, its PassHeld loop sees paused_ cleared and takes the
    // queue itself.
    if (passing_ || held_.empty()) return;
    passing_ = true;
    passer_ = std::this_thread::get_id();
  }
  PassHeld();
}

size_t AecOutputHold::HeldFrames() {
  std::lock_guard<std::mutex> lock(mutex_);
  return held_.size();
}

size_t AecOutputHold::HeldBytes() {
  std::lock_guard<std::mutex> lock(mutex_);
  return held_bytes_;
}

void AecOutputHold::SetMaxBytes(size_t max_bytes) {
  std::lock_guard<std::mutex> lock(mutex_);
  max_bytes_ = max_bytes;
}

uint64_t AecOutputHold::DroppedFrames() {
  std::lock_guard<std::mutex> lock(mutex_);
  return dropped_frames_;
}

void AecOutputHold::PassHeld() {
  for (;;) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (!out_.bytes.empty() && spare_.size() < kMaxSpare) {
        spare_.push_back(std::move(out_.bytes));
        out_.bytes = std::vector<uint8_t>();
      }
      // The empty test and the release of passing_ share one lock: otherwise a frame queued
      // between them would wait with nobody to pass it on. A pause set during the drain ends it
      // here and keeps the remaining frames.
      if (paused_ || held_.empty()) {
        passing_ = false;
        passer_ = std::thread::id();
        passed_on_.notify_all();
        return;
      }
      Frame& front = held_.front();
      out_.route = front.route;
      out_.user = front.user;
      out_.bytes.swap(front.bytes);
      held_bytes_ -= out_.bytes.size();
      held_.pop_front();
    }
    deliver_(out_.route, out_.bytes.empty() ? nullptr : out_.bytes.data(),
             static_cast<int>(out_.bytes.size()), out_.user);
  }
}

}  // namespace redezur
