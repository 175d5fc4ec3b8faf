/*
 * Checks the token readers, which answer trouble by returning false and logging a message. One
 * table serves both xnnExpectToken and ExpectOneOrTwoTokens, and a second test follows the stream
 * position over several single reads. The LogCapture has to exist before the read, since the
 * messages are compared as well as the results.
 */
#include "common/engine_core/base/xnn_token_io.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>

#include "testing/base/log_capture.h"

namespace deradudo {
namespace {

using redezur::testing::LogCapture;

TEST(XnnTokenIoTest, FailuresAreLoggedAndReadingGoesOn) {
  struct Case {
    const char* what;
    std::string data;
    std::string first;   // ExpectOneOrTwoTokens' first token, or "" for xnnExpectToken
    std::string second;  // the expected (second) token
    bool ok;
    std::string log;  // expected error text, "" for none
  };
  // A token must be followed by white space, which is why the good inputs end in a blank or go on;
  // the last case leaves it out to provoke the complaint. In "nothing" the position is 0 although
  // two blanks were there, so it is the place where the read began.
  const Case cases[] = {
      {"expected", "<Dim> 3", "", "<Dim>", true, ""},
      {"other", "<Rows> 3", "", "<Dim>", false,
       "Expected token \"<Dim>\", got instead \"<Rows>\"."},
      {"nothing", "  ", "", "<Dim>", false,
       "Failed to read token [started at file position 0], expected <Dim>"},
      {"both", "<Learn> <Dim> ", "<Learn>", "<Dim>", true, ""},
      {"second alone", "<Dim> ", "<Learn>", "<Dim>", true, ""},
      {"first then wrong", "<Learn> <Rows> ", "<Learn>", "<Dim>", false,
       "Expected token \"<Dim>\", got instead \"<Rows>\"."},
      {"neither", "<Rows> ", "<Learn>", "<Dim>", false,
       "Expecting token <Learn> or <Dim> but got <Rows>"},
      {"token at end", "<Rows>", "<Learn>", "<Dim>", false,
       "ReadToken, expected space after token, saw instead "},
  };
  for (const Case& c : cases) {
    LogCapture capture;
    std::istringstream is(c.data);
    // An empty first token selects the one-token reader. In the other reader the first token may
    // be missing, but the second is required.
    const bool ok = c.first.empty() ? xnnExpectToken(is, false, c.second.c_str())
                                    : ExpectOneOrTwoTokens(is, false, c.first, c.second);
    EXPECT_EQ(c.ok, ok) << c.what;
    if (c.log.empty()) {
      // Success must be silent, so here the whole log is checked and not one text.
      EXPECT_TRUE(capture.Pieces().empty()) << c.what << ": " << capture.Text();
    } else {
      EXPECT_TRUE(capture.Contains(c.log)) << c.what << ": " << capture.Text();
    }
  }
}

TEST(XnnTokenIoTest, ReadTokenTakesTheSpaceAfterIt) {
  LogCapture capture;
  std::istringstream is("<A>\v<B> ");
  std::string token;
  EXPECT_TRUE(xnnReadToken(is, false, &token));
  EXPECT_EQ("<A>", token);
  // Just one white space character, here a vertical tab, goes with the token, so the next one
  // begins right at the read position.
  EXPECT_EQ('<', is.peek());
  // The binary flag makes no difference to how this token is read.
  EXPECT_TRUE(xnnReadToken(is, true, &token));
  EXPECT_EQ("<B>", token);
  EXPECT_FALSE(xnnReadToken(is, false, &token));
  // Nothing is left after "<B> ", so the read fails, and a stream in the failed state gives -1 as
  // its position.
  EXPECT_TRUE(capture.Contains("ReadToken, failed to read token at file position -1"))
      << capture.Text();
  // The error is an engine log line naming the reader.
  EXPECT_TRUE(capture.Contains("ReadToken ")) << capture.Text();
}

}  // namespace
}  // namespace deradudo
