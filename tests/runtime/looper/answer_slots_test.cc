#include "runtime/looper/answer_slots.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

namespace redezur {
namespace {

constexpr int kSlotCount = 4;
constexpr int kWaited = 2;
constexpr int kOther = 3;

TEST(AnswerSlotsTest, AWaitEndsWithItsAnswerItsDropOrItsBound) {
  enum Step { kNone, kAnswerIt, kAnswerANewer, kAnswerAnOlder, kDropIt, kAnswerOtherSlot };
  struct Case {
    const char* name;
    Step steps[2];
    AnswerSlots::Outcome outcome;
    int result;
  } cases[] = {
      {"answered", {kAnswerIt, kNone}, AnswerSlots::kAnswered, 7},
      {"a newer ticket answers it too", {kAnswerANewer, kNone}, AnswerSlots::kAnswered, 9},
      {"an older answer is not its own", {kAnswerAnOlder, kNone}, AnswerSlots::kTimedOut, 0},
      {"an older answer after a newer one keeps the newer's result",
       {kAnswerANewer, kAnswerAnOlder},
       AnswerSlots::kAnswered,
       9},
      {"dropped", {kDropIt, kNone}, AnswerSlots::kDropped, 0},
      {"another slot's answer", {kAnswerOtherSlot, kNone}, AnswerSlots::kTimedOut, 0},
      {"nothing", {kNone, kNone}, AnswerSlots::kTimedOut, 0},
  };
  for (const Case& c : cases) {
    for (bool before_wait : {true, false}) {
      SCOPED_TRACE(std::string(c.name) + (before_wait ? ", before the wait" : ", during it"));
      AnswerSlots slots(kSlotCount);
      const int64_t older = slots.TakeTicket();
      const int64_t ticket = slots.TakeTicket();
      const int64_t newer = slots.TakeTicket();
      auto act = [&] {
        for (Step step : c.steps) {
          switch (step) {
            case kAnswerIt: slots.Answer(kWaited, ticket, 7); break;
            case kAnswerANewer: slots.Answer(kWaited, newer, 9); break;
            case kAnswerAnOlder: slots.Answer(kWaited, older, 5); break;
            case kDropIt: slots.Drop(kWaited, ticket); break;
            case kAnswerOtherSlot: slots.Answer(kOther, ticket, 7); break;
            case kNone: break;
          }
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
      EXPECT_EQ(c.outcome, slots.Wait(kWaited, ticket, bound_ms, &result));
      EXPECT_EQ(c.result, result);
      if (actor.joinable()) actor.join();
    }
  }
}

// Slots run from 0 to one below the count; another number names none: its
// answer is lost and its wait ends at once instead of sleeping out a bound
// nobody can cut short.
TEST(AnswerSlotsTest, TheCountSaysWhichSlotsThereAre) {
  AnswerSlots slots(kSlotCount);
  constexpr int kBoundMs = 60000;
  const struct {
    int slot;
    AnswerSlots::Outcome outcome;
    int result;
  } cases[] = {
      {0, AnswerSlots::kAnswered, 7},
      {kSlotCount - 1, AnswerSlots::kAnswered, 7},
      {kSlotCount, AnswerSlots::kTimedOut, 0},
      {-1, AnswerSlots::kTimedOut, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.slot);
    const int64_t ticket = slots.TakeTicket();
    slots.Answer(c.slot, ticket, 7);
    int result = 0;
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(c.outcome, slots.Wait(c.slot, ticket, kBoundMs, &result));
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(kBoundMs / 2));
    EXPECT_EQ(c.result, result);
  }
}

// Such a message carries ticket 0, below the first ticket taken.
TEST(AnswerSlotsTest, AMessagePostedWithoutAWaitAnswersNobody) {
  AnswerSlots slots(kSlotCount);
  const int64_t first = slots.TakeTicket();
  slots.Answer(kWaited, 0, 5);
  int result = 0;
  EXPECT_EQ(AnswerSlots::kTimedOut, slots.Wait(kWaited, first, 200, &result));
  EXPECT_EQ(0, result);
}

// Many rounds of post, answer and wait in lockstep across two threads, as
// a frame's hand-over does: each answer races the waiter's check and sleep.
// A lost wake-up would sleep out the whole bound.
TEST(AnswerSlotsTest, NoAnswerIsLostBetweenTheCheckAndTheSleep) {
  AnswerSlots slots(kSlotCount);
  constexpr int kRounds = 5000;
  constexpr int kBoundMs = 120000;
  std::atomic<int64_t> asked{0};
  std::thread handler([&] {
    for (int i = 0; i < kRounds; ++i) {
      int64_t ticket;
      while ((ticket = asked.load()) == 0) std::this_thread::yield();
      asked = 0;
      slots.Answer(kWaited, ticket, i);
    }
  });
  const auto start = std::chrono::steady_clock::now();
  int wrong = 0;
  for (int i = 0; i < kRounds; ++i) {
    const int64_t ticket = slots.TakeTicket();
    asked = ticket;
    int result = -1;
    if (slots.Wait(kWaited, ticket, kBoundMs, &result) != AnswerSlots::kAnswered || result != i) {
      ++wrong;
    }
  }
  handler.join();
  EXPECT_EQ(0, wrong);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(kBoundMs));
}

}  // namespace
}  // namespace redezur
