/*
 * Checks path text handling first and directory creation after it. The text helpers trim blanks,
 * turn backslashes into slashes and treat a final slash by one shared set of rules, which joining,
 * comparing and directory names then show in their results. Several of them change their argument
 * in place, so the tests hand over local copies. The rest works on a temporary directory and looks
 * at the disk and the log.
 */
#include "runtime/util/path_utils.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>

#include "testing/base/case_name.h"
#include "testing/base/log_capture.h"
#include "testing/base/temp_dir.h"

namespace redezur {
namespace {

bool IsDir(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// A separator of 0 stands for the slash. With another one, slashes are converted too, except at
// the first character: "/a/b" with '|' becomes "/a|b".
struct NormalizeCase {
  const char* input;
  char separator;
  const char* expected;
};

class NormalizePathTest : public ::testing::TestWithParam<NormalizeCase> {};

TEST_P(NormalizePathTest, ConvertsAndTrims) {
  char buf[64];
  snprintf(buf, sizeof(buf), "%s", GetParam().input);
  // Compares pointers: the result is the caller's own buffer, changed in place, so it lives no
  // longer than that buffer.
  EXPECT_EQ(buf, NormalizePath(buf, GetParam().separator));
  EXPECT_STREQ(GetParam().expected, buf);
}

INSTANTIATE_TEST_SUITE_P(Cases, NormalizePathTest,
                         ::testing::Values(
                             // Blanks go, the first character keeps its backslash, the inner one
                             // becomes a slash.
                             NormalizeCase{" \\a\\b/ ", 0, "\\a/b/"},
                             NormalizeCase{"a\\b\\c", 0, "a/b/c"},
                             NormalizeCase{"/a/b\\c", '\\', "/a\\b\\c"},
                             NormalizeCase{"/a/b", '|', "/a|b"}, NormalizeCase{"\\", 0, "\\"},
                             NormalizeCase{"\t\n a/b \r\v\f", 0, "a/b"},
                             NormalizeCase{" \t ", 0, ""}, NormalizeCase{"", 0, ""}),
                         [](const ::testing::TestParamInfo<NormalizeCase>& info) {
                           // The test framework wants unique names without slashes or blanks,
                           // which the raw inputs contain, so the name is built from index and
                           // input.
                           return redezur::testing::CaseName(info.index, info.param.input);
                         });

// With trailing_slash true, a final slash is added unless one is there or the text is empty. With
// false, one final slash is removed, which turns "/" into an empty text.
struct FormatCase {
  const char* input;
  bool trailing_slash;
  char separator;
  const char* expected;
};

class FormatDirPathTest : public ::testing::TestWithParam<FormatCase> {};

TEST_P(FormatDirPathTest, BufferAndStringAgree) {
  const FormatCase& c = GetParam();
  char buf[64];
  snprintf(buf, sizeof(buf), "%s", c.input);
  EXPECT_STREQ(c.expected, FormatDirPath(buf, c.trailing_slash, c.separator));
  std::string text = c.input;
  // The string form changes text itself and also returns the result, so both are compared.
  std::string copy = FormatDirPathString(text, c.trailing_slash, c.separator);
  EXPECT_EQ(c.expected, text);
  EXPECT_EQ(c.expected, copy);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, FormatDirPathTest,
    ::testing::Values(FormatCase{"a/b", true, 0, "a/b/"}, FormatCase{"a/b/", true, 0, "a/b/"},
                      FormatCase{"", true, 0, ""},
                      // Only one final slash is removed.
                      FormatCase{"a/b//", false, 0, "a/b/"}, FormatCase{"a/b/", false, 0, "a/b"},
                      FormatCase{" a\\b\\ ", false, 0, "a/b"}, FormatCase{"/", false, 0, ""}),
    [](const ::testing::TestParamInfo<FormatCase>& info) {
      return redezur::testing::CaseName(info.index, info.param.input);
    });

TEST(FormatDirPathStringTest, CutsLongTextsToTheBuffer) {
  std::string text(5000, 'x');
  std::string copy = FormatDirPathString(text, true, 0);
  // The final slash is part of the 1033 characters, so at most 1032 of the 5000 are kept. The cut
  // is silent, unlike GetDirName, which refuses a path that does not fit.
  EXPECT_EQ(1033u, text.size());
  EXPECT_EQ('/', text.back());
  EXPECT_EQ(text, copy);
}

struct DirNameCase {
  std::string input;
  int expect_result;
  const char* expected;
};

// An empty output alone does not mean failure: "b.wav" has no directory part and gives 0, while
// the 1103-character path gives -1. The preset 'Z' shows that the output is overwritten in both
// cases.
TEST(GetDirNameTest, KeepsUpToLastSlash) {
  const DirNameCase cases[] = {
      {"/tmp/a/b.wav", 0, "/tmp/a/"},
      {"b.wav", 0, ""},
      {"a\\b\\c.txt", 0, "a/b/"},
      {" /x/y ", 0, "/x/"},
      {"/x/", 0, "/x/"},
      {"/" + std::string(1100, 'd') + "/f", -1, ""},  // does not fit: refused
  };
  for (const DirNameCase& c : cases) {
    char out[kPathBufferSize];
    out[0] = 'Z';
    out[1] = '\0';
    EXPECT_EQ(c.expect_result, GetDirName(c.input.c_str(), out)) << c.input.size();
    EXPECT_STREQ(c.expected, out) << c.input.substr(0, 40);
  }
  // Eight bytes are enough here, since null input writes only the terminator.
  char out[8] = "Z";
  EXPECT_EQ(-1, GetDirName(nullptr, out));
  EXPECT_STREQ("", out);
}

struct JoinCase {
  const char* directory;
  const char* name;
  const char* expected;
};

class JoinPathTest : public ::testing::TestWithParam<JoinCase> {};

TEST_P(JoinPathTest, Joins) {
  std::string directory = GetParam().directory;
  std::string name = GetParam().name;
  EXPECT_EQ(GetParam().expected, JoinPath(directory, name));
}

// A leading "./" of the name is dropped only when there is a directory to put before it; a lone
// "." stays. "dir//" loses one slash, and the one left serves as the separator, giving "dir/x".
INSTANTIATE_TEST_SUITE_P(
    Cases, JoinPathTest,
    ::testing::Values(JoinCase{"/tmp/dir/", "./x.wav", "/tmp/dir/x.wav"},
                      JoinCase{"", "./x.wav", "./x.wav"},
                      JoinCase{"/tmp/dir", "x.wav", "/tmp/dir/x.wav"},
                      JoinCase{"a\\b", "c\\d", "a/b/c/d"}, JoinCase{"dir//", "x", "dir/x"},
                      JoinCase{"/tmp/d", ".", "/tmp/d/."},
                      JoinCase{" d ", " 20260101/mic_0.wav ", "d/20260101/mic_0.wav"}),
    [](const ::testing::TestParamInfo<JoinCase>& info) {
      return redezur::testing::CaseName(info.index,
                                        std::string(info.param.directory) + "+" + info.param.name);
    });

TEST(JoinPathTest, NormalisesArgumentsInPlace) {
  std::string directory = " /tmp/dir/ ";
  std::string name = "./a\\b";
  JoinPath(directory, name);
  EXPECT_EQ("/tmp/dir", directory);
  EXPECT_EQ("a/b", name);
}

TEST(IsSamePathTest, ComparesNormalisedForms) {
  struct Case {
    const char* a;
    const char* b;
    bool same;
  };
  // The comparison is textual and removes one final slash from each side. "/a//" becomes "/a/"
  // while "/a" stays as it is, so the last pair differs.
  for (const Case& c :
       {Case{"/a/b/", "/a/b", true}, Case{"a\\b", "a/b", true}, Case{" /a ", "/a", true},
        Case{"/a/b", "/a/c", false}, Case{"/a//", "/a", false}}) {
    std::string a = c.a;
    std::string b = c.b;
    EXPECT_EQ(c.same, IsSamePath(a, b)) << c.a << " vs " << c.b;
  }
}

TEST(MakeParentDirsTest, CreatesEachLevelAndToleratesExisting) {
  testing::TempDir dir;
  std::string file = dir.File("one/two/file.wav");
  // The last component is taken as a file name and never created. 1 means the parents are there,
  // whether made now or earlier, or that the path names none.
  EXPECT_EQ(1, MakeParentDirs(file.c_str()));
  EXPECT_TRUE(IsDir(dir.File("one")));
  EXPECT_TRUE(IsDir(dir.File("one/two")));
  EXPECT_FALSE(PathExists(file.c_str()));
  EXPECT_EQ(1, MakeParentDirs(file.c_str()));

  std::string dotted = dir.path() + "/./x/y/f.txt";
  EXPECT_EQ(1, MakeParentDirs(dotted.c_str()));
  EXPECT_TRUE(IsDir(dir.File("x/y")));

  std::string backslashed = dir.path() + "\\b1\\b2\\f";
  EXPECT_EQ(1, MakeParentDirs(backslashed.c_str()));
  EXPECT_TRUE(IsDir(dir.File("b1/b2")));

  EXPECT_EQ(1, MakeParentDirs("no_directory_part.txt"));
  EXPECT_FALSE(PathExists("no_directory_part.txt"));
}

TEST(MakeParentDirsTest, RefusesPathsBeyondTheBuffer) {
  testing::TempDir dir;
  std::string file = dir.path() + "/" + std::string(200, 'a') + "/" + std::string(200, 'b') + "/" +
                     std::string(200, 'c') + "/" + std::string(200, 'd') + "/" +
                     std::string(200, 'e') + "/f";
  // The five long levels and the file name make 1007 characters, and the temporary path adds the
  // rest. The length of that path varies, so the test first makes sure that the buffer is really
  // exceeded.
  ASSERT_GT(file.size(), kPathBufferSize);
  EXPECT_EQ(0, MakeParentDirs(file.c_str()));
  // Not even the first level was made, so the length is refused before the first directory is
  // created.
  EXPECT_FALSE(PathExists(dir.File(std::string(200, 'a')).c_str()));
  EXPECT_EQ(0, MakeParentDirs(nullptr));
}

TEST(PathExistsTest, ExistsAndReadable) {
  testing::TempDir dir;
  std::string file = dir.File("f");
  testing::WriteFile(file, "x");
  EXPECT_TRUE(PathExists(file.c_str()));
  EXPECT_TRUE(PathIsReadable(file.c_str()));
  EXPECT_TRUE(PathExists(dir.path().c_str()));
  std::string missing = dir.File("missing");
  EXPECT_FALSE(PathExists(missing.c_str()));
  EXPECT_FALSE(PathIsReadable(missing.c_str()));
  EXPECT_FALSE(PathExists(nullptr));
  EXPECT_FALSE(PathIsReadable(nullptr));
}

TEST(CreateDebugDirTest, CreatesThenReportsExistingOrFailure) {
  testing::TempDir dir;
  testing::LogCapture capture;
  std::string target = dir.File("debug");
  // The mask would remove bits from the new directory's mode; a mask of 022 would turn 0775 into
  // 0755. It belongs to the whole process, so it is put back right after the call.
  mode_t old_mask = umask(0);
  DirUtils::CreateDebugDir(target.c_str());
  umask(old_mask);
  EXPECT_TRUE(IsDir(target));
  EXPECT_TRUE(capture.Contains("create debug dir: " + target));
  struct stat st;
  ASSERT_EQ(0, stat(target.c_str(), &st));
  EXPECT_EQ(0775u, st.st_mode & 0777) << std::oct << (st.st_mode & 0777);

  DirUtils::CreateDebugDir(target.c_str());
  EXPECT_TRUE(capture.Contains("dir(" + target + ") existed"));

  std::string file = dir.File("plain");
  testing::WriteFile(file, "x");
  DirUtils::CreateDebugDir(file.c_str());
  EXPECT_TRUE(capture.Contains("create debug dir(" + file + ") failed"));
  std::string nested = dir.File("missing/child");
  // Only the last level is created, so a missing parent is a failure, unlike in MakeParentDirs.
  DirUtils::CreateDebugDir(nested.c_str());
  EXPECT_TRUE(capture.Contains("create debug dir(" + nested + ") failed"));
  DirUtils::CreateDebugDir(nullptr);
}

}  // namespace
}  // namespace redezur
