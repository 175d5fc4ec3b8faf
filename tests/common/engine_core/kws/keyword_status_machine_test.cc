// How the spotter folds the recognizer's results into one detection:
// suspected, spotted, trusted, active stop, and the frames it keeps.
#include "common/engine_core/kws/keyword_status_machine.h"

#include <gtest/gtest.h>

#include <vector>

#include "testing/base/log_capture.h"

namespace voredurera {
namespace {

// The tests use credibility 2 for a suspected hit, 1 for a spotted one and 0 for a trusted one. A
// tail of -1 stands for no speech after the keyword.
KwsRecord Result(float start, float end, int credibility, float confidence = 0.5f,
                 float tail = -1.0f) {
  KwsRecord r;
  r.start_time = start;
  r.end_time = end;
  r.credibility = credibility;
  r.confidence = confidence;
  r.tail_speech_begin = tail;
  r.type = 0;
  r.SetKeyword("hello");
  r.SetTag("main_keyword");
  return r;
}

class KeywordStatusMachineTest : public ::testing::Test {
 protected:
  KeywordStatusMachineTest() : machine_("svc", [this] { ++detections_; }) {}
  void Step(const std::vector<KwsRecord>& results) {
    machine_.ProcessResults(results.data(), static_cast<int32_t>(results.size()));
  }
  // The log capture and the counter are declared before the machine, so they exist before its
  // callback can run and outlive it on destruction.
  redezur::testing::LogCapture logs_;
  int detections_ = 0;
  KeywordStatusMachine machine_;
};

TEST_F(KeywordStatusMachineTest, ResultsWithinFiftyMillisecondsAreOneDetection) {
  Step({Result(1.00f, 1.40f, 1)});
  EXPECT_EQ(machine_.status(), kKeywordSpotted);
  Step({Result(1.04f, 1.42f, 1)});
  EXPECT_EQ(detections_, 1);
  // Frames last 20 ms: 1.00 s is frame 50 and 1.40 s is frame 70. The second result ends at 1.42
  // s, frame 71, yet the spot frame stays that of the first.
  EXPECT_EQ(machine_.frames().start_frame, 50);
  EXPECT_EQ(machine_.frames().spot_frame, 70);
  EXPECT_TRUE(logs_.Contains("svc detected keywords, start time: 1.000000, frame: 50"));
  // Once the detection is over, a start 0.06 s later is a new one.
  machine_.StepStatus(true);
  EXPECT_EQ(machine_.status(), kKeywordIdle);
  Step({Result(1.06f, 1.50f, 1)});
  EXPECT_EQ(detections_, 2);
  EXPECT_EQ(machine_.status(), kKeywordSpotted);
}

TEST_F(KeywordStatusMachineTest, SuspectedTurnsSpottedThenTrustedIsKept) {
  Step({Result(2.0f, 2.3f, 2)});
  EXPECT_EQ(machine_.status(), kKeywordSuspected);
  // A suspected hit leaves the spotted record empty; it is filled once a result of credibility 1
  // arrives.
  EXPECT_FALSE(machine_.spotted().has_keyword);
  Step({Result(2.0f, 2.35f, 2)});
  EXPECT_EQ(machine_.status(), kKeywordSuspected);
  Step({Result(2.0f, 2.4f, 1)});
  EXPECT_EQ(machine_.status(), kKeywordSpotted);
  EXPECT_TRUE(logs_.Contains("svc from suspected trunto spotted"));
  EXPECT_STREQ(machine_.spotted().keyword(), "hello");
  EXPECT_FALSE(machine_.trusted().has_keyword);
  Step({Result(2.0f, 2.45f, 0, 0.9f)});
  EXPECT_TRUE(machine_.trusted().has_keyword);
  EXPECT_FLOAT_EQ(machine_.trusted().confidence, 0.9f);
  // Trust is kept as a separate record and does not change the status.
  EXPECT_EQ(machine_.status(), kKeywordSpotted);
}

TEST_F(KeywordStatusMachineTest, ActiveStopCases) {
  struct StopCase {
    const char* what;
    std::vector<std::vector<KwsRecord>> steps;
    const char* log;
  };
  // Every step but the last must leave the machine spotted, so five empty steps are not enough and
  // the sixth stops it. In the second case the best confidence lies at frame 70 and the newest
  // result ends at frame 86, which is 16 frames later and over the limit of 15. In the third, a
  // tail at 1.5 s gives frame 75 and stops at once.
  const StopCase cases[] = {
      {"six steps without a result",
       {{Result(1.0f, 1.4f, 1)}, {}, {}, {}, {}, {}, {}},
       "svc continuous missing 6 frames, need active stop"},
      {"the best confidence is more than 15 frames old",
       {{Result(1.0f, 1.4f, 1, 0.9f)}, {Result(1.0f, 1.72f, 1, 0.5f)}},
       "svc max confidence keeps 15 frames, need active stop"},
      {"speech after the keyword",
       {{Result(1.0f, 1.4f, 1, 0.5f, 1.5f)}},
       "svc get valid viterbi end frame 75, need active stop"},
  };
  for (const StopCase& c : cases) {
    SCOPED_TRACE(c.what);
    logs_.Clear();
    // The machine is shared by the cases and each keyword starts at 1.0 s again, so the state of
    // the previous case has to go first.
    machine_.Reset();
    for (size_t i = 0; i + 1 < c.steps.size(); ++i) {
      Step(c.steps[i]);
      EXPECT_EQ(machine_.status(), kKeywordSpotted) << "step " << i;
    }
    Step(c.steps.back());
    EXPECT_EQ(machine_.status(), kKeywordActiveStop);
    EXPECT_TRUE(logs_.Contains(c.log)) << logs_.Text();
    // More results change nothing until the cycle ends.
    Step({Result(1.0f, 1.8f, 1)});
    EXPECT_EQ(machine_.status(), kKeywordActiveStop);
    machine_.StepStatus(true);
    EXPECT_EQ(machine_.status(), kKeywordIdle);
  }
}

TEST_F(KeywordStatusMachineTest, EndFrameIsTheViterbiEndOrTheBestConfidence) {
  // The three results end at frames 70, 73 and 75. The best confidence, 0.8, belongs to 73, and
  // without a valid tail that frame becomes the end frame, not the last result's 75.
  Step({Result(1.0f, 1.4f, 1, 0.4f), Result(1.0f, 1.46f, 1, 0.8f), Result(1.0f, 1.5f, 1, 0.6f)});
  KeywordFrames f = machine_.frames();
  EXPECT_EQ(f.viterbi_end_frame, 0) << "a tail of -1 never counts";
  EXPECT_FLOAT_EQ(f.max_confidence, 0.8f);
  EXPECT_EQ(f.max_confidence_frame, 73);
  EXPECT_EQ(f.result_end_frame, 75);
  EXPECT_EQ(f.end_frame, 73);
  // A tail that does not come after the start does not count either.
  Step({Result(1.0f, 1.5f, 1, 0.1f, 0.9f)});
  EXPECT_EQ(machine_.frames().viterbi_end_frame, 0);
  Step({Result(1.0f, 1.5f, 1, 0.1f, 1.6f)});
  f = machine_.frames();
  // The tail at 1.6 s is frame 80 and takes precedence over the best confidence at 73.
  EXPECT_EQ(f.viterbi_end_frame, 80);
  EXPECT_EQ(f.end_frame, 80);
}

TEST_F(KeywordStatusMachineTest, FinalizeForcesIdleOnce) {
  Step({Result(1.0f, 1.4f, 2)});
  EXPECT_FALSE(machine_.Finalize()) << "a suspected hit simply ends";
  Step({Result(3.0f, 3.4f, 1, 0.5f, 3.6f)});
  ASSERT_EQ(machine_.status(), kKeywordActiveStop);
  // Finalize alone brings an active stop back to idle, without a StepStatus(true) call in between.
  EXPECT_FALSE(machine_.Finalize());
  EXPECT_EQ(machine_.status(), kKeywordIdle);
  EXPECT_FALSE(logs_.Contains("keyword status invalid"));
}

TEST(KwsRecordTest, TextsThatDoNotFitAreNotKept) {
  KwsRecord r;
  r.SetKeyword(std::string(127, 'k').c_str());
  EXPECT_TRUE(r.has_keyword);
  // 127 characters are the longest keyword kept. One more is refused, and the earlier keyword is
  // gone too, so the getter gives null and not the old text. Tags follow the same rule with a
  // limit of 31.
  r.SetKeyword(std::string(128, 'k').c_str());
  EXPECT_EQ(r.keyword(), nullptr);
  r.SetTag(std::string(31, 't').c_str());
  EXPECT_STREQ(r.tag(), std::string(31, 't').c_str());
  r.SetTag(std::string(32, 't').c_str());
  EXPECT_EQ(r.tag(), nullptr);
  r.SetTag(nullptr);
  EXPECT_EQ(r.tag(), nullptr);
  EXPECT_STREQ(KwsTypeName(3), "Kws2Talk");
  EXPECT_STREQ(KwsTypeName(-1), "unknown");
}

}  // namespace
}  // namespace voredurera
