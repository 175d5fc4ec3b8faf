/*
 * Exercises the lexicon in memory: loading text or building from a word list, the order and ids
 * that result, lookups in both directions, and writing text back. Each load puts four special
 * words with one unit each at positions 0 to 3, so ordinary words and units count from 4 and the
 * expected totals include those four. Variants of a word are sorted with shorter ones first and
 * merged when equal. Problems in the input mostly show in the log, while the load itself still
 * returns 0.
 */
#include "common/engine_core/lex/sorted_pronunciation_lexicon.h"

#include <gtest/gtest.h>

#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "common/engine_core/lex/lex_test_util.h"
#include "testing/base/log_capture.h"
#include "testing/base/temp_dir.h"

namespace deradudo {
namespace {

using Units = std::vector<std::vector<int16_t>>;
using testing::FixturePhones;
using testing::UnitsOf;

class LexiconTest : public ::testing::Test {
 protected:
  void LoadText(const std::string& text) {
    std::istringstream is(text);
    EXPECT_EQ(0, lex_.LoadTxtFile(is));
  }
  // Must stay declared before lex_: members are initialised in this order and destroyed in
  // reverse, and lex_ is given the raw pointer.
  std::unique_ptr<PhoneSet> phones_ = FixturePhones();
  SortedPronunciationLexicon lex_{phones_.get()};
};

TEST_F(LexiconTest, VariantsSortedAndDuplicatesDropped) {
  // The equal "ab a b" lines are not adjacent, yet merge. Words are 4 specials plus ab, ba and zz,
  // making 7; units are 4 + 2 + 1 + 1 = 8.
  LoadText("ab a b\nba b a\nab c\nab a b\nzz a\nzz a\n");
  EXPECT_EQ((Units{{4}, {2, 3}}), UnitsOf(lex_, "ab"));
  EXPECT_EQ((Units{{2}}), UnitsOf(lex_, "zz"));
  EXPECT_EQ(7, lex_.NumWords());
  EXPECT_EQ(8, lex_.NumLexUnits());
  // Ids and variants are positions.
  for (int32_t u = 0; u < lex_.NumLexUnits(); ++u) EXPECT_EQ(u, lex_.GetLexUnit(u)->id);
  EXPECT_EQ(0, lex_.GetLexUnit(4)->variant);
  EXPECT_EQ(1, lex_.GetLexUnit(5)->variant);
}

// A word alone on its line is a unit without phones; two of them are
// compared like any units (their phone arrays have no storage at all) and
// kept once, before the word's longer variants.
TEST_F(LexiconTest, WordsWithoutPhonesCompareAndMerge) {
  // Trailing blanks make no phone, so "quiet  \t" equals the bare "quiet", while "quiet sil" stays
  // a separate variant with phone 1.
  LoadText("quiet\nquiet\nab a b\nquiet  \t\nquiet sil\nab\n");
  EXPECT_EQ((Units{{}, {1}}), UnitsOf(lex_, "quiet"));
  EXPECT_EQ((Units{{}, {2, 3}}), UnitsOf(lex_, "ab"));
  EXPECT_EQ(6, lex_.NumWords());
  std::ostringstream image;
  lex_.WriteImage(image);
  SortedPronunciationLexicon back(phones_.get());
  std::istringstream is(image.str());
  back.Load(is);
  EXPECT_EQ((Units{{}, {1}}), UnitsOf(back, "quiet"));
}

TEST_F(LexiconTest, SpecialWordsComeFirst) {
  // The listed <s>, </s> and <unk> lines add nothing, which leaves 4 specials plus "!@!SIL!@!",
  // "<tag>" and "hello", 7 words. Since "!@!SIL!@!" then exists twice, lookup by text must give
  // the special at 3, not the listed one at 4.
  LoadText("<s> a\n</s> a\n<unk> b\n<tag> sil\n!@!SIL!@! a\nhello a b\n");
  const char* specials[] = {"<unk>", "</s>", "<s>", "!@!SIL!@!"};
  for (int32_t i = 0; i < 4; ++i) {
    EXPECT_STREQ(specials[i], lex_.GetWordText(i));
    EXPECT_EQ(i, lex_.GetWordIndex(specials[i]));
  }
  EXPECT_EQ(lex_.GetLexUnit(3), lex_.GetSilenceLexUnit());
  EXPECT_EQ(kLexSilenceWord, lex_.GetSilenceLexUnit()->type);
  EXPECT_EQ(1, lex_.GetSilenceLexUnit()->phones[0]);  // "sil"
  EXPECT_EQ(lex_.GetLexUnit(2), lex_.GetSentenceBeginLexUnit());
  EXPECT_EQ(lex_.GetLexUnit(1), lex_.GetSentenceEndLexUnit());
  // The listed "!@!SIL!@!" is a word of its own after the specials.
  EXPECT_STREQ("!@!SIL!@!", lex_.GetWordText(4));
  EXPECT_EQ(kLexOrdinaryWord, lex_.GetLexUnit(4)->type);
  EXPECT_EQ(kLexTagWord, lex_.GetLexUnit(lex_.GetWordIndex("<tag>"))->type);
  EXPECT_EQ(7, lex_.NumWords());
}

TEST_F(LexiconTest, CommentsAndHashWords) {
  LoadText("## comment a\n#word a\n ## b\n");
  EXPECT_EQ((Units{{2}}), UnitsOf(lex_, "#word"));
  // Only the line with a blank first made "##": the other is a comment.
  EXPECT_EQ((Units{{3}}), UnitsOf(lex_, "##"));
}

TEST_F(LexiconTest, UnknownPhonesAreMinusOneWithAnErrorEach) {
  redezur::testing::LogCapture log;
  LoadText("w a zz zz\n");
  EXPECT_EQ((Units{{2, -1, -1}}), UnitsOf(lex_, "w"));
  const std::string text = log.Text();
  const std::string needle =
      "unknown phonetic symbol: \"zz\", it is not defined in the phonetic symbol set: line w a zz "
      "zz";
  // The message quotes the whole line, so both "zz" give identical text; searching again from
  // first + 1 proves there are two.
  const size_t first = text.find(needle);
  ASSERT_NE(std::string::npos, first) << text;
  EXPECT_NE(std::string::npos, text.find(needle, first + 1));
}

TEST_F(LexiconTest, PronunciationVariantsAreCapped) {
  std::string text;
  // Nine bits of i choose nine phones, and 300 is below 512, so no two lines are equal and none is
  // lost to merging before the cap applies.
  for (int i = 0; i < 300; ++i) {
    text += "w";
    for (int bit = 0; bit < 9; ++bit) text += (i >> bit) & 1 ? " a" : " b";
    text += "\n";
  }
  text += "x a\n";
  redezur::testing::LogCapture log;
  LoadText(text);
  // The logged numbers are each one below the counts: 300 variants are reported as 299, and the
  // 251 kept as 250.
  EXPECT_EQ(251u, UnitsOf(lex_, "w").size());
  EXPECT_TRUE(log.Contains("299 of pron var, truncate to 250")) << log.Text();
}

TEST_F(LexiconTest, UnitToWordLookups) {
  // Unit 4 is "ab c" and unit 5 "ab a b", both of word 4; unit 6 is "ba", word 5. Unit 7 is the
  // first past the end.
  LoadText("ab a b\nab c\nba b a\n");
  EXPECT_EQ(0, lex_.GetWordIndexOfLexUnit(0));
  EXPECT_EQ(4, lex_.GetWordIndexOfLexUnit(4));
  EXPECT_EQ(4, lex_.GetWordIndexOfLexUnit(5));
  EXPECT_EQ(5, lex_.GetWordIndexOfLexUnit(6));
  EXPECT_EQ(-1, lex_.GetWordIndexOfLexUnit(7));
  EXPECT_EQ(-1, lex_.GetWordIndexOfLexUnit(-1));
  EXPECT_STREQ("ba", lex_.GetWordTextOfLexUnit(6));
  EXPECT_EQ(nullptr, lex_.GetWordTextOfLexUnit(7));
}

// Before any load even the specials are absent. Word lookups give a null iterator, but
// GetAllLexUnits gives a real one that is simply not valid, so callers can loop over it without a
// null check.
TEST_F(LexiconTest, EmptyLexiconAnswersNothing) {
  EXPECT_EQ(0, lex_.NumWords());
  EXPECT_EQ(0, lex_.NumLexUnits());
  EXPECT_EQ(-1, lex_.GetWordIndex("a"));
  EXPECT_EQ(-1, lex_.GetWordIndexOfLexUnit(0));
  EXPECT_EQ(nullptr, lex_.GetWordText(0));
  EXPECT_EQ(nullptr, lex_.GetLexUnit(0));
  EXPECT_EQ(nullptr, lex_.GetWordLexUnits("a"));
  EXPECT_EQ(nullptr, lex_.GetWordLexUnitsByIndex(0));
  EXPECT_EQ(nullptr, lex_.GetSilenceLexUnit());
  std::unique_ptr<LexUnitIterator> all(lex_.GetAllLexUnits());
  EXPECT_FALSE(all->Valid());
}

TEST_F(LexiconTest, EmptyInputsKeepTheLexicon) {
  LoadText("ab a b\n");
  redezur::testing::LogCapture log;
  // Only a special and an empty line, so no ordinary unit is read and the earlier 4 + 1 words
  // stay.
  LoadText("<s> a\n\n");
  EXPECT_TRUE(log.Contains("Read lex unit empty!"));
  EXPECT_EQ(5, lex_.NumWords());
  // Without any phones the load still returns 0 but creates no words, not even the specials.
  PhoneSet none;
  SortedPronunciationLexicon bare(&none);
  std::istringstream is("ab a\n");
  EXPECT_EQ(0, bare.LoadTxtFile(is));
  EXPECT_EQ(0, bare.NumWords());
}

TEST_F(LexiconTest, UnopenableTextIsReported) {
  redezur::testing::TempDir dir;
  redezur::testing::LogCapture log;
  EXPECT_EQ(4, lex_.LoadTxtFile(dir.File("missing.lex")));
  EXPECT_TRUE(log.Contains("cannot open the lexicon")) << log.Text();
}

TEST_F(LexiconTest, TextFileRoundTrip) {
  LoadText("ab a b\nab c\n<tag> sil\nw a zz\n");
  redezur::testing::TempDir dir;
  ASSERT_EQ(0, lex_.WriteTxtFile(dir.File("sub/out.lex")));
  // The specials are left out, each phone is followed by a blank, and the unknown phone (-1) is
  // written as "<>".
  EXPECT_EQ("<tag> sil \nab c \nab a b \nw a <> \n",
            redezur::testing::ReadFile(dir.File("sub/out.lex")));
}

TEST_F(LexiconTest, ClassifyWord) {
  struct Case {
    const char* text;
    uint8_t type;
  };
  // <s>, </s> and <unk> also have the shape of a tag but keep types of their own. A tag needs both
  // brackets, so "<x" is ordinary.
  for (const Case& c : {Case{"<s>", kLexSentenceBoundary}, Case{"</s>", kLexSentenceBoundary},
                        Case{"<unk>", kLexUnknownWord}, Case{"<x>", kLexTagWord},
                        Case{"<x", kLexOrdinaryWord}, Case{"word", kLexOrdinaryWord}}) {
    EXPECT_EQ(c.type, SortedPronunciationLexicon::ClassifyWord(c.text)) << c.text;
  }
  EXPECT_THROW(SortedPronunciationLexicon::ClassifyWord(""), std::runtime_error);
}

// Returns 1 for a word it knows and 0 otherwise. It clears the output first so that pronunciations
// left from an earlier word cannot pass for those of an unknown one.
class TableGenerator : public PronunciationGenerator {
 public:
  int32_t GeneratePronunciations(const std::string& word, std::vector<std::vector<int16_t>>* prons,
                                 void*) override {
    prons->clear();
    if (word == "ab") *prons = {{2, 3}, {4}};
    if (word == "<tag>") *prons = {{1}};
    return prons->empty() ? 0 : 1;
  }
};

TEST_F(LexiconTest, BuildFromWordsThroughAGenerator) {
  TableGenerator generator;
  // The old entry shows that the build replaces the list instead of appending to it.
  std::vector<std::string> unknown = {"stale"};
  lex_.BuildFromWords({"ab", "nope", "<tag>"}, false, &generator, &unknown, nullptr);
  EXPECT_EQ((std::vector<std::string>{"nope"}), unknown);
  EXPECT_EQ((Units{{4}, {2, 3}}), UnitsOf(lex_, "ab"));
  // This build makes "<tag>" an ordinary word, whereas loading it from text gives kLexTagWord.
  EXPECT_EQ(kLexOrdinaryWord, lex_.GetLexUnit(lex_.GetWordIndex("<tag>"))->type);
  // An empty list still rebuilds: the earlier words go and only the 4 specials remain, unlike an
  // empty text load, which keeps the old content.
  lex_.BuildFromWords({}, false, &generator, &unknown, nullptr);
  EXPECT_EQ(4, lex_.NumWords());
  EXPECT_THROW(lex_.BuildFromWords({"ab"}, false, nullptr, &unknown, nullptr), std::runtime_error);
}

}  // namespace
}  // namespace deradudo
