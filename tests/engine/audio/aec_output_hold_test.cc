// The gate in front of the canceller's routes: frames that come out while
// it is paused are held and passed on at the resume, in arrival order and
// before newer frames, one frame at a time whichever thread passes them.

#include "engine/audio/aec_output_hold.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

namespace redezur {
namespace {

using Route = AecOutputHold::Route;

struct Seen {
  Route route;
  uint32_t seq;
  std::thread::id thread;
};

// What the routes received; the first frame can be made to block.
struct Sink {
  std::mutex mutex;
  std::condition_variable cv;
  std::vector<Seen> seen;
  std::atomic<int> inside{0};
  std::atomic<int> overlaps{0};
  std::atomic<int> finished{0};  // routes taken to their end
  bool block_first = false;
  bool first_entered = false;
  bool released = false;

  static void Deliver(Route route, const uint8_t* data, int length, void* user) {
    Sink* sink = static_cast<Sink*>(user);
    if (sink->inside.fetch_add(1) != 0) ++sink->overlaps;
    uint32_t seq = 0;
    if (data != nullptr && length >= 4) std::memcpy(&seq, data, 4);
    {
      std::unique_lock<std::mutex> lock(sink->mutex);
      sink->seen.push_back({route, seq, std::this_thread::get_id()});
      if (sink->block_first && !sink->first_entered) {
        sink->first_entered = true;
        sink->cv.notify_all();
        sink->cv.wait_for(lock, std::chrono::seconds(10), [sink] { return sink->released; });
      }
    }
    sink->inside.fetch_sub(1);
    ++sink->finished;
  }

  std::vector<Seen> Seq() {
    std::lock_guard<std::mutex> lock(mutex);
    return seen;
  }
};

// A 20-ms frame that carries its number.
std::vector<uint8_t> Frame(uint32_t seq) {
  std::vector<uint8_t> frame(640, static_cast<uint8_t>(seq * 7));
  std::memcpy(frame.data(), &seq, 4);
  return frame;
}

AecOutputHold::PassResult PassFrame(AecOutputHold* hold, Sink* sink, Route route, uint32_t seq,
                                    AecOutputHold::Dropped* dropped = nullptr) {
  const std::vector<uint8_t> frame = Frame(seq);
  return hold->Pass(route, frame.data(), static_cast<int>(frame.size()), sink, dropped);
}

constexpr size_t kFrameBytes = 640;

struct HoldCase {
  const char* name;
  size_t max_frames;  // the hold's bound, in frames of this test
  size_t passed_while_paused;
  uint32_t first_delivered;  // the oldest kept
  size_t dropped;
};

// A burst's pause holds hundreds of frames at the default bound; only a
// bound set small shows what goes past it.
TEST(AecOutputHoldTest, PausedFramesPassOnAtTheResumeInOrder) {
  const size_t kDefault = AecOutputHold::kDefaultMaxBytes / kFrameBytes;
  const HoldCase cases[] = {
      {"a few frames", kDefault, 3, 0, 0},
      {"a burst of 2.6 s on each route", kDefault, 260, 0, 0},
      {"up to the default bound", kDefault, kDefault, 0, 0},
      {"up to a small bound", 32, 32, 0, 0},
      {"past a small bound keeps the newest", 32, 37, 5, 5},
  };
  for (const HoldCase& c : cases) {
    SCOPED_TRACE(c.name);
    Sink sink;
    AecOutputHold hold(&Sink::Deliver, c.max_frames * kFrameBytes);
    ASSERT_EQ(PassFrame(&hold, &sink, AecOutputHold::kAsr, 1000), AecOutputHold::kPassed);
    hold.Pause();
    std::vector<AecOutputHold::Dropped> dropped;
    for (uint32_t i = 0; i < c.passed_while_paused; ++i) {
      const Route route = i % 2 == 0 ? AecOutputHold::kAsr : AecOutputHold::kVad;
      AecOutputHold::Dropped d;
      const AecOutputHold::PassResult r = PassFrame(&hold, &sink, route, i, &d);
      if (r == AecOutputHold::kHeldOldestDropped) {
        dropped.push_back(d);
      } else {
        EXPECT_EQ(r, AecOutputHold::kHeld);
      }
    }
    EXPECT_EQ(sink.Seq().size(), 1u) << "nothing passes while paused";
    EXPECT_EQ(hold.HeldFrames(), std::min(c.passed_while_paused, c.max_frames));
    EXPECT_EQ(hold.HeldBytes(), hold.HeldFrames() * kFrameBytes);
    ASSERT_EQ(dropped.size(), c.dropped);
    EXPECT_EQ(hold.DroppedFrames(), c.dropped);
    for (size_t k = 0; k < dropped.size(); ++k) {
      EXPECT_EQ(dropped[k].length, static_cast<int>(kFrameBytes));
      EXPECT_EQ(dropped[k].frames, 1);
      EXPECT_EQ(dropped[k].route, k % 2 == 0 ? AecOutputHold::kAsr : AecOutputHold::kVad);
    }
    hold.Resume();
    EXPECT_EQ(hold.HeldFrames(), 0u);
    EXPECT_EQ(hold.HeldBytes(), 0u);
    ASSERT_EQ(PassFrame(&hold, &sink, AecOutputHold::kVad, 2000), AecOutputHold::kPassed);
    const std::vector<Seen> seen = sink.Seq();
    const size_t kept = c.passed_while_paused - c.first_delivered;
    ASSERT_EQ(seen.size(), kept + 2);
    EXPECT_EQ(seen.front().seq, 1000u);
    for (size_t k = 0; k < kept; ++k) {
      const uint32_t want = c.first_delivered + static_cast<uint32_t>(k);
      EXPECT_EQ(seen[k + 1].seq, want);
      EXPECT_EQ(seen[k + 1].route, want % 2 == 0 ? AecOutputHold::kAsr : AecOutputHold::kVad);
      EXPECT_EQ(seen[k + 1].thread, std::this_thread::get_id()) << "the resume passes them on";
    }
    EXPECT_EQ(seen.back().seq, 2000u) << "the newer frame last";
  }
}

// A frame larger than what is held makes room for itself: the held frames
// go, and the new one is still held.
TEST(AecOutputHoldTest, AFrameLargerThanTheRoomPushesAllOlderOut) {
  Sink sink;
  AecOutputHold hold(&Sink::Deliver, 3 * kFrameBytes);
  hold.Pause();
  for (uint32_t i = 0; i < 3; ++i) {
    EXPECT_EQ(PassFrame(&hold, &sink, AecOutputHold::kAsr, i), AecOutputHold::kHeld);
  }
  std::vector<uint8_t> big(3 * kFrameBytes, 0);
  const uint32_t seq = 9;
  std::memcpy(big.data(), &seq, 4);
  AecOutputHold::Dropped d;
  EXPECT_EQ(hold.Pass(AecOutputHold::kVad, big.data(), static_cast<int>(big.size()), &sink, &d),
            AecOutputHold::kHeldOldestDropped);
  EXPECT_EQ(d.frames, 3);
  EXPECT_EQ(d.length, static_cast<int>(3 * kFrameBytes));
  EXPECT_EQ(d.route, AecOutputHold::kAsr);
  hold.Resume();
  const std::vector<Seen> seen = sink.Seq();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].seq, 9u);
}

// The resume comes while the canceller's thread is still in a route with
// an older frame: that thread passes the held ones on after it, and a
// frame from a third thread meanwhile waits its turn.
TEST(AecOutputHoldTest, AResumeDuringAPassLeavesTheHeldFramesToThatThread) {
  Sink sink;
  sink.block_first = true;
  AecOutputHold hold(&Sink::Deliver);
  std::thread canceller([&] { PassFrame(&hold, &sink, AecOutputHold::kAsr, 0); });
  {
    std::unique_lock<std::mutex> lock(sink.mutex);
    ASSERT_TRUE(
        sink.cv.wait_for(lock, std::chrono::seconds(10), [&] { return sink.first_entered; }));
  }
  hold.Pause();
  EXPECT_EQ(PassFrame(&hold, &sink, AecOutputHold::kVad, 1), AecOutputHold::kHeld);
  hold.Resume();
  EXPECT_EQ(hold.HeldFrames(), 1u) << "the passing thread takes it";
  std::thread other(
      [&] { EXPECT_EQ(PassFrame(&hold, &sink, AecOutputHold::kAsr, 2), AecOutputHold::kHeld); });
  other.join();
  {
    std::lock_guard<std::mutex> lock(sink.mutex);
    sink.released = true;
  }
  sink.cv.notify_all();
  const std::thread::id canceller_id = canceller.get_id();
  canceller.join();
  const std::vector<Seen> seen = sink.Seq();
  ASSERT_EQ(seen.size(), 3u);
  for (uint32_t k = 0; k < 3; ++k) {
    EXPECT_EQ(seen[k].seq, k);
    EXPECT_EQ(seen[k].thread, canceller_id);
  }
  EXPECT_EQ(hold.HeldFrames(), 0u);
}

// A pause's wait for the frame on its routes: none on them, the caller's
// own (a route that pauses), and another thread's, which the wait outlasts
// only when bounded shorter than the routes.
TEST(AecOutputHoldTest, TheWaitEndsWhenTheFrameOnItsRoutesHasTakenThemAll) {
  {
    SCOPED_TRACE("nothing on the routes");
    Sink sink;
    AecOutputHold hold(&Sink::Deliver);
    hold.Pause();
    EXPECT_FALSE(hold.PassingElsewhere());
    EXPECT_TRUE(hold.WaitPassedOn(std::chrono::milliseconds(0)));
  }
  {
    SCOPED_TRACE("a route pauses the hold itself");
    struct SelfPause {
      AecOutputHold* hold = nullptr;
      bool elsewhere = true;
      bool passed_on = false;
      static void Deliver(Route, const uint8_t*, int, void* user) {
        SelfPause* self = static_cast<SelfPause*>(user);
        self->hold->Pause();
        self->elsewhere = self->hold->PassingElsewhere();
        self->passed_on = self->hold->WaitPassedOn(std::chrono::seconds(10));
      }
    } self_pause;
    AecOutputHold hold(&SelfPause::Deliver);
    self_pause.hold = &hold;
    const std::vector<uint8_t> frame = Frame(0);
    EXPECT_EQ(
        hold.Pass(AecOutputHold::kAsr, frame.data(), static_cast<int>(frame.size()), &self_pause),
        AecOutputHold::kPassed);
    EXPECT_FALSE(self_pause.elsewhere);
    EXPECT_TRUE(self_pause.passed_on);
  }
  {
    SCOPED_TRACE("another thread on the routes");
    Sink sink;
    sink.block_first = true;
    AecOutputHold hold(&Sink::Deliver);
    std::thread canceller([&] { PassFrame(&hold, &sink, AecOutputHold::kAsr, 0); });
    {
      std::unique_lock<std::mutex> lock(sink.mutex);
      EXPECT_TRUE(
          sink.cv.wait_for(lock, std::chrono::seconds(10), [&] { return sink.first_entered; }));
    }
    hold.Pause();
    EXPECT_TRUE(hold.PassingElsewhere());
    EXPECT_FALSE(hold.WaitPassedOn(std::chrono::milliseconds(20))) << "the route is blocked";
    bool passed_on = false;
    int finished_at_wait_end = -1;
    std::thread pauser([&] {
      passed_on = hold.WaitPassedOn(std::chrono::seconds(20));
      finished_at_wait_end = sink.finished.load();
    });
    {
      std::lock_guard<std::mutex> lock(sink.mutex);
      sink.released = true;
    }
    sink.cv.notify_all();
    canceller.join();
    pauser.join();
    EXPECT_TRUE(passed_on);
    EXPECT_EQ(finished_at_wait_end, 1) << "the wait ended with the frame still on its routes";
    EXPECT_FALSE(hold.PassingElsewhere());
    // The pause still holds what comes next.
    EXPECT_EQ(PassFrame(&hold, &sink, AecOutputHold::kVad, 1), AecOutputHold::kHeld);
    hold.Resume();
    EXPECT_EQ(sink.Seq().size(), 2u);
  }
}

// Frames keep flowing from the canceller's thread while the policy thread
// pauses and resumes again and again: every frame arrives, in order, and
// never two routes at once.
TEST(AecOutputHoldTest, FramesFlowingThroughPausesArriveWholeAndInOrder) {
  Sink sink;
  AecOutputHold hold(&Sink::Deliver);
  constexpr uint32_t kFrames = 4000;
  std::atomic<bool> go{false};
  std::atomic<bool> done{false};
  std::atomic<int> held{0};
  std::thread canceller([&] {
    while (!go) std::this_thread::yield();
    for (uint32_t i = 0; i < kFrames; ++i) {
      // A canceller's pace: a pause never spans the whole bound.
      while (hold.HeldBytes() + kFrameBytes > AecOutputHold::kDefaultMaxBytes) {
        std::this_thread::yield();
      }
      const Route route = i % 2 == 0 ? AecOutputHold::kAsr : AecOutputHold::kVad;
      if (PassFrame(&hold, &sink, route, i) != AecOutputHold::kPassed) ++held;
    }
    done = true;
  });
  int pauses = 0;
  hold.Pause();
  go = true;
  for (;;) {
    // Paused until a frame came out meanwhile.
    while (hold.HeldFrames() == 0 && !done) std::this_thread::yield();
    hold.Resume();
    ++pauses;
    if (done) break;
    std::this_thread::yield();
    hold.Pause();
  }
  canceller.join();
  const std::vector<Seen> seen = sink.Seq();
  ASSERT_EQ(seen.size(), kFrames) << "after " << pauses << " pauses";
  for (uint32_t i = 0; i < kFrames; ++i) {
    ASSERT_EQ(seen[i].seq, i) << "frame " << i;
  }
  EXPECT_EQ(sink.overlaps.load(), 0);
  EXPECT_GT(held.load(), 0);
  EXPECT_EQ(hold.HeldFrames(), 0u);
}

}  // namespace
}  // namespace redezur
