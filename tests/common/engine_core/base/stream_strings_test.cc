/*
 * Checks the string helpers for streams in two forms: binary, where four length bytes stand before
 * the body, and text, where a read takes one word between blanks. Expected bytes are put together
 * by hand through Length, so the layout itself is tested and not just that writer and reader
 * agree. The failure cases start a LogCapture ahead of the failing call, then look at the status,
 * at what became of the output and at the logged text.
 */
#include "common/engine_core/base/stream_strings.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>

#include "testing/base/log_capture.h"

namespace deradudo {
namespace {

using redezur::testing::LogCapture;

// The bytes are in the host's own order, and a negative n passes through as it is, which the
// damaged cases rely on.
std::string Length(int32_t n) { return std::string(reinterpret_cast<const char*>(&n), 4); }

TEST(StreamStringsTest, BinaryRoundTrip) {
  // 70000 does not fit in 16 bits, so a shortened length would show, and the last text holds
  // blanks that a word-wise read would stop at.
  const std::string texts[] = {"", "a", "kwsr.cfg", std::string(70000, 'x'), "\xe4\xbd\xa0 \t\n"};
  std::stringstream s;
  for (const std::string& t : texts) WriteString(s, t, true);
  // The empty text gives four length bytes and no body, then "a" gives four and one: 4 + 4 + 1 =
  // 9.
  EXPECT_EQ(Length(0) + Length(1) + "a", s.str().substr(0, 9));
  for (const std::string& t : texts) {
    std::string back = "old";
    ASSERT_EQ(kStatusOk, ReadString(s, &back, true));
    EXPECT_EQ(t, back);
  }
  // The C form hands out a terminated copy the caller owns.
  std::istringstream is(Length(3) + std::string("a\0b", 3), std::ios::binary);
  char* raw = nullptr;
  ASSERT_EQ(kStatusOk, ReadCString(is, &raw));
  ASSERT_NE(nullptr, raw);
  // memcmp over four bytes covers the zero inside the body and the terminator behind it; a string
  // compare would stop after "a".
  EXPECT_EQ(0, memcmp("a\0b\0", raw, 4));
  delete[] raw;
}

TEST(StreamStringsTest, DamagedStringsAreRefused) {
  struct Case {
    const char* what;
    std::string data;
  };
  // The cases fail at different points: the length is cut, is below zero, or promises more than is
  // there, such as 5 bytes against 3.
  const Case cases[] = {
      {"two bytes only", std::string("\x01\x00", 2)},
      {"negative length", Length(-2) + "abcd"},
      {"short body", Length(5) + "abc"},
      {"huge length", Length(0x7fffffff) + "abc"},
  };
  for (const Case& c : cases) {
    LogCapture capture;
    std::istringstream is(c.data);
    std::string text = "kept";
    EXPECT_EQ(kStatusReadFailed, ReadString(is, &text, true)) << c.what;
    EXPECT_EQ("kept", text) << c.what;
    EXPECT_TRUE(capture.Contains("error reading from stream at position: ")) << c.what;
    std::istringstream again(c.data);
    // Starting from a non-null address proves that the failing call itself sets the pointer to
    // null. The address is never followed or deleted here.
    char* raw = reinterpret_cast<char*>(&text);
    EXPECT_EQ(kStatusReadFailed, ReadCString(again, &raw)) << c.what;
    EXPECT_EQ(nullptr, raw) << c.what;
  }
}

TEST(StreamStringsTest, TextModeWordsAndWriteFailures) {
  std::istringstream is("  alpha beta");
  std::string word;
  ASSERT_EQ(kStatusOk, ReadString(is, &word, false));
  EXPECT_EQ("alpha", word);
  ASSERT_EQ(kStatusOk, ReadString(is, &word, false));
  EXPECT_EQ("beta", word);
  LogCapture capture;
  EXPECT_EQ(kStatusReadFailed, ReadString(is, &word, false));
  EXPECT_EQ("beta", word);

  std::ostringstream os;
  // Text mode puts down neither a length nor quotes, so reading this back word by word would give
  // "a" first.
  WriteString(os, "a b", false);
  EXPECT_EQ("a b", os.str());
  os.setstate(std::ios::badbit);
  // Drops what the failed read above may have logged, so the checks below see the write alone.
  capture.Clear();
  WriteString(os, "x", true);
  EXPECT_TRUE(capture.Contains("WriteCString")) << capture.Text();
  EXPECT_TRUE(capture.Contains("error writing to stream")) << capture.Text();
}

TEST(StreamStringsTest, ReadAllTextTakesTheWholeStream) {
  std::istringstream is("line one\nline two\n");
  std::string word;
  is >> word;  // the whole text is read whatever was taken before
  std::string all = "old";
  ReadAllText(is, &all);
  EXPECT_EQ("line one\nline two\n", all);

  LogCapture capture;
  std::istringstream broken("x");
  // "x" is still unread, so the refusal comes from the stream's state and not from a lack of data.
  broken.setstate(std::ios::failbit);
  all = "kept";
  ReadAllText(broken, &all);
  EXPECT_EQ("kept", all);
  EXPECT_TRUE(capture.Contains("Input stream is broken"));
}

}  // namespace
}  // namespace deradudo
