// The detection state machine on a network whose decisions follow the
// audio: speech frames are constant 1000, silence frames digital zero.
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "common/engine_core/vad/vad_test_support.h"

namespace deradudo {
namespace {

using testing::ScriptedAudio;
using testing::ScriptedVad;
using testing::VadEvent;

// One row holds the detector options (without the prefix that Config adds), the scripted audio in
// 10 ms frames, and the events expected from it.
struct Case {
  const char* name;
  std::vector<std::string> options;
  std::vector<std::pair<int32_t, int32_t>> speech;  // frame ranges [first, last)
  int32_t frames;
  // When true, RunDirect adds a closing Detect(true) after the last block; when false the audio
  // just stops, so an end has to come from the detector itself.
  bool final;
  std::vector<VadEvent> starts;
  std::vector<VadEvent> ends;
  int32_t last_voice_frame;    // -1: none reported
  int32_t last_silence_frame;  // -1: none reported
};

// Defaults: window 30 frames, start count 20, end count 15, lookback and
// lookahead 12 frames, end-silence limit 650 ms.
const Case kCases[] = {
    {"SpeechFromFrame100StartsAt77EndsAt527",
     {},
     {{100, 500}},
     700,
     false,
     {{'s', 77, false}},
     {{'e', 527, false}},
     578,
     76},
    {"OnScreenEndsAtTheDecidingFrame",
     {"on-screen=true"},
     {{100, 500}},
     700,
     false,
     {{'s', 77, false}},
     {{'e', 579, false}},
     578,
     76},
    {"NoTimeExtensionEndsAtTheLastVoiceFrame",
     {"do-time-extend=0"},
     {{100, 500}},
     700,
     false,
     {{'s', 89, false}},
     {{'e', 514, false}},
     514,
     88},
    {"NoSpeechTimesOutAtFrame300", {}, {}, 400, false, {{'s', 0, true}}, {{'e', 0, true}}, -1, 299},
    {"FinalWhileInSpeechEndsOnTheLastFrame",
     {},
     {{100, 300}},
     300,
     true,
     {{'s', 77, false}},
     {{'e', 299, false}},
     298,
     76},
    {"FinalWithoutSpeechGivesFakeEvents",
     {"max-start-silence-time=100000"},
     {},
     200,
     true,
     {{'s', 0, true}},
     {{'e', 0, true}},
     -1,
     198},
    {"DictationModeRestartsAfterEachSegment",
     {"detect-mode=1"},
     {{100, 200}, {400, 500}},
     800,
     false,
     {{'s', 77, false}, {'s', 377, false}},
     {{'e', 227, false}, {'e', 527, false}},
     578,
     756},
};

class StateMachineTest : public ::testing::TestWithParam<Case> {};

// Numbers of the first row: the 20th speech frame is 119, and 119 - (30 + 12) = 77 is the start.
// Once speech stops, frame 514 leaves 15 speech frames in the window, and 65 frames (650 ms) later
// frame 579 decides the end.
TEST_P(StateMachineTest, EventsFollowTheWorkedExamples) {
  const Case& c = GetParam();
  ScriptedVad v(c.options);
  ASSERT_NE(nullptr, v.vad);
  v.RunDirect(ScriptedAudio(c.frames, c.speech), c.final);
  EXPECT_EQ(c.starts, v.rec.Of('s'));
  EXPECT_EQ(c.ends, v.rec.Of('e'));
  const auto voice = v.rec.Of('v');
  EXPECT_EQ(c.last_voice_frame, voice.empty() ? -1 : voice.back().frame);
  // Voice frames follow each start without a gap.
  for (size_t i = 1; i < voice.size(); ++i) {
    // In dictation mode the second segment starts at 377, so the jump to voice frame 378 is
    // allowed; a jump elsewhere fails.
    if (voice[i].frame != voice[i - 1].frame + 1) {
      bool after_start = false;
      for (const VadEvent& s : c.starts) after_start |= s.frame + 1 == voice[i].frame;
      EXPECT_TRUE(after_start) << "gap before voice frame " << voice[i].frame;
    }
  }
  const auto silence = v.rec.Of('q');
  EXPECT_EQ(c.last_silence_frame, silence.empty() ? -1 : silence.back().frame);
}

// gtest builds the test names from these, so a name must be unique and hold only letters, digits
// and underscores.
INSTANTIATE_TEST_SUITE_P(WorkedExamples, StateMachineTest, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<Case>& i) { return i.param.name; });

TEST(StateMachineOrderTest, StartPrecedesItsVoiceFramesAndEndFollowsThem) {
  ScriptedVad v;
  ASSERT_NE(nullptr, v.vad);
  v.RunDirect(ScriptedAudio(700, {{100, 500}}), false);
  ASSERT_FALSE(v.rec.events.empty());
  // Silence frames are reported ahead of the start, so the first 's' has to be searched for.
  size_t start = 0;
  while (start < v.rec.events.size() && v.rec.events[start].kind != 's') ++start;
  ASSERT_LT(start, v.rec.events.size());
  EXPECT_EQ((VadEvent{'v', 78, false}), v.rec.events[start + 1]);
  EXPECT_EQ('e', v.rec.events.back().kind);
  // Frame 579 decides the end, so voice frame 578 is the last event before it.
  EXPECT_EQ((VadEvent{'v', 578, false}), v.rec.events[v.rec.events.size() - 2]);
}

TEST(StateMachineOrderTest, ModeZeroStaysEndedUntilReset) {
  ScriptedVad v;
  ASSERT_NE(nullptr, v.vad);
  v.RunDirect(ScriptedAudio(400, {}), false);
  ASSERT_EQ(1u, v.rec.Of('e').size());
  // The silent run has already timed out with a fake start and end; 600 frames of speech must then
  // add neither an end nor a voice frame.
  v.RunDirect(ScriptedAudio(600, {{0, 600}}), false);
  EXPECT_EQ(1u, v.rec.Of('e').size());
  EXPECT_TRUE(v.rec.Of('v').empty());
  v.vad->Reset();
  v.RunDirect(ScriptedAudio(200, {{10, 200}}), false);
  // Reset does not clear the recorder, so the fake start of the first run is still counted. Frames
  // count from 0 again: speech from frame 10 reaches its 20th frame at 29.
  ASSERT_EQ(2u, v.rec.Of('s').size());
  EXPECT_EQ((VadEvent{'s', 0, false}), v.rec.Of('s').back());  // 29 - 42 clamps to 0
}

}  // namespace
}  // namespace deradudo
