/*
 * Checks how directory trees are measured and removed, and how 16-bit audio samples are levelled,
 * copied and split by channel. The scan tests build a small tree in a temporary directory, then
 * read both the returned byte total and a shared list of recorded entries, while their fixture
 * holds the scan mutex. The removal tests expect RemovePath to return 0 even where it deletes
 * nothing, so they judge it by what is left on disk and by captured log text. The sample tests
 * preset their outputs with marker values, so an unwritten output shows.
 */
#include "runtime/util/data_utils.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "redezur/log.h"
#include "testing/base/child_process.h"
#include "testing/base/log_capture.h"
#include "testing/base/temp_dir.h"

namespace redezur {
namespace {

using testing::LogCapture;
using testing::TempDir;
using testing::WriteFile;

// Uses lstat, so a dangling link still counts as existing. The link tests ask whether the link
// itself is gone, whatever became of its target.
bool Exists(const std::string& path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0;
}

// Changes the link itself when given one. A failed assertion ends only this helper, not the
// calling test. Set a directory's time after creating its entries, because adding an entry renews
// it.
void SetMtime(const std::string& path, time_t seconds) {
  struct timespec times[2];
  times[0].tv_sec = times[1].tv_sec = seconds;
  times[0].tv_nsec = times[1].tv_nsec = 0;
  ASSERT_EQ(0, utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW)) << path;
}

std::vector<std::string> ScanPaths() {
  std::vector<std::string> paths;
  for (const DirEntryInfo& info : DataUtils::ScanList()) paths.push_back(info.path);
  return paths;
}

bool LoggedAtWarningOrAbove(const LogCapture& capture) {
  for (const LogCapture::Piece& piece : capture.Pieces()) {
    if (piece.priority >= 5) return true;
  }
  return false;
}

// The recorded list outlives a single scan, so the lock is held for the whole test. Members are
// destroyed in reverse order: the directory goes first, the lock last. ScanDir runs with the mutex
// already held by this thread, so it must not lock this non-recursive mutex itself.
class DataUtilsScanTest : public ::testing::Test {
 protected:
  std::lock_guard<std::mutex> scan_lock_{DataUtils::ScanMutex()};
  TempDir dir_;
};

TEST_F(DataUtilsScanTest, SkipsLogFileAndRecordsOthers) {
  const std::string log_name = logsdk::Log::GetFileName();
  ASSERT_FALSE(log_name.empty());
  WriteFile(dir_.File(log_name), std::string(1000, 'l'));
  WriteFile(dir_.File("ten.bin"), std::string(10, 't'));
  EXPECT_EQ(10, DataUtils::ScanDir(dir_.path().c_str(), nullptr, true));
  ASSERT_EQ(1u, DataUtils::ScanList().size());
  EXPECT_EQ(dir_.File("ten.bin"), DataUtils::ScanList().front().path);
  EXPECT_EQ(10, DataUtils::ScanList().front().size);
}

TEST_F(DataUtilsScanTest, TotalsTreeRecordsTopEntriesOldestFirst) {
  ASSERT_EQ(0, mkdir(dir_.File("sub").c_str(), 0755));
  ASSERT_EQ(0, mkdir(dir_.File("sub/deeper").c_str(), 0755));
  WriteFile(dir_.File("sub/a"), std::string(5, 'a'));
  WriteFile(dir_.File("sub/deeper/b"), std::string(7, 'b'));
  WriteFile(dir_.File("new"), std::string(3, 'c'));
  WriteFile(dir_.File("old"), std::string(11, 'd'));
  SetMtime(dir_.File("new"), 3000);
  SetMtime(dir_.File("old"), 1000);
  SetMtime(dir_.File("sub"), 2000);
  // Entries left from another scan go when clear is asked for.
  DataUtils::ScanList().push_back(DirEntryInfo{1, 1, "stale"});
  // The total covers the whole tree, 26 bytes here, while the list gets only the three entries
  // directly under the root, ordered by modification time: old 1000, sub 2000, new 3000.
  EXPECT_EQ(5 + 7 + 3 + 11, DataUtils::ScanDir(dir_.path().c_str(), nullptr, true));
  std::vector<std::string> expected = {dir_.File("old"), dir_.File("sub"), dir_.File("new")};
  EXPECT_EQ(expected, ScanPaths());
  struct stat st;
  ASSERT_EQ(0, stat(dir_.File("sub").c_str(), &st));
  // The second entry is sub. A directory is listed with its own inode size, not with the 12 bytes
  // of files below it.
  EXPECT_EQ(static_cast<int64_t>(st.st_size), (++DataUtils::ScanList().begin())->size);

  // Without root nothing is recorded, and the list is kept.
  EXPECT_EQ(12, DataUtils::ScanDir(nullptr, dir_.File("sub").c_str(), true));
  EXPECT_EQ(expected, ScanPaths());
}

TEST_F(DataUtilsScanTest, EqualTimesPutTheNewerInsertionFirst) {
  ASSERT_EQ(0, mkdir(dir_.File("x").c_str(), 0755));
  ASSERT_EQ(0, mkdir(dir_.File("y").c_str(), 0755));
  WriteFile(dir_.File("x/a"), "1");
  WriteFile(dir_.File("y/b"), "22");
  SetMtime(dir_.File("x/a"), 500);
  SetMtime(dir_.File("y/b"), 500);
  // The second argument narrows the scan to one subdirectory, whose file is then recorded. The
  // next call passes false to keep that entry; with both times at 500, y/b lands before x/a.
  EXPECT_EQ(1, DataUtils::ScanDir(dir_.path().c_str(), dir_.File("x").c_str(), true));
  EXPECT_EQ(2, DataUtils::ScanDir(dir_.path().c_str(), dir_.File("y").c_str(), false));
  std::vector<std::string> expected = {dir_.File("y/b"), dir_.File("x/a")};
  EXPECT_EQ(expected, ScanPaths());
}

TEST_F(DataUtilsScanTest, DoesNotFollowLinksOutOfTheTree) {
  TempDir outside;
  WriteFile(outside.File("big"), std::string(5000, 'x'));
  WriteFile(dir_.File("own"), std::string(4, 'o'));
  ASSERT_EQ(0, symlink(outside.path().c_str(), dir_.File("to_dir").c_str()));
  ASSERT_EQ(0, symlink(outside.File("big").c_str(), dir_.File("to_file").c_str()));
  // The links' own sizes depend on the length of the temporary path, so the expected total is
  // computed at run time. Following either link would add the 5000 bytes of big.
  struct stat link_dir, link_file;
  ASSERT_EQ(0, lstat(dir_.File("to_dir").c_str(), &link_dir));
  ASSERT_EQ(0, lstat(dir_.File("to_file").c_str(), &link_file));
  // The links count with their own size, not with what they point to.
  EXPECT_EQ(4 + link_dir.st_size + link_file.st_size,
            DataUtils::ScanDir(dir_.path().c_str(), nullptr, true));
  EXPECT_EQ(3u, DataUtils::ScanList().size());
}

TEST_F(DataUtilsScanTest, MissingDirectoryAndOverlongPaths) {
  EXPECT_EQ(-1, DataUtils::ScanDir(dir_.File("missing").c_str(), nullptr, true));
  EXPECT_EQ(-1, DataUtils::ScanDir(nullptr, nullptr, true));
  // A tree whose paths outgrow the fixed buffer: the long entry is skipped.
  std::string deep = dir_.path();
  // Each level adds 221 characters, so five add 1105 to the temporary path, while each name stays
  // below the usual limit of 255. mkdir accepts the whole path, but the scan's buffer cannot hold
  // it.
  for (int i = 0; i < 5; ++i) {
    deep += "/" + std::string(220, static_cast<char>('a' + i));
    ASSERT_EQ(0, mkdir(deep.c_str(), 0755)) << i;
  }
  WriteFile(dir_.File("short"), "123");
  int fd = open(deep.c_str(), O_RDONLY | O_DIRECTORY);
  ASSERT_GE(fd, 0);
  int file_fd = openat(fd, "f", O_CREAT | O_WRONLY, 0644);
  ASSERT_GE(file_fd, 0);
  ASSERT_EQ(9, write(file_fd, "123456789", 9));
  close(file_fd);
  close(fd);
  LogCapture capture;
  EXPECT_EQ(3, DataUtils::ScanDir(dir_.path().c_str(), nullptr, true));
  EXPECT_TRUE(capture.Contains("path too long")) << capture.Text();
  // Removal leaves what it cannot name and says so; nothing overflows.
  EXPECT_EQ(0, DataUtils::RemovePath(dir_.path().c_str()));
  // Deletion goes on past an entry it cannot name: short is gone, yet the long branch still fills
  // the root, so removing the root fails and only the log tells.
  EXPECT_FALSE(Exists(dir_.File("short")));
  EXPECT_TRUE(capture.Contains("Failed to remove directory: " + dir_.path()));
}

// Holds a POSIX write lock on a file, as a recorder in another process does.
class LockHolder {
 public:
  // A second process is needed because POSIX record locks do not conflict within the process that
  // holds them. The script opens the file for writing, as an exclusive lock requires, and prints
  // its line only once it has the lock. Waiting for that line keeps a test from checking too
  // early.
  explicit LockHolder(const std::string& path) {
    started_ = child_.Start({"/usr/bin/python3", "-c",
                             "import fcntl,sys,time\n"
                             "f=open(sys.argv[1],'r+')\n"
                             "fcntl.lockf(f,fcntl.LOCK_EX)\n"
                             "print('locked',flush=True)\n"
                             "time.sleep(60)\n",
                             path}) &&
               child_.WaitForLine("locked", nullptr, 10000);
  }
  bool started() const { return started_; }
  void Release() { child_.Stop(); }

 private:
  testing::ChildProcess child_;
  bool started_ = false;
};

TEST(DataUtilsRemoveTest, RemovesUnusedFileSilently) {
  TempDir dir;
  WriteFile(dir.File("f.wav"), "data");
  LogCapture capture;
  EXPECT_FALSE(DataUtils::IsFileInUse(dir.File("f.wav").c_str()));
  EXPECT_EQ(0, DataUtils::RemovePath(dir.File("f.wav").c_str()));
  EXPECT_FALSE(Exists(dir.File("f.wav")));
  EXPECT_FALSE(LoggedAtWarningOrAbove(capture)) << capture.Text();
}

TEST(DataUtilsRemoveTest, MissingPathIsNotAnError) {
  TempDir dir;
  LogCapture capture;
  std::string missing = dir.File("gone");
  EXPECT_EQ(0, DataUtils::RemovePath(missing.c_str()));
  EXPECT_TRUE(capture.Contains(missing + " is not access"));
  // For a missing path both queries give the answer that speaks against deletion: in use, and not
  // clean.
  EXPECT_TRUE(DataUtils::IsFileInUse(missing.c_str()));
  EXPECT_FALSE(DataUtils::IsDirClean(missing.c_str()));
}

TEST(DataUtilsRemoveTest, RemovesCleanTreeButNeverLinkTargets) {
  TempDir dir;
  TempDir outside;
  WriteFile(outside.File("keep.txt"), "precious");
  ASSERT_EQ(0, mkdir(outside.File("inner").c_str(), 0755));
  WriteFile(outside.File("inner/also.txt"), "precious too");

  std::string tree = dir.File("20260101_120000");
  ASSERT_EQ(0, mkdir(tree.c_str(), 0755));
  ASSERT_EQ(0, mkdir((tree + "/sub").c_str(), 0755));
  WriteFile(tree + "/mic_0.wav", "wav");
  WriteFile(tree + "/sub/data_0.bin", "bin");
  // One link leads to a directory, one to a file and one nowhere. Following the first two would
  // destroy files outside the tree; the dangling one must neither make the tree unclean nor stop
  // its deletion.
  ASSERT_EQ(0, symlink(outside.path().c_str(), (tree + "/link_dir").c_str()));
  ASSERT_EQ(0, symlink(outside.File("keep.txt").c_str(), (tree + "/sub/link_file").c_str()));
  ASSERT_EQ(0, symlink("/nonexistent/target", (tree + "/dangling").c_str()));

  LogCapture capture;
  EXPECT_TRUE(DataUtils::IsDirClean(tree.c_str()));
  EXPECT_EQ(0, DataUtils::RemovePath(tree.c_str()));
  EXPECT_TRUE(capture.Contains("Directory " + tree + " is clean. Proceeding with deletion."));
  EXPECT_FALSE(Exists(tree));
  EXPECT_EQ("precious", testing::ReadFile(outside.File("keep.txt")));
  EXPECT_EQ("precious too", testing::ReadFile(outside.File("inner/also.txt")));

  // A link handed over directly is another kind of entry: it stays, and
  // so does its target.
  std::string link = dir.File("direct");
  ASSERT_EQ(0, symlink(outside.path().c_str(), link.c_str()));
  capture.Clear();
  EXPECT_EQ(0, DataUtils::RemovePath(link.c_str()));
  EXPECT_TRUE(capture.Contains("Unknown file type: " + link));
  EXPECT_TRUE(Exists(link));
  EXPECT_EQ("precious", testing::ReadFile(outside.File("keep.txt")));
  EXPECT_TRUE(Exists(outside.File("inner/also.txt")));
  // Inside a tree removal a link goes as a link.
  DataUtils::RemoveRecursively(link.c_str());
  EXPECT_FALSE(Exists(link));
  EXPECT_EQ("precious", testing::ReadFile(outside.File("keep.txt")));
  EXPECT_TRUE(Exists(outside.File("inner/also.txt")));
}

TEST(DataUtilsRemoveTest, LockedFileBlocksRemoval) {
  if (!testing::HaveProgram("/usr/bin/python3") && access("/usr/bin/python3", X_OK) != 0) {
    GTEST_SKIP() << "/usr/bin/python3 missing";
  }
  TempDir dir;
  std::string tree = dir.File("rec");
  ASSERT_EQ(0, mkdir(tree.c_str(), 0755));
  ASSERT_EQ(0, mkdir((tree + "/sub").c_str(), 0755));
  std::string locked = tree + "/sub/mic_0.wav";
  WriteFile(locked, "recording");
  WriteFile(tree + "/other.bin", "x");
  LockHolder holder(locked);
  ASSERT_TRUE(holder.started());

  LogCapture capture;
  EXPECT_TRUE(DataUtils::IsFileInUse(locked.c_str()));
  EXPECT_EQ(0, DataUtils::RemovePath(locked.c_str()));
  EXPECT_TRUE(capture.Contains("File is in use or locked, skipping deletion: " + locked));
  EXPECT_TRUE(Exists(locked));

  EXPECT_FALSE(DataUtils::IsDirClean(tree.c_str()));
  EXPECT_TRUE(capture.Contains("File is in use, aborting removal: " + locked));
  EXPECT_EQ(0, DataUtils::RemovePath(tree.c_str()));
  EXPECT_TRUE(capture.Contains(
      "Directory " + tree + " contains files in use. Aborting deletion of the entire directory."));
  // The unlocked sibling is still there, so the tree is checked before the first deletion, and one
  // locked file keeps all of it.
  EXPECT_TRUE(Exists(tree + "/other.bin"));

  holder.Release();
  EXPECT_FALSE(DataUtils::IsFileInUse(locked.c_str()));
  EXPECT_TRUE(DataUtils::IsDirClean(tree.c_str()));
  EXPECT_EQ(0, DataUtils::RemovePath(tree.c_str()));
  EXPECT_FALSE(Exists(tree));
}

TEST(DataUtilsRemoveTest, OtherEntryKindsAreLeft) {
  TempDir dir;
  std::string fifo = dir.File("pipe");
  ASSERT_EQ(0, mkfifo(fifo.c_str(), 0644));
  LogCapture capture;
  EXPECT_EQ(0, DataUtils::RemovePath(fifo.c_str()));
  EXPECT_TRUE(capture.Contains("Unknown file type: " + fifo));
  EXPECT_TRUE(Exists(fifo));
  // Inside a tree the entry stays, so its directory cannot go either.
  std::string tree = dir.File("t");
  ASSERT_EQ(0, mkdir(tree.c_str(), 0755));
  ASSERT_EQ(0, mkfifo((tree + "/p").c_str(), 0644));
  WriteFile(tree + "/f", "x");
  // The regular file goes and the pipe stays, so a removal that fails can leave a half-emptied
  // directory behind.
  DataUtils::RemoveRecursively(tree.c_str());
  EXPECT_TRUE(Exists(tree + "/p"));
  EXPECT_FALSE(Exists(tree + "/f"));
  EXPECT_TRUE(capture.Contains("Failed to remove directory: " + tree));
}

// One row of the level table. A length of 0 or more is passed on as it is, so a row can offer no
// samples or only part of them. A tolerance of 0 demands the exact value.
struct LevelCase {
  const char* name;
  std::vector<short> samples;
  int length;  // bytes; -1: all samples
  float decibels;
  float tolerance;
  int level;
};

class SoundLevelTest : public ::testing::TestWithParam<LevelCase> {};

TEST_P(SoundLevelTest, WorkedValues) {
  const LevelCase& c = GetParam();
  int length = c.length >= 0 ? c.length : static_cast<int>(c.samples.size() * 2);
  // An empty vector may return a null data pointer, and null input has its own outcome. The dummy
  // keeps the zero-length row about length alone.
  short dummy = 0;
  const short* data = c.samples.empty() ? &dummy : c.samples.data();
  int level = -1;
  float db = 99.0f;
  DataUtils::CalSoundLevelInDB(data, length, &level, &db);
  EXPECT_NEAR(c.decibels, db, c.tolerance);
  EXPECT_EQ(c.level, level);
}

// Gives -magnitude first and then flips the sign at each step. With an even count the samples sum
// to zero, so a level taken from their plain average would look like silence.
std::vector<short> Alternating(int count, short magnitude) {
  std::vector<short> v(static_cast<size_t>(count));
  for (int i = 0; i < count; ++i) v[static_cast<size_t>(i)] = (i % 2) ? magnitude : -magnitude;
  return v;
}

// The clamped rows fit a linear scale from -160 dB at level 0 to 0 dB at level 100, cut to a whole
// number: (160 - 53.333) / 160 * 100 is 66.67 and gives 66. Zero length stands apart, with 1.0 dB
// outside the clamped range.
INSTANTIATE_TEST_SUITE_P(
    Cases, SoundLevelTest,
    ::testing::Values(
        // Silence: about -249 dB before clamping.
        LevelCase{"Silence", std::vector<short>(320, 0), -1, -160.0f, 0.0f, 0},
        // Full scale: about +0.5 dB before clamping.
        LevelCase{"FullScale", std::vector<short>(320, 32767), -1, 0.0f, 0.0f, 100},
        LevelCase{"MostNegative", std::vector<short>(320, -32768), -1, 0.0f, 0.0f, 100},
        LevelCase{"Magnitude1000", Alternating(320, 1000), -1, -53.333f, 0.01f, 66},
        LevelCase{"ZeroLength", {}, 0, 1.0f, 0.0f, 100},
        // One byte is no whole sample: the quotient is infinite, clamped to 0.
        LevelCase{"OneByte", std::vector<short>(1, 0), 1, 0.0f, 0.0f, 100},
        // An odd length counts whole samples only: the 1000 is not read.
        LevelCase{"OddLength", {0, 0, 1000}, 5, -160.0f, 0.0f, 0}),
    [](const ::testing::TestParamInfo<LevelCase>& info) { return info.param.name; });

TEST(SoundLevelNullTest, NullBufferLeavesOutputs) {
  LogCapture capture;
  int level = 42;
  float db = 4.2f;
  DataUtils::CalSoundLevelInDB(nullptr, 640, &level, &db);
  EXPECT_EQ(42, level);
  EXPECT_EQ(4.2f, db);
  EXPECT_TRUE(capture.Contains("CalSoundLevelInDB buffer is nullptr!"));
}

TEST(CopyBytesToShortsTest, CopiesWholeSamplesFromUnalignedBytes) {
  alignas(4) unsigned char raw[16];
  for (int i = 0; i < 16; ++i) raw[i] = static_cast<unsigned char>(i + 1);
  short out[4] = {-1, -1, -1, -1};
  // The samples come from the byte pairs 2-3, 4-5 and 6-7. The seventh byte, 8, is dropped, and
  // out[3] keeps its marker.
  DataUtils::CopyBytesToShorts(raw + 1, 7, out);  // odd address, 3 whole samples
  for (int i = 0; i < 3; ++i) {
    short expected;
    memcpy(&expected, raw + 1 + 2 * i, 2);
    EXPECT_EQ(expected, out[i]) << i;
  }
  EXPECT_EQ(-1, out[3]);
  DataUtils::CopyBytesToShorts(raw, 1, out);
  EXPECT_EQ(-1, out[3]);
}

TEST(ExtractChannelTest, PicksOneStereoChannel) {
  struct Case {
    int length, channels, which, expect;
    std::vector<char> written;
  };
  // Samples take two bytes and are interleaved: as stereo, the frames are 0,1 | 2,3 and 4,5 | 6,7,
  // so channel 1 gives 2,3,6,7. In the rows that expect 8, the input length comes back and nothing
  // is written; that includes channel number 2 of a stereo input.
  const char input[8] = {0, 1, 2, 3, 4, 5, 6, 7};
  const Case cases[] = {
      {8, 2, 1, 4, {2, 3, 6, 7}}, {8, 2, 0, 4, {0, 1, 4, 5}},
      {6, 2, 1, 2, {2, 3}},  // a partial last frame has no sample to give
      {8, 1, 1, 8, {}},      // not stereo: input to be used unchanged
      {8, 2, 2, 8, {}},           {8, 4, 0, 8, {}},
  };
  for (const Case& c : cases) {
    char out[8];
    // Bytes after the written ones must still be 'z', which catches an extraction that writes too
    // far.
    memset(out, 'z', sizeof(out));
    EXPECT_EQ(c.expect, DataUtils::ExtractChannel(input, c.length, c.channels, out, c.which))
        << c.channels << "/" << c.which;
    for (size_t i = 0; i < sizeof(out); ++i) {
      char want = i < c.written.size() ? c.written[i] : 'z';
      EXPECT_EQ(want, out[i]) << c.channels << "/" << c.which << " byte " << i;
    }
  }
}

}  // namespace
}  // namespace redezur
