#include "transport/net/receive_spin.h"

#include <gtest/gtest.h>
#include <sched.h>

#include <thread>

namespace convtrans {
namespace {

// A reader that polls on the only CPU it may use keeps its peer from running,
// so a configured spin is dropped there.
TEST(ReceiveSpinTest, ConfiguredSpinHoldsOnSeveralCpusAndIsDroppedOnOne) {
  cpu_set_t allowed;
  CPU_ZERO(&allowed);
  ASSERT_EQ(sched_getaffinity(0, sizeof(allowed), &allowed), 0);
  int first = -1;
  for (int cpu = 0; cpu < CPU_SETSIZE && first < 0; ++cpu) {
    if (CPU_ISSET(cpu, &allowed)) first = cpu;
  }
  ASSERT_GE(first, 0);

  int on_one_cpu = -1;
  std::thread pinned([&] {
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(first, &one);
    if (sched_setaffinity(0, sizeof(one), &one) == 0) on_one_cpu = EffectiveReceiveSpinUs(10);
  });
  pinned.join();
  EXPECT_EQ(on_one_cpu, 0);

  EXPECT_EQ(EffectiveReceiveSpinUs(10), CPU_COUNT(&allowed) > 1 ? 10 : 0);
  EXPECT_EQ(EffectiveReceiveSpinUs(0), 0);
  EXPECT_EQ(EffectiveReceiveSpinUs(-5), 0);
}

}  // namespace
}  // namespace convtrans
