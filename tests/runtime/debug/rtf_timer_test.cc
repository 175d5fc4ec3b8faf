/*
 * Drives RtfTimer with a clock the tests move by hand and compares its log lines and getters with
 * figures worked out beforehand. The factor is processing time divided by audio time. An utterance
 * runs from Begin to End, with FrameBegin and FrameEnd around each piece of work and AddAudioMs
 * for the audio it covers; End folds it into the averages. The last test uses the timer's own
 * clock.
 */
#include "runtime/debug/rtf_timer.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "redezur/log.h"
#include "runtime/util/time_utils.h"
#include "testing/base/log_capture.h"

namespace redezur {
namespace {

using testing::LogCapture;

double g_fake_now = 0;
double FakeNow() { return g_fake_now; }

// Texts of the pieces logged under tag that contain needle.
std::vector<std::string> Lines(const LogCapture& capture, const std::string& tag,
                               const std::string& needle) {
  std::vector<std::string> lines;
  for (const LogCapture::Piece& piece : capture.Pieces()) {
    if (piece.tag.find(tag) != std::string::npos && piece.text.find(needle) != std::string::npos) {
      lines.push_back(piece.text);
    }
  }
  return lines;
}

bool Logged(const LogCapture& capture, const std::string& tag, const std::string& text) {
  return !Lines(capture, tag, text).empty();
}

class RtfTimerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    logsdk::Log::SetLevel(logsdk::Log::kVerbose);
    // The clock is a global and would otherwise carry over from the test before.
    g_fake_now = 1000;
  }
  LogCapture capture_;
  RtfTimer timer_{&FakeNow};
};

struct Utterance {
  double audio_ms;
  double processing_ms;
  double elapsed_ms;
  const char* rtf_line;
  const char* response_line;
  const char* elapsed_line;
};

// The average factor is total processing over total audio, not the mean of the single factors:
// after two rounds it is 1000 / 3000 = 0.333333, where the mean of 0.25 and 0.5 would be 0.375.
// Response time is elapsed minus audio, 2300 - 2000 = 300 in the first round, and is averaged per
// round, as elapsed time is.
TEST_F(RtfTimerTest, UtteranceAndAverageFigures) {
  const Utterance utterances[] = {
      // 2,000 ms of audio processed in 500 ms, ending 2,300 ms after Begin.
      {2000, 500, 2300, "utterance rtf: 0.250000, average rtf: 0.250000, round: 1, frame: 1",
       "utterance response: 300.000000ms, average response: 300.000000ms",
       "utterance elapsed time: 2300.000000ms, average elapsed time: 2300.000000ms"},
      {1000, 500, 1500, "utterance rtf: 0.500000, average rtf: 0.333333, round: 2, frame: 1",
       "utterance response: 500.000000ms, average response: 400.000000ms",
       "utterance elapsed time: 1500.000000ms, average elapsed time: 1900.000000ms"},
      // No audio: the factors are 0, not a division by zero.
      {0, 100, 100, "utterance rtf: 0.000000, average rtf: 0.366667, round: 3, frame: 1",
       "utterance response: 100.000000ms, average response: 300.000000ms",
       "utterance elapsed time: 100.000000ms, average elapsed time: 1300.000000ms"},
  };
  for (const Utterance& u : utterances) {
    capture_.Clear();
    timer_.Begin();
    const double begin = g_fake_now;
    // Time before FrameBegin counts as elapsed but not as processing, so these 50 ms must not show
    // in the factor.
    g_fake_now += 50;
    timer_.FrameBegin();
    g_fake_now += u.processing_ms;
    timer_.FrameEnd("Kws");
    if (u.audio_ms > 0) timer_.AddAudioMs(u.audio_ms);
    g_fake_now = begin + u.elapsed_ms;
    timer_.End("Kws");
    EXPECT_TRUE(Logged(capture_, "Kws", u.rtf_line)) << capture_.Text();
    EXPECT_TRUE(Logged(capture_, "Kws", u.response_line)) << capture_.Text();
    EXPECT_TRUE(Logged(capture_, "Kws", u.elapsed_line)) << capture_.Text();
    EXPECT_DOUBLE_EQ(u.audio_ms > 0 ? u.processing_ms / u.audio_ms : 0, timer_.GetRoundRtf());
    g_fake_now += 10;
  }
  EXPECT_DOUBLE_EQ(1100.0 / 3000.0, timer_.GetAverageRtf());
}

TEST_F(RtfTimerTest, FactorLineEveryHundredFrames) {
  timer_.Begin();
  timer_.AddAudioMs(2500);
  for (int i = 0; i < 250; ++i) {
    timer_.FrameBegin();
    g_fake_now += 2;
    timer_.FrameEnd("Vad");
  }
  std::vector<std::string> lines = Lines(capture_, "Vad", "utterance rtf: ");
  ASSERT_EQ(2u, lines.size()) << capture_.Text();
  EXPECT_NE(std::string::npos, lines[0].find("utterance rtf: 0.080000, average rtf: 0.000000, "
                                             "round: 0, frame: 100"))
      << lines[0];
  EXPECT_NE(std::string::npos, lines[1].find("frame: 200")) << lines[1];
  EXPECT_DOUBLE_EQ(500.0 / 2500.0, timer_.GetRoundRtf());
}

TEST_F(RtfTimerTest, RoundRtfIsZeroBeforeAudioAndAfterReset) {
  timer_.Begin();
  timer_.FrameBegin();
  g_fake_now += 30;
  timer_.FrameEnd("T");
  EXPECT_EQ(0.0, timer_.GetRoundRtf());
  EXPECT_EQ(0.0, timer_.GetAverageRtf());
  timer_.AddAudioMs(60);
  EXPECT_DOUBLE_EQ(0.5, timer_.GetRoundRtf());
  timer_.End("T");
  EXPECT_DOUBLE_EQ(0.5, timer_.GetAverageRtf());
  // A new utterance starts its own account; the average stays.
  timer_.Begin();
  EXPECT_EQ(0.0, timer_.GetRoundRtf());
  EXPECT_DOUBLE_EQ(0.5, timer_.GetAverageRtf());
  timer_.Reset();
  EXPECT_EQ(0.0, timer_.GetAverageRtf());
  capture_.Clear();
  // With no round finished there is nothing to divide by, and the averages print as 0.
  timer_.PrintResponse("T");
  timer_.PrintElapsed("T");
  timer_.PrintRtf("T");
  EXPECT_TRUE(
      Logged(capture_, "T", "utterance response: 0.000000ms, average response: 0.000000ms"));
  EXPECT_TRUE(Logged(capture_, "T",
                     "utterance elapsed time: 0.000000ms, average elapsed time: "
                     "0.000000ms"));
  EXPECT_TRUE(Logged(capture_, "T",
                     "utterance rtf: 0.000000, average rtf: 0.000000, round: 0, "
                     "frame: 0"));
}

TEST(RtfTimerClockTest, DefaultClockMeasuresRealTime) {
  LogCapture capture;
  RtfTimer timer;
  timer.Begin();
  timer.FrameBegin();
  // A clock that counted in microseconds would give a factor of about 20 here and fail the upper
  // bound.
  SleepUs(20000);
  timer.FrameEnd("Real");
  timer.AddAudioMs(1000);
  // About 0.02; only the order of magnitude is checked.
  EXPECT_GT(timer.GetRoundRtf(), 0.0);
  EXPECT_LT(timer.GetRoundRtf(), 1.0);
}

}  // namespace
}  // namespace redezur
