// The debug directory's budget on its own: what it counts, what it may
// delete, and that it runs off the caller's thread.
#include "engine/policy/framework/recording_budget.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <chrono>
#include <ctime>
#include <future>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "testing/base/temp_dir.h"

namespace redezur {
namespace testing {
namespace {

bool PresentInBudgetDir(const std::string& path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0;
}

void AgeBudgetEntry(const std::string& path, time_t seconds_ago) {
  struct timeval times[2];
  times[0].tv_sec = times[1].tv_sec = time(nullptr) - seconds_ago;
  times[0].tv_usec = times[1].tv_usec = 0;
  lutimes(path.c_str(), times);
}

struct BudgetCase {
  const char* label;
  std::vector<std::string> kept;  // names passed as open for writing
  int64_t expected_usage;         // bytes counted
  std::vector<std::string> gone;
  std::vector<std::string> left;
};

// Every case: recv_a (oldest) .. recv_c, 400 KB each, a 2 MB host file, a
// sub-folder with a 2 MB own-named file, an own-named link and an own-named
// folder; budget 1 MB.
TEST(RecordingBudgetTest, CountsAndDeletesOnlyOwnRecordingsDirectlyInside) {
  const BudgetCase cases[] = {
      {"oldest first", {}, 3 * 400 * 1024, {"recv_a.pcm"}, {"recv_b.pcm", "recv_c.pcm"}},
      {"an open file stays",
       {"recv_a.pcm"},
       3 * 400 * 1024,
       {"recv_b.pcm"},
       {"recv_a.pcm", "recv_c.pcm"}},
  };
  for (const BudgetCase& c : cases) {
    SCOPED_TRACE(c.label);
    TempDir dir;
    const std::string d = dir.path();
    const char* names[] = {"recv_a.pcm", "recv_b.pcm", "recv_c.pcm"};
    for (int i = 0; i < 3; ++i) {
      WriteFile(d + "/" + names[i], std::string(400 * 1024, 'r'));
      AgeBudgetEntry(d + "/" + names[i], 300 - i * 10);
    }
    WriteFile(d + "/host.raw", std::string(2 * 1048576, 'h'));
    AgeBudgetEntry(d + "/host.raw", 1000);
    ASSERT_EQ(mkdir((d + "/sub").c_str(), 0755), 0);
    WriteFile(d + "/sub/recv_x.pcm", std::string(2 * 1048576, 'x'));
    ASSERT_EQ(symlink((d + "/host.raw").c_str(), (d + "/recv_l.pcm").c_str()), 0);
    AgeBudgetEntry(d + "/recv_l.pcm", 2000);
    ASSERT_EQ(mkdir((d + "/recv_d.pcm").c_str(), 0755), 0);
    AgeBudgetEntry(d + "/recv_d.pcm", 2000);
    std::set<std::string> keep;
    for (const std::string& name : c.kept) keep.insert(d + "/" + name);

    const RecordingBudgetResult r = EnforceRecordingBudget(d, 1048576, 500, keep);
    EXPECT_EQ(r.usage_before, c.expected_usage);
    EXPECT_EQ(r.entries_before, 3u);
    EXPECT_EQ(r.usage_after, c.expected_usage - static_cast<int64_t>(c.gone.size()) * 400 * 1024);
    for (const std::string& name : c.gone) EXPECT_FALSE(PresentInBudgetDir(d + "/" + name)) << name;
    for (const std::string& name : c.left) EXPECT_TRUE(PresentInBudgetDir(d + "/" + name)) << name;
    for (const char* other : {"host.raw", "sub/recv_x.pcm", "recv_l.pcm", "recv_d.pcm"}) {
      EXPECT_TRUE(PresentInBudgetDir(d + "/" + other)) << other;
    }
  }
}

TEST(RecordingBudgetTest, AMissingDirectoryCountsNothing) {
  const RecordingBudgetResult r = EnforceRecordingBudget("/nonexistent/debug", 0, 500);
  EXPECT_EQ(r.usage_before, 0);
  EXPECT_EQ(r.entries_before, 0u);
  EXPECT_EQ(r.removed, 0);
}

// The caller only asks: the pass, and the report of it, run on the worker's
// thread.
TEST(RecordingBudgetTest, TheWorkerRunsThePassOffTheCallersThread) {
  TempDir dir;
  WriteFile(dir.File("recv_1.pcm"), std::string(2048, 'r'));
  RecordingBudgetWorker worker;
  std::promise<std::pair<std::thread::id, RecordingBudgetResult>> reported;
  worker.Request(dir.path(), 1024, 500, {}, [&reported](const RecordingBudgetResult& result) {
    reported.set_value({std::this_thread::get_id(), result});
  });
  std::future<std::pair<std::thread::id, RecordingBudgetResult>> report = reported.get_future();
  ASSERT_EQ(report.wait_for(std::chrono::seconds(20)), std::future_status::ready);
  const auto got = report.get();
  EXPECT_NE(got.first, std::this_thread::get_id());
  EXPECT_EQ(got.second.usage_before, 2048);
  EXPECT_EQ(got.second.removed, 1);
  EXPECT_FALSE(PresentInBudgetDir(dir.File("recv_1.pcm")));
}

}  // namespace
}  // namespace testing
}  // namespace redezur
