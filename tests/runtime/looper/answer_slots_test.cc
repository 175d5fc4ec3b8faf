#include "runtime/looper/answer_slots.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

namespace redezur {
namespace {

TEST(AnswerSlotsTest, AWaitEndsWithItsAnswerItsDropOrItsBound) {
  enum Step { kNone, kAnswerIt, kAnswerANewer, kAnswerAnOlder, kDropIt, kAnswerOtherSlot };
  struct Case {
    const char* name;
    Step step;
    AnswerSlots::Outcome outcome;
    int result;
  } cases[] = {
      {"answered", kAnswerIt, AnswerSlots::kAnswered, 7},
      {"a newer ticket answers it too", kAnswerANewer, AnswerSlots::kAnswered, 9},
      {"an older answer is not its own", kAnswerAnOlder, AnswerSlots::kTimedOut, 0},
      {"dropped", kDropIt, AnswerSlots::kDropped, 0},
      {"another slot's answer", kAnswerOtherSlot, AnswerSlots::kTimedOut, 0},
      {"nothing", kNone, AnswerSlots::kTimedOut, 0},
  };
  for (const Case& c : cases) {
    for (bool before_wait : {true, false}) {
      SCOPED_TRACE(std::string(c.name) + (before_wait ? ", before the wait" : ", during it"));
      AnswerSlots slots(4);
      const int64_t older = slots.TakeTicket();
      const int64_t ticket = slots.TakeTicket();
      const int64_t newer = slots.TakeTicket();
      auto act = [&] {
        switch (c.step) {
          case kAnswerIt: slots.Answer(2, ticket, 7); break;
          case kAnswerANewer: slots.Answer(2, newer, 9); break;
          case kAnswerAnOlder: slots.Answer(2, older, 5); break;
          case kDropIt: slots.Drop(2, ticket); break;
          case kAnswerOtherSlot: slots.Answer(3, ticket, 7); break;
          case kNone: break;
        }
      };
      std::thread actor;
      if (before_wait) {
        act();
      } else {
        actor = std::thread([&] {
          std::this_thread::sleep_for(std::chrono::milliseconds(20));
          act();
        });
      }
      // Outcomes that end early do so long before the bound; the others
      // take all of it.
      const int bound_ms = c.outcome == AnswerSlots::kTimedOut ? 200 : 60000;
      int result = 0;
      EXPECT_EQ(c.outcome, slots.Wait(2, ticket, bound_ms, &result));
      EXPECT_EQ(c.result, result);
      if (actor.joinable()) actor.join();
    }
  }
}

// Many rounds of post, answer and wait in lockstep across two threads, as
// a frame's hand-over does: each answer races the waiter's check and sleep.
// A lost wake-up would sleep out the whole bound.
TEST(AnswerSlotsTest, NoAnswerIsLostBetweenTheCheckAndTheSleep) {
  AnswerSlots slots(4);
  constexpr int kRounds = 5000;
  constexpr int kBoundMs = 120000;
  std::atomic<int64_t> asked{0};
  std::thread handler([&] {
    for (int i = 0; i < kRounds; ++i) {
      int64_t ticket;
      while ((ticket = asked.load()) == 0) std::this_thread::yield();
      asked = 0;
      slots.Answer(2, ticket, i);
    }
  });
  const auto start = std::chrono::steady_clock::now();
  int wrong = 0;
  for (int i = 0; i < kRounds; ++i) {
    const int64_t ticket = slots.TakeTicket();
    asked = ticket;
    int result = -1;
    if (slots.Wait(2, ticket, kBoundMs, &result) != AnswerSlots::kAnswered || result != i) ++wrong;
  }
  handler.join();
  EXPECT_EQ(0, wrong);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(kBoundMs));
}

}  // namespace
}  // namespace redezur
