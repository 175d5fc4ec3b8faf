/*
 * Pins down the binary lexicon image byte by byte and checks that it survives being written and
 * read. Small lexicons are built from text or an empty word list, written out, and compared with
 * fixed offsets, with a stored image from a separate Python writer, or with a copy loaded back.
 * The last tests feed in images that are wrong or cut short and expect an empty lexicon. Lexicons
 * take a raw pointer to the phone set, so each test creates the phones first and keeps them alive
 * longer.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "common/engine_core/lex/lex_test_util.h"
#include "common/engine_core/lex/sorted_pronunciation_lexicon.h"
#include "testing/base/child_process.h"
#include "testing/base/log_capture.h"
#include "testing/base/temp_dir.h"

namespace deradudo {
namespace {

using testing::FixturePhones;
using testing::LexFixture;
using testing::UnitsOf;
using Units = std::vector<std::vector<int16_t>>;

std::string ImageOf(SortedPronunciationLexicon* lex) {
  std::ostringstream os;
  lex->WriteImage(os);
  return os.str();
}

// Copies the value out because fields such as the count at offset 53 are not aligned for a direct
// read. There is no bounds check: offset + sizeof(T) must lie within bytes, which is why the
// layout test asserts the image size first.
template <typename T>
T At(const std::string& bytes, size_t offset) {
  T value;
  std::memcpy(&value, bytes.data() + offset, sizeof(T));
  return value;
}

TEST(SortedLexiconImageTest, SpecialsOnlyImageLayout) {
  auto phones = FixturePhones();
  SortedPronunciationLexicon lex(phones.get());
  std::vector<std::string> unknown;
  // With an empty word list there is nothing to pronounce, so this generator only fills the
  // argument.
  struct NoWords : PronunciationGenerator {
    int32_t GeneratePronunciations(const std::string&, std::vector<std::vector<int16_t>>*,
                                   void*) override {
      return 0;
    }
  } generator;
  lex.BuildFromWords({}, false, &generator, &unknown, nullptr);
  const std::string image = ImageOf(&lex);
  // The sections add up to the size: 44 bytes of file header, 34 of lexicon header (up to 78), 4
  // units of 8 bytes, one 2-byte phone id, 4 words of 5 bytes, 25 bytes of text and 4 lengths of 2
  // bytes. That is 78 + 32 + 2 + 20 + 25 + 8 = 165.
  ASSERT_EQ(165u, image.size());
  EXPECT_EQ("quantbit", image.substr(0, 8));
  EXPECT_EQ(2, At<int32_t>(image, 8));
  EXPECT_EQ(std::string(32, '\0'), image.substr(12, 32));
  EXPECT_EQ("sortedpls", image.substr(44, 9));
  EXPECT_EQ(4, At<int32_t>(image, 53));
  EXPECT_EQ(4, At<int32_t>(image, 57));
  EXPECT_EQ(4, At<int32_t>(image, 61));
  EXPECT_EQ(4, At<int32_t>(image, 65));
  EXPECT_EQ(64, At<uint8_t>(image, 69));
  // Byte counts, not element counts: 25 of text, and 2 for the single phone id.
  EXPECT_EQ(25u, At<uint32_t>(image, 70));
  EXPECT_EQ(2u, At<uint32_t>(image, 74));
  EXPECT_EQ(1, At<int16_t>(image, 78 + 32));  // the one phone: "sil"
  // The explicit length keeps the embedded NULs, at which a plain literal would stop. Each length
  // below includes its NUL, so "<unk>" counts 6 and the four sum to 25.
  EXPECT_EQ(std::string("<unk>\0</s>\0<s>\0!@!SIL!@!\0", 25), image.substr(78 + 34 + 20, 25));
  const uint16_t lengths[] = {6, 5, 4, 10};
  for (int i = 0; i < 4; ++i) EXPECT_EQ(lengths[i], At<uint16_t>(image, 157 + 2 * i));
}

// The C++ build of lexicon.txt and the independent Python build give the
// same bytes, and each reads the other's image.
TEST(SortedLexiconImageTest, MatchesTheIndependentWriter) {
  auto phones = FixturePhones();
  SortedPronunciationLexicon from_text(phones.get());
  ASSERT_EQ(0, from_text.Load(LexFixture("lexicon.txt")));
  const std::string python = redezur::testing::ReadFile(LexFixture("lexicon.sortedpls"));
  ASSERT_FALSE(python.empty());
  EXPECT_EQ(python, ImageOf(&from_text));

  for (const char* image : {"lexicon.sortedpls", "lexicon_narrow.sortedpls"}) {
    SortedPronunciationLexicon lex(phones.get());
    ASSERT_TRUE(SortedPronunciationLexicon::IsSortedPlsImage(LexFixture(image)));
    ASSERT_EQ(0, lex.Load(LexFixture(image))) << image;
    EXPECT_EQ(10, lex.NumLexUnits());
    EXPECT_EQ((Units{{4}, {2, 3}, {2, 3, 1}}), UnitsOf(lex, "ab"));
    EXPECT_EQ((Units{{4, 2, 3}}), UnitsOf(lex, "cab"));
    // Words 0 to 3 are the specials and one ordinary word sorts before "ab".
    EXPECT_EQ(5, lex.GetWordIndex("ab"));
    EXPECT_EQ(lex.GetLexUnit(3), lex.GetSilenceLexUnit());
    // Narrow ids are widened: written again, the image is the wide one.
    EXPECT_EQ(python, ImageOf(&lex)) << image;
  }
}

TEST(SortedLexiconImageTest, LoadByPathTellsTextFromImage) {
  auto phones = FixturePhones();
  redezur::testing::TempDir dir;
  SortedPronunciationLexicon lex(phones.get());
  ASSERT_EQ(0, lex.Load(LexFixture("lexicon.txt")));
  EXPECT_FALSE(SortedPronunciationLexicon::IsSortedPlsImage(LexFixture("lexicon.txt")));
  ASSERT_EQ(0, lex.WriteImage(dir.File("made/lex.bin")));
  SortedPronunciationLexicon back(phones.get());
  ASSERT_EQ(0, back.Load(dir.File("made/lex.bin")));
  // The length is given because the magic is compared as exactly 8 bytes, without relying on a NUL
  // after it.
  EXPECT_EQ(std::string("quantbit", 8), std::string(back.header().magic, 8));
  EXPECT_EQ(lex.NumWords(), back.NumWords());
  for (int32_t w = 0; w < lex.NumWords(); ++w) {
    EXPECT_STREQ(lex.GetWordText(w), back.GetWordText(w));
    EXPECT_EQ(UnitsOf(lex, lex.GetWordText(w)), UnitsOf(back, back.GetWordText(w)));
  }
  EXPECT_EQ(4, lex.WriteImage(dir.path()));  // a directory cannot be opened as a file
}

// The independent reader reads a C++ image holding an unknown phone (-1).
TEST(SortedLexiconImageTest, IndependentReaderReadsOurImage) {
  auto phones = FixturePhones();
  SortedPronunciationLexicon lex(phones.get());
  // Units 0 to 3 belong to the specials, so the two variants of "ab" get ids 4 and 5, the shorter
  // one first although the other might be listed earlier, and "hi" gets 6. The capture takes the
  // error logged for "zz".
  std::istringstream text("hi a zz\nab b\nab a c\n");
  redezur::testing::LogCapture log;
  lex.LoadTxtFile(text);
  redezur::testing::TempDir dir;
  ASSERT_EQ(0, lex.WriteImage(dir.File("lex.bin")));
  std::string out;
  ASSERT_EQ(0, redezur::testing::RunCommand({"/usr/bin/python3",
                                             std::string(REDEZUR_SOURCE_DIR) +
                                                 "/tests/data/common/engine_core/kws_formats.py",
                                             "dump-lexicon", dir.File("lex.bin")},
                                            &out))
      << out;
  EXPECT_NE(
      std::string::npos,
      out.find(
          R"("text": "ab", "units": [{"id": 4, "phones": [3], "type": 0, "variant": 0}, {"id": 5, "phones": [2, 4], "type": 0, "variant": 1}])"))
      << out;
  EXPECT_NE(std::string::npos, out.find(R"({"text": "hi", "units": [{"id": 6, "phones": [2, -1])"))
      << out;
  EXPECT_NE(std::string::npos, out.find(R"("special_units": 4, "special_words": 4, "width": 2)"))
      << out;
}

TEST(SortedLexiconImageTest, WrongMagicLeavesItEmpty) {
  auto phones = FixturePhones();
  SortedPronunciationLexicon lex(phones.get());
  redezur::testing::LogCapture log;
  // The 44-byte file header is complete and only the last letter of the tag after it differs. This
  // case is logged and must not throw, unlike the damaged images in the next test.
  std::istringstream is("quantbit" + std::string(36, '\0') + "sortedplx");
  lex.Load(is);
  EXPECT_EQ(0, lex.NumWords());
  EXPECT_TRUE(log.Contains("wrong sorted pls image"));
}

TEST(SortedLexiconImageTest, DamagedImagesAreRefusedAndLeaveItEmpty) {
  const std::string good = redezur::testing::ReadFile(LexFixture("lexicon.sortedpls"));
  ASSERT_FALSE(good.empty());
  auto phones = FixturePhones();
  std::vector<std::string> damaged;
  // Every proper prefix from the end of the "sortedpls" tag at byte 53 onwards, so the tag itself
  // is always intact and the cut falls in the counts or the data.
  for (size_t n = 53; n < good.size(); ++n) damaged.push_back(good.substr(0, n));
  auto patched = [&](size_t offset, const std::string& bytes) {
    std::string s = good;
    s.replace(offset, bytes.size(), bytes);
    return s;
  };
  damaged.push_back(patched(8, std::string("\x03\0\0\0", 4)));         // width 3
  damaged.push_back(patched(74, std::string("\x03\0\0\0", 4)));        // odd phone bytes
  // 0x7fffffff units of 8 bytes would need about 17 GB, far more than the image holds.
  damaged.push_back(patched(53, std::string("\xff\xff\xff\x7f", 4)));  // unit count
  damaged.push_back(patched(65, std::string("\x09\0\0\0", 4)));        // special words > words
  // The fixture has 10 units and 8 words, so the word records start at 78 + 80 + 26 = 184 and the
  // text at 184 + 40 = 224.
  const size_t words_at = 78 + 8 * 10 + 2 * 13;  // after units and 13 phone ids
  // A word record begins with the index of its first unit. Word 1 should start at unit 1, directly
  // after the only unit of word 0, so 7 breaks the sequence.
  damaged.push_back(patched(words_at + 5, std::string("\x07\0\0\0", 4)));  // word 1 first unit
  // Sets the high byte of the last 16-bit length, which then claims at least 256 bytes.
  damaged.push_back(patched(good.size() - 1, std::string(1, '\x01')));     // last text length
  const size_t text_at = words_at + 5 * 8;
  damaged.push_back(patched(text_at + 5, std::string(1, 'x')));  // "<unk>" loses its NUL
  for (size_t i = 0; i < damaged.size(); ++i) {
    // A new lexicon for each image, so the zero counts below show that nothing read before the
    // failure was kept.
    SortedPronunciationLexicon lex(phones.get());
    std::istringstream is(damaged[i]);
    bool thrown = false;
    try {
      lex.Load(is);
    } catch (const std::runtime_error& e) {
      thrown = true;
      EXPECT_STREQ(e.what(), "") << i;
    }
    EXPECT_TRUE(thrown) << i;
    EXPECT_EQ(0, lex.NumWords()) << i;
    EXPECT_EQ(0, lex.NumLexUnits()) << i;
  }
}

}  // namespace
}  // namespace deradudo
