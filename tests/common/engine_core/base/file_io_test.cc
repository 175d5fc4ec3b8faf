/*
 * Writes and reads real files under a temporary directory through FileOutput and FileInput. Open
 * reports a status and logs the path on failure; the stream is then used through Stream() with
 * ReadString and WriteString, whose binary flag must match on both sides.
 */
#include <gtest/gtest.h>

#include <string>

#include "common/engine_core/base/file_input.h"
#include "common/engine_core/base/file_output.h"
#include "common/engine_core/base/stream_strings.h"
#include "testing/base/log_capture.h"
#include "testing/base/temp_dir.h"

namespace deradudo {
namespace {

using redezur::testing::LogCapture;
using redezur::testing::TempDir;

TEST(FileIoTest, OutputMakesDirectoriesAndInputReadsBack) {
  TempDir dir;
  const std::string path = dir.File("a/b/c/words.bin");
  {
    FileOutput out(path, true);
    ASSERT_EQ(kStatusOk, out.Open());
    WriteString(out.Stream(), "hello", true);
    // Closed before the file is opened for reading, so that buffered bytes have reached it.
    out.Close();
  }
  FileInput in(path, true);
  ASSERT_EQ(kStatusOk, in.Open());
  std::string text;
  EXPECT_EQ(kStatusOk, ReadString(in.Stream(), &text, true));
  EXPECT_EQ("hello", text);

  // Opening again truncates.
  FileOutput again(path, true);
  ASSERT_EQ(kStatusOk, again.Open());
  // Nothing is written between Open and Close, so the old "hello" can vanish only through the
  // opening itself.
  again.Close();
  EXPECT_EQ("", redezur::testing::ReadFile(path));
}

TEST(FileIoTest, OpenFailuresAreLoggedWithTheirLevel) {
  TempDir dir;
  const std::string missing = dir.File("missing.txt");
  {
    LogCapture capture;
    FileInput in(missing, false);
    EXPECT_EQ(kStatusOpenFailed, in.Open());
    EXPECT_TRUE(capture.Contains("unable to open the input file: \"" + missing + "\""));
    std::string word;
    // The stream of a failed open can still be asked for; reading from it gives a status rather
    // than text.
    EXPECT_EQ(kStatusReadFailed, ReadString(in.Stream(), &word, false));
  }
  {
    LogCapture capture;
    FileInput in(missing, false);
    // Control returns here after the failure, so the log is what tells this call from Open: its
    // entry carries the name OpenOrFail.
    in.OpenOrFail();
    EXPECT_TRUE(capture.Contains("OpenOrFail ")) << capture.Text();
    EXPECT_TRUE(capture.Contains("unable to open the input file: \"" + missing + "\""));
  }
  {
    redezur::testing::WriteFile(dir.File("plain"), "x");
    LogCapture capture;
    // A path below a regular file cannot be made.
    FileOutput out(dir.File("plain/sub/out.txt"), false);
    EXPECT_EQ(kStatusOpenFailed, out.Open());
    EXPECT_TRUE(capture.Contains("unable to open the file: " + dir.File("plain/sub/out.txt")));
  }
}

}  // namespace
}  // namespace deradudo
