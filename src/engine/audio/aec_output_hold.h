#ifndef REDEZUR_ENGINE_AUDIO_AEC_OUTPUT_HOLD_H
#define REDEZUR_ENGINE_AUDIO_AEC_OUTPUT_HOLD_H

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <thread>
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

  // A pause lasts as long as the policy's work, and in a burst the host's
  // whole backlog may come out meanwhile: the hold keeps all of it, up to
  // what the rings the host fills can hold for both routes. Past that the
  // oldest go, and Pass says so for the caller's warning.
  static constexpr size_t kDefaultMaxBytes = 2 * 512000;

  enum PassResult { kPassed, kHeld, kHeldOldestDropped };
  // What Pass dropped to make room (kHeldOldestDropped only): the frames
  // and bytes, the route of the first of them.
  struct Dropped {
    Route route = kAsr;
    int length = 0;
    int frames = 0;
  };

  explicit AecOutputHold(Deliver deliver, size_t max_bytes = kDefaultMaxBytes)
      : deliver_(deliver), max_bytes_(max_bytes) {}
  AecOutputHold(const AecOutputHold&) = delete;
  AecOutputHold& operator=(const AecOutputHold&) = delete;

  // Passes the frame on, or holds a copy while paused or while another
  // thread is still passing earlier frames on.
  PassResult Pass(Route route, const uint8_t* data, int length, void* user,
                  Dropped* dropped = nullptr);
  void Pause();
  // Whether a thread other than the caller is passing a frame on.
  bool PassingElsewhere();
  // Waits, at most `bound`, until no thread other than the caller is
  // passing a frame on; false on time-out. After a Pause, a frame already
  // on its routes has then taken all of them under the state it began
  // with, so the pauser's work cannot see it half routed (a frame written
  // to one ring before a move and sent again after it). A route that
  // pauses the hold itself does not wait for itself.
  bool WaitPassedOn(std::chrono::milliseconds bound);
  // Passes the held frames on, on the calling thread, unless a frame is
  // being passed on elsewhere: that thread then takes them first.
  void Resume();
  size_t HeldFrames();
  size_t HeldBytes();
  // The bound on the held bytes (at least one frame is always held).
  void SetMaxBytes(size_t max_bytes);
  // Frames dropped at the bound since construction.
  uint64_t DroppedFrames();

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
  bool passing_ = false;               // a thread is in deliver_
  std::thread::id passer_;             // that thread, while passing_
  std::condition_variable passed_on_;  // passing_ cleared
  std::deque<Frame> held_;
  size_t held_bytes_ = 0;
  size_t max_bytes_;
  uint64_t dropped_frames_ = 0;
  // Buffers of frames passed on, reused: steady pauses allocate little.
  std::vector<std::vector<uint8_t>> spare_;
  Frame out_;  // the frame being passed on; only the passing thread uses it
};

}  // namespace redezur

#endif  // REDEZUR_ENGINE_AUDIO_AEC_OUTPUT_HOLD_H
