#include <gtest/gtest.h>

#include <string>
#include <thread>

#include "platform/android_log.h"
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
    std::string seen = "unset";
    std::thread([&] {
      platform::SetCurrentThreadOsName(c.name);
      seen = platform::GetCurrentThreadOsName();
    }).join();
    EXPECT_EQ(c.os_name, seen) << c.name;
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
  ASSERT_EQ(6u, pieces.size());
  for (int i = 0; i < 5; ++i) {
    EXPECT_EQ(i + 2, pieces[i].priority);
    EXPECT_EQ("Tag", pieces[i].tag);
    EXPECT_EQ("piece " + std::to_string(i + 2), pieces[i].text);
  }
  EXPECT_EQ("", pieces[5].tag);
  EXPECT_EQ("no tag", pieces[5].text);
}

}  // namespace
}  // namespace redezur
