/*
 * Runs the text helpers over tables of inputs: splitting at a set of delimiter characters, turning
 * text into floats, trimming, testing for letters and cutting UTF-8 into characters. Outputs are
 * filled with a marker value before many of the calls. That shows which helpers replace old
 * content and which leave it alone when they fail.
 */
#include "common/engine_core/base/text_split.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "common/engine_core/base/utf8_characters.h"

namespace deradudo {
namespace {

using Pieces = std::vector<std::string>;

TEST(TextSplitTest, SplitStringToVector) {
  struct Case {
    std::string text;
    const char* delimiters;
    bool omit_empty;
    Pieces expect;
  };
  // Without omission, n delimiters give n + 1 pieces: "a b " has two blanks and yields "a", "b"
  // and "". By the same count empty text yields one empty piece, while omission leaves none.
  const Case cases[] = {
      {"a  b", " ", true, {"a", "b"}},
      {"a  b", " ", false, {"a", "", "b"}},
      {"a b ", " ", false, {"a", "b", ""}},
      {"", " ", false, {""}},
      {"", " ", true, {}},
      {"a,b;c", ",;", true, {"a", "b", "c"}},
      {",,", ",", true, {}},
  };
  for (const Case& c : cases) {
    // The old entry has to go even where no pieces are expected, so the call must clear the vector
    // and not append to it.
    Pieces out = {"stale"};
    SplitStringToVector(c.text, c.delimiters, c.omit_empty, &out);
    EXPECT_EQ(c.expect, out) << "'" << c.text << "' omit " << c.omit_empty;
  }
}

TEST(TextSplitTest, FloatsFromText) {
  struct Case {
    std::string text;
    bool ok;
    float value;
  };
  // The whole text has to be one number, with blanks allowed around it but nothing else after it.
  // 1e999 is too large for a float and is refused, not turned into infinity.
  const Case cases[] = {
      {" 3.0 ", true, 3.0f}, {"-1e-2", true, -0.01f}, {"1e999", false, 0},   {"1.5a", false, 0},
      {"", false, 0},        {"abc", false, 0},       {"\t7\n", true, 7.0f}, {"1 2", false, 0},
  };
  for (const Case& c : cases) {
    // 99 is not among the expected values, so a failed conversion that still wrote its output
    // would be noticed.
    float out = 99.0f;
    EXPECT_EQ(c.ok, ConvertStringToFloat(c.text, &out)) << "'" << c.text << "'";
    EXPECT_FLOAT_EQ(c.ok ? c.value : 99.0f, out) << "'" << c.text << "'";
  }

  std::vector<float> floats;
  EXPECT_TRUE(SplitStringToFloats("1.5,2", ",", false, &floats));
  EXPECT_EQ((std::vector<float>{1.5f, 2.0f}), floats);
  // The bad second piece makes the call return false, yet the vector has all three places and the
  // first holds its number. Callers must go by the return value, not by the size.
  EXPECT_FALSE(SplitStringToFloats("1,1.5a,3", ",", false, &floats));
  EXPECT_EQ(3u, floats.size());
  EXPECT_EQ(1.0f, floats[0]);
  EXPECT_FALSE(SplitStringToFloats("1,,2", ",", false, &floats));  // an empty piece
  EXPECT_TRUE(SplitStringToFloats("1,,2", ",", true, &floats));
  // Empty text is a success with no numbers, although the plain split above gives one empty piece
  // for it.
  EXPECT_TRUE(SplitStringToFloats("", ",", false, &floats));
  EXPECT_TRUE(floats.empty());
  // A missing output raises an exception, unlike bad text, which just returns false.
  EXPECT_THROW(SplitStringToFloats("1", ",", false, nullptr), std::runtime_error);
}

TEST(TextSplitTest, TrimAndFirstSpace) {
  struct Case {
    std::string text;
    std::string first;
    std::string rest;
  };
  // The first run of white space after the first word divides the text, and both parts lose their
  // outer blanks. The blank inside "two words" stays because it belongs to the rest.
  const Case cases[] = {
      {"  word  two words  ", "word", "two words"},
      {"single", "single", ""},
      {"single \t", "single", ""},
      {" \t\n ", "", ""},
      {"a\tb", "a", "b"},
  };
  for (const Case& c : cases) {
    std::string first = "x";
    std::string rest = "y";
    SplitOnFirstSpace(c.text, &first, &rest);
    EXPECT_EQ(c.first, first) << "'" << c.text << "'";
    EXPECT_EQ(c.rest, rest) << "'" << c.text << "'";
  }
  std::string text = "\r\n\f\v x y \t";
  TrimWhiteSpace(&text);
  EXPECT_EQ("x y", text);
  text = " \t ";
  TrimWhiteSpace(&text);
  EXPECT_EQ("", text);
}

TEST(TextSplitTest, AsciiLetters) {
  EXPECT_TRUE(IsAllAsciiLetters("abC", 3));
  EXPECT_FALSE(IsAllAsciiLetters("abc", 4));  // the terminator is not a letter
  EXPECT_FALSE(IsAllAsciiLetters("ab1", 3));
  // The given length sets the end, so the digit in third place is not looked at.
  EXPECT_TRUE(IsAllAsciiLetters("ab1", 2));
  // No letters at all counts as false, and so does a null pointer whatever the length.
  EXPECT_FALSE(IsAllAsciiLetters("abc", 0));
  EXPECT_FALSE(IsAllAsciiLetters(nullptr, 3));
}

TEST(Utf8CharactersTest, KeepsIdeographsDigitsAndLetters) {
  struct Case {
    const char* what;
    std::string text;
    Pieces expect;
  };
  // Each kept character becomes a piece of its own, even when letters or digits stand side by
  // side. Damaged bytes vanish without a piece, and the scan must find the next good letter after
  // them; an over-long form must not come out as the letter it would stand for.
  const Case cases[] = {
      // U+4F60 U+597D, "a1", punctuation and blanks dropped, U+3400 and U+9FFF kept
      {"mixed",
       "\xe4\xbd\xa0\xe5\xa5\xbd, a1!\xe3\x90\x80\xe9\xbf\xbf",
       {"\xe4\xbd\xa0", "\xe5\xa5\xbd", "a", "1", "\xe3\x90\x80", "\xe9\xbf\xbf"}},
      // U+33FF and U+A000 lie outside the range; U+00E9 is a two-byte letter not kept
      {"edges", "\xe3\x8f\xbf\xea\x80\x80\xc3\xa9Z", {"Z"}},
      // over-long forms, a stray continuation byte, a four-byte lead and a cut sequence
      {"broken", "\xc1\xa1x\x80y\xf0\x9f\x98\x80z\xe4\xbd", {"x", "y", "z"}},
      {"over-long three-byte", "\xe0\x81\xa1q", {"q"}},
  };
  for (const Case& c : cases) {
    Pieces out = {"stale"};
    SplitUtf8Characters(c.text, &out);
    EXPECT_EQ(c.expect, out) << c.what;
  }
}

}  // namespace
}  // namespace deradudo
