/*
 * Checks a file wrapper through its life: opening, writing, closing, reopening while open, and use
 * from several threads. Results are negative codes for refusals, and the byte count for a
 * successful write. File content is read back from disk, mostly after a close, because written
 * data may still sit in a buffer until then.
 */
#include "runtime/util/file_utils.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "testing/base/log_capture.h"
#include "testing/base/temp_dir.h"

namespace redezur {
namespace {

TEST(FileUtilsTest, OpenRefusesBadArguments) {
  testing::TempDir dir;
  struct Case {
    std::string path;
    std::string mode;
    int expect;
    std::string log;
  };
  const Case cases[] = {
      {"", "wb", -1, "filename is empty"},
      {dir.File("f"), "", -2, "mode is empty"},
      {dir.File("missing/f"), "wb", -3, "open " + dir.File("missing/f") + " failed"},
      {dir.File("absent"), "rb", -3, "open " + dir.File("absent") + " failed"},
  };
  // A fresh capture and a fresh object for each row keep an earlier row's message or state from
  // satisfying the checks.
  for (const Case& c : cases) {
    testing::LogCapture capture;
    FileUtils file;
    EXPECT_EQ(c.expect, file.Open(c.path, c.mode)) << c.log;
    EXPECT_TRUE(capture.Contains(c.log)) << capture.Text();
    EXPECT_FALSE(file.IsOpen());
  }
}

TEST(FileUtilsTest, WriteAndCloseLifecycle) {
  testing::TempDir dir;
  testing::LogCapture capture;
  FileUtils file;
  std::string path = dir.File("dump.bin");
  ASSERT_EQ(0, file.Open(path, "wb"));
  EXPECT_TRUE(file.IsOpen());
  EXPECT_EQ(5, file.Write("hello", 5));
  // Null data and a zero size share the code -2, while a closed file gives -1 below, so a caller
  // can tell the two apart.
  EXPECT_EQ(-2, file.Write(nullptr, 5));
  EXPECT_EQ(-2, file.Write("x", 0));
  EXPECT_TRUE(capture.Contains("data is empty!!!"));
  EXPECT_EQ(0, file.Close());
  EXPECT_FALSE(file.IsOpen());
  EXPECT_EQ("hello", testing::ReadFile(path));
  // Write and Close after Close are refused.
  EXPECT_EQ(-1, file.Write("more", 4));
  EXPECT_EQ(-1, file.Close());
  EXPECT_TRUE(capture.Contains("file(" + path + ") has closed"));
  EXPECT_EQ("hello", testing::ReadFile(path));
}

TEST(FileUtilsTest, OpenWhileOpenClosesTheFirstFile) {
  testing::TempDir dir;
  FileUtils file;
  ASSERT_EQ(0, file.Open(dir.File("a"), "wb"));
  ASSERT_EQ(3, file.Write("aaa", 3));
  ASSERT_EQ(0, file.Open(dir.File("b"), "ab"));
  // The first file was flushed and closed by the second open.
  EXPECT_EQ("aaa", testing::ReadFile(dir.File("a")));
  ASSERT_EQ(2, file.Write("bb", 2));
  {
    // The other object still has "bb" in its buffer when this one appends "c" and closes. Append
    // mode writes at the current end of the file, so "bb" lands behind it at its own close: "cbb",
    // not "bbc".
    FileUtils appended;
    ASSERT_EQ(0, appended.Open(dir.File("b"), "ab"));
    ASSERT_EQ(1, appended.Write("c", 1));
  }  // the destructor closes
  EXPECT_EQ(0, file.Close());
  EXPECT_EQ("cbb", testing::ReadFile(dir.File("b")));
}

TEST(FileUtilsTest, SharedBetweenThreads) {
  testing::TempDir dir;
  FileUtils file;
  ASSERT_EQ(0, file.Open(dir.File("shared"), "wb"));
  constexpr int kThreads = 4;
  constexpr int kWrites = 500;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&file, t] {
      std::string record(16, static_cast<char>('a' + t));
      for (int i = 0; i < kWrites; ++i) file.Write(record.data(), record.size());
    });
  }
  for (std::thread& t : threads) t.join();
  ASSERT_EQ(0, file.Close());
  std::string all = testing::ReadFile(dir.File("shared"));
  // Lost writes show here, as 4 * 500 * 16 is 32000 bytes. The loop below relies on this check to
  // cut the text into full records.
  ASSERT_EQ(static_cast<size_t>(kThreads * kWrites * 16), all.size());
  // Whole records only: no write was interleaved with another.
  for (size_t i = 0; i < all.size(); i += 16) {
    ASSERT_EQ(std::string(16, all[i]), all.substr(i, 16)) << i;
  }
}

}  // namespace
}  // namespace redezur
