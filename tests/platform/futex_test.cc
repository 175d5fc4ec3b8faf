#include "platform/futex.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <thread>

namespace redezur {
namespace {

using Clock = std::chrono::steady_clock;

int64_t MsSince(Clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

// A wait that has nothing to wait for returns at once; one whose word holds
// what it expects sleeps for its bound.
TEST(FutexTest, WaitsOnlyWhileTheWordHoldsWhatItExpects) {
  struct Case {
    const char* name;
    uint32_t value;
    uint32_t expected;
    int64_t timeout_ns;
    bool sleeps;
  } cases[] = {
      {"word changed", 2, 1, 2000000000, false},
      {"no time left", 1, 1, 0, false},
      {"negative time", 1, 1, -5, false},
      {"unchanged", 1, 1, 50000000, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::atomic<uint32_t> word{c.value};
    const Clock::time_point start = Clock::now();
    platform::FutexWait(&word, c.expected, c.timeout_ns);
    if (c.sleeps) {
      EXPECT_GE(MsSince(start), 45);
    } else {
      EXPECT_LT(MsSince(start), 1000);
    }
  }
}

TEST(FutexTest, AWakeUpAfterAChangeEndsTheSleep) {
  std::atomic<uint32_t> word{0};
  std::atomic<bool> woke{false};
  std::thread sleeper([&] {
    while (word.load() == 0) platform::FutexWait(&word, 0, 60LL * 1000000000);
    woke = true;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  const Clock::time_point start = Clock::now();
  word.store(1);
  platform::FutexWakeAll(&word);
  sleeper.join();
  EXPECT_TRUE(woke.load());
  // Far below the sleeper's 60 s bound: the wake-up ended it.
  EXPECT_LT(MsSince(start), 30000);
}

}  // namespace
}  // namespace redezur
