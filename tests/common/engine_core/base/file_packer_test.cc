/*
 * Runs FilePacker on packs written by a separate Python script and compares the MD5 code with the
 * md5sum tool, so neither is judged by its own output. The suite makes the packs once in a shared
 * directory, where tests find them through Pack and Manifest. A packer goes from a name to a
 * loaded table, by ReadPackInfo or by a lookup that triggers it, and then to streams for entries;
 * IsValidPack adds the digest check. Failures show as status codes, kNoIndex or a stream that is
 * not good, and log text is matched as well.
 */
#include "common/engine_core/base/file_packer.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <iterator>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "common/engine_core/base/md5.h"
#include "testing/base/child_process.h"
#include "testing/base/log_capture.h"
#include "testing/base/temp_dir.h"

namespace deradudo {
namespace {

using redezur::testing::LogCapture;
using redezur::testing::ReadFile;
using redezur::testing::RunCommand;
using redezur::testing::TempDir;

// Takes raw bytes from the current position to the end. Formatted extraction with >> would skip
// white space and damage binary entries.
std::string Slurp(std::istream* is) {
  return std::string(std::istreambuf_iterator<char>(*is), std::istreambuf_iterator<char>());
}

// md5sum's digest of each file, by path.
std::map<std::string, std::string> Md5sum(const std::vector<std::string>& paths) {
  // The "--" ends the options, so a path that begins with a dash is still taken as a file.
  std::vector<std::string> argv = {"md5sum", "--"};
  argv.insert(argv.end(), paths.begin(), paths.end());
  std::string out;
  // EXPECT rather than ASSERT, because a fatal assertion can be used only in a function returning
  // void.
  EXPECT_EQ(0, RunCommand(argv, &out));
  std::map<std::string, std::string> digests;
  // Output is split at white space into digest and path, so the paths passed in must not contain
  // blanks.
  std::istringstream lines(out);
  std::string digest;
  std::string path;
  while (lines >> digest >> path) digests[path] = digest;
  return digests;
}

// The packs the independent script writes, made once for the suite.
class FilePackerTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // Held by pointer so that the directory lives from suite setup to suite teardown rather than
    // until static destruction. Tests share it and should leave its packs unchanged.
    dir_ = new TempDir;
    const std::string script =
        std::string(REDEZUR_SOURCE_DIR) + "/tests/common/engine_core/base/make_test_packs.py";
    ASSERT_EQ(0, RunCommand({"/usr/bin/python3", script, dir_->path()}));
  }
  static void TearDownTestSuite() {
    delete dir_;
    dir_ = nullptr;
  }
  static std::string Pack(const std::string& name) { return dir_->File(name + ".pack"); }

  // Manifest lines: entry name, file of its bytes.
  static std::vector<std::pair<std::string, std::string>> Manifest() {
    std::vector<std::pair<std::string, std::string>> entries;
    std::istringstream lines(ReadFile(dir_->File("manifest.tsv")));
    std::string line;
    while (std::getline(lines, line)) {
      // Splits at the first tab: the left part is the entry name, the right part a path relative
      // to the shared directory.
      const size_t tab = line.find('\t');
      entries.emplace_back(line.substr(0, tab), dir_->File(line.substr(tab + 1)));
    }
    return entries;
  }

  static TempDir* dir_;
};

TempDir* FilePackerTest::dir_ = nullptr;

TEST_F(FilePackerTest, EntriesReadBackWithTheirDigests) {
  // The manifest's order is also the index order in the pack, which the loop below relies on when
  // it compares position i.
  const auto manifest = Manifest();
  ASSERT_EQ(7u, manifest.size());
  std::vector<std::string> files;
  for (const auto& entry : manifest) files.push_back(entry.second);
  const auto md5sum = Md5sum(files);

  FilePacker packer(Pack("good").c_str());
  ASSERT_TRUE(packer.IsValidPack());
  // Fatal on a mismatch, because EntryNames() is indexed by manifest position below.
  ASSERT_EQ(manifest.size(), packer.EntryNames().size());
  for (size_t i = 0; i < manifest.size(); ++i) {
    const std::string& name = manifest[i].first;
    EXPECT_EQ(name, packer.EntryNames()[i]);
    EXPECT_EQ(i, packer.GetFileIndex(name));
    std::istream* is = packer.GetFileStream(name);
    ASSERT_TRUE(is->good()) << name;
    const std::string bytes = Slurp(is);
    EXPECT_EQ(ReadFile(manifest[i].second), bytes) << name;
    EXPECT_EQ(md5sum.at(manifest[i].second), Md5::Hex(bytes.data(), bytes.size())) << name;
  }
}

TEST_F(FilePackerTest, DamagedPacksAreRefused) {
  struct Case {
    const char* pack;
    EngineStatusCode read_info;
    std::string log;
  };
  // The sizes in table_size_mismatch are 8 * 304 and 7 * 304. At 304 bytes an entry, count_wraps
  // gives 14128182 * 304 = 4294967328, which is 32 more than 2^32, so a 32-bit product would come
  // out as a harmless-looking 32. That is why the count is refused on its own account and not just
  // through the table size.
  const Case cases[] = {
      {"bad_identifier", kStatusCheckFailed, "check pack identifier err, name: "},
      {"bad_version", kStatusCheckFailed, "check pack identifier err, name: "},
      {"version_without_nul", kStatusCheckFailed, "check pack identifier err, name: "},
      {"length_plus_one", kStatusCheckFailed, "check pack total size err, name: "},
      {"cut_unpatched", kStatusCheckFailed, "check pack total size err, name: "},
      {"table_size_mismatch", kStatusCheckFailed,
       "check pack variable head size err, size: 2432 vs 2128, name: "},
      {"count_65536", kStatusCheckFailed, "check pack entry count err, count: 65536"},
      {"count_wraps", kStatusCheckFailed, "check pack entry count err, count: 14128182"},
      {"truncated_header", kStatusReadFailed, "packed stream is broken, name: "},
      {"truncated_table", kStatusReadFailed, "packed stream is broken, name: "},
      {"truncated_data", kStatusReadFailed, "passes the end"},
      {"unterminated_name", kStatusReadFailed, "entry 0 has no name end"},
      {"entry_past_end", kStatusReadFailed, "entry fe/fbank.cfg passes the end"},
      {"offset_wraps", kStatusReadFailed, "entry fe/fbank.cfg passes the end"},
      {"absent", kStatusOpenFailed, "open packed file err, name: "},
  };
  for (const Case& c : cases) {
    LogCapture capture;
    {
      FilePacker packer(Pack(c.pack).c_str());
      EXPECT_EQ(c.read_info, packer.ReadPackInfo()) << c.pack;
      EXPECT_TRUE(capture.Contains(c.log)) << c.pack << ": " << capture.Text();
      EXPECT_TRUE(capture.Contains(Pack(c.pack))) << c.pack << ": " << capture.Text();
      // Lookups after a failed load report the failure again and find nothing; the stream that
      // comes back can still be dereferenced but is not good, and no entry names from a half-read
      // table remain.
      EXPECT_EQ(FilePacker::kNoIndex, packer.GetFileIndex("kwsr/kwsr.cfg")) << c.pack;
      EXPECT_TRUE(capture.Contains("read pack info err, name: ")) << c.pack;
      EXPECT_FALSE(packer.GetFileStream("kwsr/kwsr.cfg")->good()) << c.pack;
      EXPECT_TRUE(packer.EntryNames().empty()) << c.pack;
    }
    // A new packer, so that IsValidPack has to reach its answer without a ReadPackInfo call before
    // it.
    FilePacker fresh(Pack(c.pack).c_str());
    EXPECT_FALSE(fresh.IsValidPack()) << c.pack;
  }
}

TEST_F(FilePackerTest, DigestsAreCheckedEvenAfterTheTableLoaded) {
  LogCapture capture;
  FilePacker packer(Pack("digest_mismatch").c_str());
  // The table itself is sound, so entries are handed out ...
  EXPECT_EQ(kStatusOk, packer.ReadPackInfo());
  EXPECT_TRUE(packer.GetFileStream("kwsr/kwsr.cfg")->good());
  // ... but a loaded table does not stand in for the digest check.
  EXPECT_FALSE(packer.IsValidPack());
  EXPECT_TRUE(capture.Contains("check md5str failed, name: model/net.bin")) << capture.Text();
  // This file holds the bytes stored for model/net.bin. Hashing them here gives the digest that
  // the log must show as the computed one.
  const std::string bytes = ReadFile(dir_->File("entries/2.bin"));
  EXPECT_TRUE(capture.Contains("md5str of file is " + Md5::Hex(bytes.data(), bytes.size())));
  EXPECT_TRUE(capture.Contains("md5sum of file is "));
  // A failed check does not turn into success when asked again.
  EXPECT_FALSE(packer.IsValidPack());

  // Once verified, the answer stands without reading the file again.
  TempDir dir;
  // Works on a copy, since the file is deleted below and other tests still need the shared pack.
  const std::string copy = dir.File("copy.pack");
  redezur::testing::WriteFile(copy, ReadFile(Pack("good")));
  FilePacker good(copy.c_str());
  EXPECT_TRUE(good.IsValidPack());
  std::remove(copy.c_str());
  EXPECT_TRUE(good.IsValidPack());
}

TEST_F(FilePackerTest, NamesMatchAsPaths) {
  struct Case {
    const char* asked;
    uint32_t index;
  };
  // Backslashes count as slashes, and blanks around the name and a closing slash are dropped.
  // Letter case still matters, and so does the directory: "kwsr.cfg" alone does not find
  // "kwsr/kwsr.cfg".
  const Case cases[] = {
      {"kwsr/kwsr.cfg", 0},
      {"kwsr\\kwsr.cfg", 0},
      {"  kwsr/kwsr.cfg \t", 0},
      {"kwsr/kwsr.cfg/", 0},
      {"dir\\sub\\", 6},
      {"KWSR/kwsr.cfg", FilePacker::kNoIndex},
      {"kwsr.cfg", FilePacker::kNoIndex},
      {"", FilePacker::kNoIndex},
  };
  FilePacker packer(Pack("good").c_str());
  for (const Case& c : cases) {
    LogCapture capture;
    EXPECT_EQ(c.index, packer.GetFileIndex(c.asked)) << "'" << c.asked << "'";
    if (c.index == FilePacker::kNoIndex) {
      // The message quotes the name as it was asked for, not its normalised form.
      EXPECT_TRUE(capture.Contains(std::string(c.asked) + " is not in pack: " + Pack("good")))
          << capture.Text();
    }
  }
}

TEST_F(FilePackerTest, HandedOutStreams) {
  LogCapture capture;
  FilePacker packer(Pack("good").c_str());
  std::istream* first = packer.GetFileStream("model/net.bin");
  std::istream* second = packer.GetFileStream("model/net.bin");
  EXPECT_NE(first, second);
  // Two requests for one entry must have separate read positions. With a shared one, reading the
  // first to its end would leave the second with nothing.
  EXPECT_EQ(Slurp(first), Slurp(second));
  std::istream* empty = packer.GetFileStream("empty.dat");
  // An entry of length zero gives a good stream with no bytes, which keeps it distinct from the
  // unknown entry below, whose stream is not good.
  EXPECT_TRUE(empty->good());
  EXPECT_EQ("", Slurp(empty));
  std::istream* unknown = packer.GetFileStream("nothing.cfg");
  EXPECT_FALSE(unknown->good());
  EXPECT_TRUE(capture.Contains("no index of nothing.cfg in pack " + Pack("good") +
                               ", return unknown file stream"));
  // The table was loaded by the streams, and the digests still hold.
  EXPECT_TRUE(packer.IsValidPack());

  FilePacker empty_pack(Pack("empty").c_str());
  // A pack with no entries is valid: the table loads, lookups find nothing, and the digest check
  // has nothing to refuse.
  EXPECT_EQ(kStatusOk, empty_pack.ReadPackInfo());
  EXPECT_FALSE(empty_pack.GetFileStream("kwsr/kwsr.cfg")->good());
  EXPECT_TRUE(empty_pack.IsValidPack());
}

TEST_F(FilePackerTest, PackName) {
  LogCapture capture;
  FilePacker packer;
  // Null is an error while no name is set, yet is accepted further down once there is one.
  EXPECT_EQ(kStatusNoPackName, packer.SetPackName(nullptr));
  EXPECT_TRUE(capture.Contains("no valid pack name yet"));
  EXPECT_EQ(kStatusNoPackName, packer.ReadPackInfo());
  EXPECT_TRUE(capture.Contains("pack name is null, please set"));
  EXPECT_FALSE(packer.OpenPackFile());
  EXPECT_FALSE(packer.IsValidPack());
  EXPECT_FALSE(packer.GetFileStream("kwsr/kwsr.cfg")->good());

  // The failures above must not stick: after a name is set, the same packer loads and hands out
  // entries.
  EXPECT_EQ(kStatusOk, packer.SetPackName(Pack("good").c_str()));
  EXPECT_EQ(kStatusOk, packer.SetPackName(nullptr));  // keeps the name
  EXPECT_EQ(kStatusOk, packer.CheckPackName());
  EXPECT_TRUE(packer.GetFileStream("fe/fbank.cfg")->good());
}

TEST(Md5Test, AgreesWithMd5sum) {
  TempDir dir;
  // MD5 works in 64-byte blocks and ends with a padding byte and an 8-byte length. 55 bytes are
  // the most that fit with these in one block (55 + 1 + 8 = 64), so 56 needs a second; 119 and 120
  // are the same edge one block later.
  const size_t sizes[] = {0, 1, 3, 55, 56, 57, 63, 64, 65, 119, 120, 128, 1000, 70001};
  std::vector<std::string> files;
  std::vector<std::string> data;
  for (size_t size : sizes) {
    std::string bytes(size, '\0');
    // Mixing the size into the pattern makes inputs of different length differ in content too, not
    // merely in where they stop.
    for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>((i * 131 + size) & 0xff);
    files.push_back(dir.File(std::to_string(size)));
    redezur::testing::WriteFile(files.back(), bytes);
    data.push_back(bytes);
  }
  const auto md5sum = Md5sum(files);
  for (size_t i = 0; i < files.size(); ++i) {
    EXPECT_EQ(md5sum.at(files[i]), Md5::Hex(data[i].data(), data[i].size())) << sizes[i];
    // Fed in uneven pieces, the digest is the same.
    Md5 md5;
    // 64 is not a multiple of 7, so pieces straddle block edges and the object has to carry a
    // partial block between updates. The last piece may be shorter, as with 55 = 7 * 7 + 6, and
    // for size 0 Update is not called at all.
    for (size_t at = 0; at < data[i].size(); at += 7) {
      md5.Update(data[i].data() + at, std::min<size_t>(7, data[i].size() - at));
    }
    EXPECT_EQ(md5sum.at(files[i]), md5.FinalHex()) << sizes[i];
  }
}

}  // namespace
}  // namespace deradudo
