// The two programs under examples/ run as a host developer runs them: with
// a URL, a recording and a file for the answer, the credentials in the
// environment, against the simulated dialog service. What the service
// received and what the program wrote are checked, not its output text.

#include <gtest/gtest.h>
#include <json/json.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "testing/audio/codec_test_util.h"
#include "testing/base/child_process.h"
#include "testing/base/temp_dir.h"
#include "testing/dialog/dialog_sim_peer.h"
#include "testing/workspace/starter_workspace.h"

namespace redezur {
namespace {

using testing::BytesToPcm;
using testing::ReadFile;

constexpr int kRate = 16000;
const char kApiKey[] = "sk-example-0123456789abcdef";

// The answer the service speaks: a sweep, sent as Ogg Opus. The user's
// recording: espeak-ng speech with a second of a microphone's noise floor
// before it and 1.5 s after it (the simulated service takes digital
// silence for the client's keep-alive frames).
class ExamplesTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    assets_ = new testing::TempDir();
    answer_ = testing::MakeSweep(*assets_, kRate, 1.5);
    testing::WriteRawS16(assets_->File("answer.raw"), answer_);
    const std::vector<int16_t> spoken = testing::MakeSpeech(*assets_, kRate);
    speech_only_ = spoken.size();
    speech_.assign(kRate, 0);
    speech_.insert(speech_.end(), spoken.begin(), spoken.end());
    speech_.resize(speech_.size() + kRate * 3 / 2, 0);
    std::mt19937 rng(5);
    std::normal_distribution<float> hiss(0.0f, 8.0f);
    for (int16_t& s : speech_) {
      s = static_cast<int16_t>(std::max(-32768, std::min(32767, s + static_cast<int>(hiss(rng)))));
    }
    testing::WriteRawS16(assets_->File("speech.raw"), speech_);
    ready_ =
        !answer_.empty() && speech_.size() > 2u * kRate &&
        testing::RunCommand({"opusenc", "--quiet", "--raw", "--raw-rate", "16000", "--raw-chan",
                             "1", assets_->File("answer.raw"), assets_->File("answer.opus")}) == 0;
  }
  static void TearDownTestSuite() {
    delete assets_;
    assets_ = nullptr;
  }

  void SetUp() override { ASSERT_TRUE(ready_) << "espeak-ng, sox and opusenc make the fixtures"; }

  // Started, Listening; the turn's events and the answer's audio after
  // `turn_end` (StopSpeech, or EndOfSpeech: the service's own end of
  // speech after end_of_speech_bytes).
  std::string Script(const std::string& turn_end, size_t end_of_speech_bytes) const {
    return std::string(R"({"expect_token":")") + kApiKey + R"(","save_audio":")" +
           dir_.File("uplink.bin") + R"(","end_of_speech_bytes":)" +
           std::to_string(end_of_speech_bytes) +
           R"(,"replies":{"Start":[{"event":"Started"},)"
           R"({"event":"DialogStateChanged","state":"Listening"}],)"
           R"("SendSpeech":[{"event":"SpeechStarted"}],")" +
           turn_end + R"(":[{"event":"SpeechEnded"},)" +
           R"({"event":"SpeechContent","payload":{"output":{"text":"hello","finished":true}}},)"
           R"({"event":"DialogStateChanged","state":"Thinking"},)"
           R"({"event":"DialogStateChanged","state":"Responding"},)"
           R"({"event":"RespondingStarted"},)"
           R"({"event":"RespondingContent","payload":{"output":{"text":"a sweep"}}},)"
           R"({"audio_file":")" +
           assets_->File("answer.opus") + R"(","pages_per_frame":2},)" +
           R"({"event":"RespondingEnded"},{"event":"DialogStateChanged","state":"Listening"}]}})";
  }

  // Runs the example with the credentials in its environment; its exit code.
  int Run(const std::vector<std::string>& args, std::string* out) {
    std::vector<std::string> argv = {"/usr/bin/env", std::string("REDEZUR_APIKEY=") + kApiKey,
                                     "REDEZUR_APP_ID=app-1", "REDEZUR_WORKSPACE_ID=ws-1"};
#ifdef EXAMPLE_LAUNCHER
    // The emulator's words, '|' between them.
    std::stringstream launcher(EXAMPLE_LAUNCHER);
    for (std::string word; std::getline(launcher, word, '|');) argv.push_back(word);
#endif
    argv.insert(argv.end(), args.begin(), args.end());
    return testing::RunCommand(argv, out, 120000);
  }

  // The commands the service received, the keep-alive ones left out.
  static std::vector<std::string> Commands(const Json::Value& connection) {
    std::vector<std::string> names;
    for (const std::string& name : testing::CommandNames(connection)) {
      if (name != "HeartBeat") names.push_back(name);
    }
    return names;
  }

  // The answer the program wrote is the service's sweep, decoded.
  void ExpectAnswerWritten() {
    const std::vector<int16_t> written = BytesToPcm(ReadFile(dir_.File("answer_out.raw")));
    ASSERT_GE(written.size(), answer_.size()) << "the whole answer";
    EXPECT_LT(written.size(), answer_.size() + kRate / 10) << "no more than the codec's padding";
    int lag = 0;
    EXPECT_GT(testing::BestCorrelation(answer_, written, kRate / 50, &lag), 0.9);
  }

  static testing::TempDir* assets_;
  static std::vector<int16_t> answer_;
  static std::vector<int16_t> speech_;
  static size_t speech_only_;  // samples of espeak-ng speech in it
  static bool ready_;

  testing::TempDir dir_;
  testing::DialogSimPeer sim_;
};

testing::TempDir* ExamplesTest::assets_ = nullptr;
std::vector<int16_t> ExamplesTest::answer_;
std::vector<int16_t> ExamplesTest::speech_;
size_t ExamplesTest::speech_only_ = 0;
bool ExamplesTest::ready_ = false;

// One turn: the whole recording goes up between SendSpeech and StopSpeech,
// sample for sample, and the decoded answer comes out.
TEST_F(ExamplesTest, PushToTalkSendsTheRecordingAndWritesTheAnswer) {
  ASSERT_TRUE(sim_.Start(Script("StopSpeech", 0))) << sim_.error();
  std::string out;
  ASSERT_EQ(0, Run({PUSH_TO_TALK_EXAMPLE, sim_.Url("/api/dialog"), assets_->File("speech.raw"),
                    dir_.File("answer_out.raw")},
                   &out))
      << out;
  const Json::Value connection = sim_.Record();
  EXPECT_EQ(Commands(connection),
            (std::vector<std::string>{"Start", "SendSpeech", "StopSpeech", "Stop"}));
  EXPECT_EQ(connection["command_problems"].size(), 0u) << connection["command_problems"];
  EXPECT_TRUE(ReadFile(dir_.File("uplink.bin")) == ReadFile(assets_->File("speech.raw")))
      << "the service holds " << ReadFile(dir_.File("uplink.bin")).size() << " of "
      << 2 * speech_.size() << " bytes of the recording";
  ExpectAnswerWritten();
}

// No button: the local detector opens the turn once the user speaks, the
// canceller's output (the speech, the reference being silence) goes up,
// the service ends the speech itself, and the answer comes out.
TEST_F(ExamplesTest, DuplexDetectsTheSpeechAndWritesTheAnswer) {
  std::string made;
  ASSERT_TRUE(testing::MakeStarterWorkspace(dir_.File("workspace"), &made)) << made;
  // The speech and half a second: the service ends the turn in the
  // noise after it, whatever the detector's lookback before it.
  const size_t turn_bytes = 2 * (speech_only_ + kRate / 2);
  ASSERT_TRUE(sim_.Start(Script("EndOfSpeech", turn_bytes))) << sim_.error();
  std::string out;
  ASSERT_EQ(0, Run({DUPLEX_EXAMPLE, sim_.Url("/api/dialog"), dir_.File("workspace"),
                    assets_->File("speech.raw"), dir_.File("answer_out.raw")},
                   &out))
      << out;
  const Json::Value connection = sim_.Record();
  EXPECT_EQ(Commands(connection), (std::vector<std::string>{"Start", "SendSpeech", "Stop"}));
  EXPECT_EQ(connection["command_problems"].size(), 0u) << connection["command_problems"];

  // Half a second of what went up, from 0.5 s into the turn, is found in
  // the recording: where it is found tells where the turn opened.
  const std::vector<int16_t> uplink = BytesToPcm(ReadFile(dir_.File("uplink.bin")));
  ASSERT_GE(uplink.size() * 2, turn_bytes);
  const size_t window = kRate / 2;
  const std::vector<int16_t> middle(uplink.begin() + kRate / 2,
                                    uplink.begin() + kRate / 2 + window);
  int at = 0;
  const double match =
      testing::BestCorrelation(middle, speech_, static_cast<int>(speech_.size() - window), &at);
  EXPECT_GT(match, 0.8);
  // Where the turn opened in the recording, whose speech starts at 1 s.
  const double opened = (at - static_cast<int>(kRate / 2)) / double(kRate);
  std::printf("[ example  ] the turn opened at %.2f s of the recording, match %.3f\n", opened,
              match);
  EXPECT_GT(opened, 0.5) << "the detector opened the turn on the noise before the speech";
  EXPECT_LT(opened, 1.5) << "the detector missed the start of the speech";
  ExpectAnswerWritten();
}

// A service that fails the start: each example says so with its exit code
// and writes no answer.
TEST_F(ExamplesTest, FailedStartEndsEachExampleWithoutAnAnswer) {
  std::string made;
  ASSERT_TRUE(testing::MakeStarterWorkspace(dir_.File("workspace"), &made)) << made;
  const std::string failing =
      R"({"replies":{"Start":[{"fail":{"code":44,"message":"refused","terminate":true}}]}})";
  const struct {
    const char* name;
    std::vector<std::string> args;  // after the URL
  } cases[] = {
      {PUSH_TO_TALK_EXAMPLE, {assets_->File("speech.raw"), dir_.File("answer_out.raw")}},
      {DUPLEX_EXAMPLE,
       {dir_.File("workspace"), assets_->File("speech.raw"), dir_.File("answer_out.raw")}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::DialogSimPeer sim;
    ASSERT_TRUE(sim.Start(failing)) << sim.error();
    std::vector<std::string> args = {c.name, sim.Url("/api/dialog")};
    args.insert(args.end(), c.args.begin(), c.args.end());
    std::string out;
    EXPECT_EQ(1, Run(args, &out)) << out;
    EXPECT_TRUE(ReadFile(dir_.File("answer_out.raw")).empty());
  }
}

}  // namespace
}  // namespace redezur
