/*
 * Compares thin platform helpers with an independent view of the same state: pthread and sched
 * calls, captured log pieces, or the kernel's flag list. The tests that change a thread's name or
 * CPU mask do so on a short-lived thread, leaving the test runner's own thread as it was. Joining
 * that thread before the results are checked is what makes the plain captured locals readable
 * without a lock.
 */
#include <gtest/gtest.h>
#include <pthread.h>
#include <sched.h>

#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/android_log.h"
#include "platform/cpu_affinity.h"
#include "platform/cpu_features.h"
#include "platform/thread_name.h"
#include "testing/base/log_capture.h"

namespace redezur {
namespace {

TEST(ThreadNameTest, OsGetsAtMostFifteenCharacters) {
  struct Case {
    std::string name;
    std::string os_name;
  } cases[] = {
      {"short", "short"},
      {"exactly_15_char", "exactly_15_char"},
      {"conv_engine_thread", "conv_engine_thr"},
      {"", ""},
  };
  for (const auto& c : cases) {
    // A new Linux thread inherits its creator's name, so the empty case passes only if setting ""
    // really clears it.
    std::string seen = "unset";
    std::thread([&] {
      platform::SetCurrentThreadOsName(c.name);
      seen = platform::GetCurrentThreadOsName();
    }).join();
    EXPECT_EQ(c.os_name, seen) << c.name;
  }
}

// The count follows the calling thread's affinity mask, not the machine's
// CPU count: a thread bound to one CPU is told one.
TEST(CpuAffinityTest, AllowedCpuCountIsTheThreadsMask) {
  cpu_set_t allowed;
  CPU_ZERO(&allowed);
  ASSERT_EQ(0, sched_getaffinity(0, sizeof(allowed), &allowed));
  std::vector<int> cpus;
  for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
    if (CPU_ISSET(cpu, &allowed)) cpus.push_back(cpu);
  }
  EXPECT_EQ(static_cast<int>(cpus.size()), platform::AllowedCpuCount());
  // With two CPUs allowed, the last count repeats 2; with one, it repeats 1 after 2 is skipped.
  for (size_t count : {size_t{1}, size_t{2}, cpus.size()}) {
    if (count > cpus.size()) continue;  // a process bound to one CPU
    SCOPED_TRACE(count);
    int seen = -1;
    bool spin = false;
    std::thread([&] {
      cpu_set_t set;
      CPU_ZERO(&set);
      // CPU numbers may have gaps: if CPUs 2 and 5 are allowed, a count of 2 must bind to those,
      // not to 0 and 1.
      for (size_t i = 0; i < count; ++i) CPU_SET(cpus[i], &set);
      // A failed ASSERT leaves only this lambda; `seen` then stays -1 and fails the check after
      // the join too.
      ASSERT_EQ(0, pthread_setaffinity_np(pthread_self(), sizeof(set), &set));
      seen = platform::AllowedCpuCount();
      spin = platform::SpinWaitCanPay();
    }).join();
    EXPECT_EQ(static_cast<int>(count), seen);
    EXPECT_EQ(count > 1, spin);
  }
}

TEST(AndroidLogTest, CaptureReceivesEveryPieceWithItsPriority) {
  testing::LogCapture capture;
  for (int priority = platform::kAndroidLogVerbose; priority <= platform::kAndroidLogError;
       ++priority) {
    platform::AndroidLogWrite(priority, "Tag", ("piece " + std::to_string(priority)).c_str());
  }
  platform::AndroidLogWrite(platform::kAndroidLogInfo, nullptr, "no tag");
  platform::AndroidLogWrite(platform::kAndroidLogInfo, "Tag", nullptr);  // ignored
  auto pieces = capture.Pieces();
  // Five priorities, 2 to 6, plus the untagged piece; the null text adds none.
  ASSERT_EQ(6u, pieces.size());
  for (int i = 0; i < 5; ++i) {
    EXPECT_EQ(i + 2, pieces[i].priority);
    EXPECT_EQ("Tag", pieces[i].tag);
    EXPECT_EQ("piece " + std::to_string(i + 2), pieces[i].text);
  }
  EXPECT_EQ("", pieces[5].tag);
  EXPECT_EQ("no tag", pieces[5].text);
}

// The kernels' choice rests on this: it must agree with the flags the
// kernel reports for the first CPU (the OS only lists avx2 when it saves
// the wide registers).
TEST(CpuFeaturesTest, Avx2FmaAgreesWithTheKernelsCpuFlags) {
#if defined(__x86_64__)
  std::ifstream cpuinfo("/proc/cpuinfo");
  if (!cpuinfo) GTEST_SKIP() << "no /proc/cpuinfo";
  std::string line;
  bool avx2 = false, fma = false, seen = false;
  while (std::getline(cpuinfo, line)) {
    if (line.compare(0, 5, "flags") != 0) continue;
    std::istringstream words(line.substr(line.find(':') + 1));
    std::string w;
    // Whole words are compared, so a flag such as fma4 does not count as fma.
    while (words >> w) {
      avx2 = avx2 || w == "avx2";
      fma = fma || w == "fma";
    }
    seen = true;
    break;
  }
  ASSERT_TRUE(seen);
  EXPECT_EQ(platform::CpuHasAvx2Fma(), avx2 && fma);
#else
  EXPECT_FALSE(platform::CpuHasAvx2Fma());
#endif
}

}  // namespace
}  // namespace redezur
