/*
 * Checks the Kaldi-style stream functions in binary and text mode, and the messages they throw.
 * Bytes and Raw build binary input by hand, so the layout is pinned down apart from the writers;
 * other tests write and read back through one stream, where reads must follow the order of the
 * writes. ErrorOf turns a thrown error into text that can be compared. KaldiMessage builds that
 * text and also sends it to the library's log, which LogCapture collects.
 */
#include "common/engine_core/base/kaldi_io.h"

#include <gtest/gtest.h>

#include <functional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "common/engine_core/base/kaldi_message.h"
#include "testing/base/log_capture.h"

namespace deradudo {
namespace {

// Each int becomes one char, so values should lie within a byte; zeros are kept, which a string
// literal would make awkward.
std::string Bytes(std::initializer_list<int> bytes) {
  std::string out;
  for (int b : bytes) out.push_back(static_cast<char>(b));
  return out;
}

// Copies the value's memory in host byte order, so T has to be a plain type without pointers.
template <class T>
std::string Raw(T value) {
  return std::string(reinterpret_cast<const char*>(&value), sizeof(value));
}

// The text of the runtime error a read throws, or "" when it does not throw.
std::string ErrorOf(const std::function<void()>& read) {
  // Other exception types pass through and fail the test. An empty result stands for no throw, so
  // callers compare with text that is not empty.
  try {
    read();
  } catch (const std::runtime_error& e) {
    return e.what();
  }
  return "";
}

TEST(KaldiIoTest, BinaryNumbersAcrossWidths) {
  {
    // The leading byte is the width of the number that follows. A stored double (8) may be read
    // into a float and a stored float (4) into a double; 0.5 and 0.25 are exact in both, so
    // equality is a fair check.
    std::istringstream is(Bytes({8}) + Raw(0.5));
    float f = 0;
    ReadBasicType(is, true, &f);
    EXPECT_EQ(0.5f, f);
  }
  {
    std::istringstream is(Bytes({4}) + Raw(0.25f));
    double d = 0;
    ReadBasicType(is, true, &d);
    EXPECT_EQ(0.25, d);
  }
  std::stringstream s;
  WriteBasicType(s, true, 1.5f);
  WriteBasicType(s, true, -3.0);
  WriteBasicType<int32_t>(s, true, -7);
  WriteBasicType(s, true, true);
  // Numbers carry a width byte in front, while a bool is a bare letter with none.
  EXPECT_EQ(Bytes({4}) + Raw(1.5f) + Bytes({8}) + Raw(-3.0) + Bytes({4}) + Raw(int32_t{-7}) + "T",
            s.str());
  float f = 0;
  double d = 0;
  int32_t i = 0;
  bool b = false;
  ReadBasicType(s, true, &f);
  ReadBasicType(s, true, &d);
  ReadBasicType<int32_t>(s, true, &i);
  ReadBasicType(s, true, &b);
  EXPECT_EQ(1.5f, f);
  EXPECT_EQ(-3.0, d);
  EXPECT_EQ(-7, i);
  EXPECT_TRUE(b);
}

TEST(KaldiIoTest, TextValuesRoundTrip) {
  std::stringstream s;
  WriteBasicType(s, false, 0.125f);
  WriteBasicType<int32_t>(s, false, 42);
  WriteBasicType(s, false, false);
  // The token must be followed by white space in the stream, since ReadToken refuses one that runs
  // straight into the end.
  WriteToken(s, false, "<Nnet>");
  WriteIntegerVector(s, false, {3, -1, 7});
  float f = 0;
  int32_t i = 0;
  bool b = true;
  std::string token;
  std::vector<int32_t> v;
  ReadBasicType(s, false, &f);
  ReadBasicType<int32_t>(s, false, &i);
  ReadBasicType(s, false, &b);
  ReadToken(s, false, &token);
  ReadIntegerVector(s, false, &v);
  EXPECT_EQ(0.125f, f);
  EXPECT_EQ(42, i);
  EXPECT_FALSE(b);
  EXPECT_EQ("<Nnet>", token);
  EXPECT_EQ((std::vector<int32_t>{3, -1, 7}), v);
}

TEST(KaldiIoTest, ReadFailuresThrowWithTheirMessage) {
  // data is fed to read in the given mode, and message is a part of the error text expected back.
  struct Case {
    const char* what;
    std::string data;
    bool binary;
    std::function<void(std::istream&, bool)> read;
    std::string message;
  };
  auto read_float = [](std::istream& is, bool binary) {
    float f;
    ReadBasicType(is, binary, &f);
  };
  auto read_int = [](std::istream& is, bool binary) {
    int32_t i;
    ReadBasicType<int32_t>(is, binary, &i);
  };
  auto read_bool = [](std::istream& is, bool binary) {
    bool b;
    ReadBasicType(is, binary, &b);
  };
  auto read_token = [](std::istream& is, bool binary) {
    std::string t;
    ReadToken(is, binary, &t);
  };
  auto read_vector = [](std::istream& is, bool binary) {
    std::vector<int32_t> v;
    ReadIntegerVector(is, binary, &v);
  };
  auto expect_nnet = [](std::istream& is, bool binary) { ExpectToken(is, binary, "<Nnet>"); };
  // Reported positions follow the stream. A wrong tag is reported at 0, where it stands, while -1
  // is what tellg gives once the stream has failed. In "vector negative" the tag and the count are
  // already consumed, 1 + 4 = 5. "saw 49" is the character code of '1', found where the bracket
  // should be. "int tag" is refused although a float accepts both widths: integers must match
  // exactly.
  const Case cases[] = {
      {"float tag", Bytes({2, 0, 0}), true, read_float,
       "ReadBasicType: expected float, saw 2, at file position 0"},
      {"float short", Bytes({4, 0, 0}), true, read_float,
       "ReadBasicType: failed to read, at file position -1"},
      {"float text", "x", false, read_float, "ReadBasicType: failed to read"},
      {"int end", "", true, read_int, "ReadBasicType: encountered end of stream."},
      {"int tag", Bytes({8, 0, 0, 0, 0}), true, read_int,
       "ReadBasicType: did not get expected integer type, 8 vs. 4.  You can change this code to "
       "successfully read it later, if needed."},
      {"int short", Bytes({4, 1}), true, read_int,
       "Read failure in ReadBasicType, file position is "},
      {"int text", "abc", false, read_int, "Read failure in ReadBasicType, file position is "},
      {"bool t", "t", false, read_bool,
       "Read failure in ReadBasicType<bool>, file position is 0, next char is 't'"},
      {"bool control", "\x01", true, read_bool, "next char is [character 1]"},
      {"token at end", "</Nnet>", false, read_token,
       "ReadToken, expected space after token, saw instead "},
      {"token missing", "   ", false, read_token,
       "ReadToken, failed to read token at file position -1"},
      {"expect other", "<Other> ", false, expect_nnet,
       "Expected token \"<Nnet>\", got instead \"<Other>\"."},
      {"expect nothing", "", false, expect_nnet,
       "Failed to read token [started at file position 0], expected <Nnet>"},
      {"vector no bracket", "1 2", false, read_vector,
       "ReadIntegerVector: expected to see [, saw 49, at file position 0"},
      {"vector unclosed", "[ 1 2", false, read_vector, "ReadIntegerVector: read failure"},
      {"vector bad value", "[ 1 x ]", false, read_vector, "ReadIntegerVector: read failure"},
      {"vector tag", Bytes({8}), true, read_vector,
       "ReadIntegerVector: expected to see type of size 4, saw instead 8, at file position 0"},
      {"vector negative", Bytes({4}) + Raw(int32_t{-1}), true, read_vector,
       "ReadIntegerVector: read failure at file position 5"},
      // A count no stream backs: refused when the values run out.
      {"vector huge", Bytes({4}) + Raw(int32_t{0x7fffffff}) + Raw(int32_t{1}), true, read_vector,
       "ReadIntegerVector: read failure"},
  };
  for (const Case& c : cases) {
    std::istringstream is(c.data);
    redezur::testing::LogCapture log;
    ::testing::internal::CaptureStderr();
    const std::string error = ErrorOf([&] { c.read(is, c.binary); });
    // The error travels by exception and log alone; nothing may be printed to the host's stderr.
    EXPECT_EQ("", ::testing::internal::GetCapturedStderr()) << c.what;
    EXPECT_NE(std::string::npos, error.find(c.message)) << c.what << ": " << error;
    // Position 0 means that the text opens with the header, not merely that it contains one.
    EXPECT_EQ(0u, error.find("ERROR (")) << c.what << ": " << error;
    // One failure makes one log entry. Fatal on a mismatch, because the first entry is read next.
    ASSERT_EQ(1u, log.Pieces().size()) << c.what;
    EXPECT_EQ(error, log.Pieces()[0].text) << c.what;
  }
}

TEST(KaldiIoTest, TokensAndPeek) {
  std::istringstream is("</Nnet>\n<A>\t\t <B>\t");
  std::string token;
  ReadToken(is, false, &token);
  EXPECT_EQ("</Nnet>", token);
  EXPECT_EQ('<', is.peek());  // the line feed was taken
  // ExpectToken takes exactly one character after the word.
  ExpectToken(is, false, "<A>");
  // Two tabs and a blank follow <A>. ExpectToken took the first tab, so the second is next.
  EXPECT_EQ('\t', is.peek());
  // In text mode Peek skips the white space ahead of the next word but leaves the word's first
  // character in place.
  EXPECT_EQ('<', Peek(is, false));
  EXPECT_EQ('<', is.peek());  // not taken
  ExpectToken(is, false, std::string("<B>"));
  // Reading <B> took the last tab, so nothing is left to look at.
  EXPECT_EQ(std::char_traits<char>::eof(), Peek(is, false));

  std::istringstream binary(" <C> ");
  EXPECT_EQ(' ', Peek(binary, true));  // binary mode skips nothing
}

TEST(KaldiIoTest, IntegerVectors) {
  struct Case {
    std::string text;
    std::vector<int32_t> expect;
  };
  // Blanks around the brackets are optional, and line feeds and tabs separate values as well as
  // blanks do.
  const Case cases[] = {{"[ 1 2 3 ]", {1, 2, 3}}, {"[]", {}}, {"  [\n4\t-5]", {4, -5}}};
  for (const Case& c : cases) {
    std::istringstream is(c.text);
    // Starts with a value in it, so a read that appended instead of replacing would show, even for
    // the empty list.
    std::vector<int32_t> v = {99};
    ReadIntegerVector(is, false, &v);
    EXPECT_EQ(c.expect, v) << c.text;
  }
  std::vector<int32_t> big(70000);
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<int32_t>(i * 3 - 1000);
  std::stringstream s;
  WriteIntegerVector(s, true, big);
  WriteIntegerVector(s, true, {});
  // The binary form begins with the element width in one byte and the count in four, which makes
  // the five bytes compared here.
  EXPECT_EQ(Bytes({4}) + Raw(int32_t{70000}), s.str().substr(0, 5));
  std::vector<int32_t> back;
  std::vector<int32_t> empty = {1};
  ReadIntegerVector(s, true, &back);
  // Reads the second vector from where the first one stopped, so a reader that took too many or
  // too few bytes for big would fail here.
  ReadIntegerVector(s, true, &empty);
  EXPECT_EQ(big, back);
  EXPECT_TRUE(empty.empty());

  // A failed read leaves the vector as it was.
  std::istringstream broken("[ 1 2");
  std::vector<int32_t> kept = {7};
  EXPECT_THROW(ReadIntegerVector(broken, false, &kept), std::runtime_error);
  EXPECT_EQ(std::vector<int32_t>{7}, kept);
}

TEST(KaldiIoTest, WriteTokenOnAFailedStreamThrows) {
  std::ostringstream os;
  // Marks the stream as broken beforehand, so the write has to notice the state by itself.
  os.setstate(std::ios::badbit);
  try {
    WriteToken(os, true, "<Nnet>");
    FAIL() << "no exception";
  } catch (const std::runtime_error& e) {
    // An exact match: this message has no "ERROR (" header, unlike the read errors above.
    EXPECT_STREQ("Write failure in WriteToken.", e.what());
  }
}

TEST(KaldiMessageTest, HeaderNamesFunctionDirectoryFileAndLine) {
  // Both reach the library's log; the host's stderr stays untouched.
  redezur::testing::LogCapture log;
  ::testing::internal::CaptureStderr();
  const std::string error_text = ErrorOf([] {
    // The path is cut to its last directory and file name, so /x/y/kaldi/io-funcs.cc shows up as
    // kaldi/io-funcs.cc.
    KaldiMessage m = KaldiMessage::BeginError("ReadThing", "/x/y/kaldi/io-funcs.cc", 12);
    m << "bad " << 3;
    // Throws the collected text as a runtime error, which ErrorOf hands back.
    m.EndError();
  });
  EXPECT_EQ("ERROR (ReadThing():kaldi/io-funcs.cc:12) bad 3", error_text);
  EXPECT_EQ("", ::testing::internal::GetCapturedStderr());
  ASSERT_EQ(1u, log.Pieces().size());
  EXPECT_EQ(error_text, log.Pieces()[0].text);
  // Drops the error's entry, so the count of one below belongs to the warning.
  log.Clear();
  ::testing::internal::CaptureStderr();
  // A file name without a directory is shown as it is.
  KaldiMessage w = KaldiMessage::BeginWarning("Fn", "file.cc", 3);
  w << "careful";
  // Logs and returns normally; unlike EndError it needs no ErrorOf around it.
  w.EndWarning();
  EXPECT_EQ("", ::testing::internal::GetCapturedStderr());
  ASSERT_EQ(1u, log.Pieces().size());
  EXPECT_EQ("WARNING (Fn():file.cc:3) careful", log.Pieces()[0].text);

  std::istringstream is("x");
  std::string token;
  const std::string error = ErrorOf([&] { ReadToken(is, false, &token); });
  // Real reads name their source as kaldi/io-funcs, without the extension. The comparison stops at
  // the colon before the line number, so moving code does not break it.
  EXPECT_EQ(0u, error.find("ERROR (ReadToken():kaldi/io-funcs:")) << error;
  std::istringstream empty("");
  int32_t i = 0;
  const std::string int_error = ErrorOf([&] { ReadBasicType<int32_t>(empty, true, &i); });
  EXPECT_EQ(0u, int_error.find("ERROR (ReadBasicType():kaldi/io-funcs:")) << int_error;
}

}  // namespace
}  // namespace deradudo
