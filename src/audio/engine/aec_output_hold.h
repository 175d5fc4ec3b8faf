#ifndef REDEZUR_AUDIO_ENGINE_AEC_OUTPUT_HOLD_H
#define REDEZUR_AUDIO_ENGINE_AEC_OUTPUT_HOLD_H

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <vector>

namespace redezur {

// The gate in front of the canceller's routes. While the policy pauses it
// (a voice start moving the pre-speech audio, a detector or canceller
// restart), frames that still come out are held in arrival order instead
// of interleaving with that work, and are passed on at the resume before
// any newer frame. Frames come on the canceller's thread (the host's audio
// thread with cancellation off), Pause and Resume on the policy thread.
// Whichever thread passes frames on does so without the lock, and only one
// thread does at a time, so the routes see one frame after the other.
class AecOutputHold {
 public:
  enum Route { kAsr = 0, kVad = 1 };
  using Deliver = void (*)(Route route, const uint8_t* data, int length, void* user);

  // A pause spans a few frames of each route; a longer one keeps the
  // newest, which run on without a gap into the live audio after it.
  static constexpr size_t kMaxFrames = 32;

  enum PassResult { kPassed, kHeld, kHeldOldestDropped };
  // What Pass dropped to make room (kHeldOldestDropped only).
  struct Dropped {
    Route route = kAsr;
    int length = 0;
  };

  explicit AecOutputHold(Deliver deliver) : deliver_(deliver) {}
  AecOutputHold(const AecOutputHold&) = delete;
  AecOutputHold& operator=(const AecOutputHold&) = delete;

  // Passes the frame on, or holds a copy while paused or while another
  // thread is still passing earlier frames on.
  PassResult Pass(Route route, const uint8_t* data, int length, void* user,
                  Dropped* dropped = nullptr);
  void Pause();
  // Passes the held frames on, on the calling thread, unless a frame is
  // being passed on elsewhere: that thread then takes them first.
  void Resume();
  size_t HeldFrames();

 private:
  struct Frame {
    Route route = kAsr;
    void* user = nullptr;
    std::vector<uint8_t> bytes;
  };

  // Called by the one thread that owns passing_; clears it when done.
  void PassHeld();

  const Deliver deliver_;
  std::mutex mutex_;
  bool paused_ = false;
  bool passing_ = false;  // a thread is in deliver_
  Frame held_[kMaxFrames];
  size_t head_ = 0;
  size_t count_ = 0;
  Frame out_;  // the frame being passed on; only the passing thread uses it
};

}  // namespace redezur

#endif  // REDEZUR_AUDIO_ENGINE_AEC_OUTPUT_HOLD_H
