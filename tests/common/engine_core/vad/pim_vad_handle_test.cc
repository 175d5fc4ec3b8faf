// The handle functions and the network registry.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "common/engine_core/vad/pim_vad.h"
#include "common/engine_core/vad/pim_vad_impl.h"
#include "common/engine_core/vad/vad_test_support.h"
#include "testing/base/log_capture.h"
#include "testing/base/temp_dir.h"

namespace deradudo {
namespace {

using testing::EventRecorder;
using testing::ScriptedAudio;
using testing::VadEvent;

std::vector<VadEvent> Starts(PimVad* vad) {
  EventRecorder rec;
  rec.Attach(vad);
  vad->Reset();
  const auto audio = ScriptedAudio(200, {{100, 200}});
  vad->SetData(audio.data(), static_cast<int32_t>(audio.size() * 2));
  vad->Detect(false);
  return rec.Of('s');
}

class PimVadHandleTest : public ::testing::Test {
 protected:
  testing::ScriptedFrontEndScope scope_;
  testing::VadFiles files_;
};

using PimVadHandleDeathTest = PimVadHandleTest;

PimVad* exit_vad = nullptr;

// Runs while the process exits: the detector still detects, and goes.
void DetectAndDestroyAtExit() {
  const bool detects = Starts(exit_vad) == std::vector<VadEvent>{{'s', 77, false}};
  PimVad::Destroy(exit_vad);
  _exit(detects ? 0 : 3);
}

// A host that tears its detector down in an exit handler (or a static's
// destructor) made before its first detector: the exit runs it after the
// library's own teardown of what was made later, which freed the engine.
TEST_F(PimVadHandleDeathTest, ADetectorTornDownAtTheExitIsStillThere) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const std::string cfg = files_.Config({});
  EXPECT_EXIT(
      {
        // The child runs from the start: no detector was made before this.
        std::atexit(&DetectAndDestroyAtExit);
        exit_vad = PimVad::Create(cfg.c_str(), files_.model().c_str());
        if (exit_vad == nullptr) _exit(2);
        std::exit(0);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST_F(PimVadHandleTest, EnginesOnOneModelShareItsNetwork) {
  const std::string cfg = files_.Config({});
  const size_t before = PimVadNetworkCount();
  PimVad* a = PimVad::Create(cfg.c_str(), files_.model().c_str());
  // The same file by another spelling is the same network.
  const std::string other = files_.File("./vad.bin");
  PimVad* b = PimVad::Create(cfg.c_str(), other.c_str());
  ASSERT_NE(nullptr, a);
  ASSERT_NE(nullptr, b);
  EXPECT_EQ(before + 1, PimVadNetworkCount());
  PimVad::Destroy(a);
  EXPECT_EQ((std::vector<VadEvent>{{'s', 77, false}}), Starts(b));
  PimVad::Destroy(b);
  PimVad::Destroy(b);  // no longer live: ignored
  PimVad::Destroy(nullptr);
  EXPECT_EQ(before + 1, PimVadNetworkCount());
}

TEST_F(PimVadHandleTest, MissingNetworkFailsCreationAndIsTriedAgain) {
  const std::string cfg = files_.Config({});
  const std::string later = files_.File("later.bin");
  const size_t before = PimVadNetworkCount();
  redezur::testing::LogCapture log;
  EXPECT_EQ(nullptr, PimVad::Create(cfg.c_str(), later.c_str()));
  EXPECT_TRUE(log.Contains("cannot load the vad model"));
  EXPECT_EQ(before, PimVadNetworkCount());
  redezur::testing::WriteFile(later, testing::SpeechSilenceModelBytes());
  PimVad* v = PimVad::Create(cfg.c_str(), later.c_str());
  ASSERT_NE(nullptr, v);
  EXPECT_EQ(before + 1, PimVadNetworkCount());
  PimVad::Destroy(v);
}

TEST_F(PimVadHandleTest, EmptyModelPathTakesTheConfiguredOne) {
  const std::string with_path = files_.Config({"vad-model-path=" + files_.model()}, "a.cfg");
  const std::string without = files_.Config({}, "b.cfg");
  PimVad* v = PimVad::Create(with_path.c_str(), "");
  ASSERT_NE(nullptr, v);
  EXPECT_EQ((std::vector<VadEvent>{{'s', 77, false}}), Starts(v));
  PimVad::Destroy(v);
  redezur::testing::LogCapture log;
  EXPECT_EQ(nullptr, PimVad::Create(without.c_str(), ""));
  EXPECT_TRUE(log.Contains("no vad model path"));
}

TEST_F(PimVadHandleTest, CreationRefusals) {
  redezur::testing::LogCapture log;
  EXPECT_EQ(nullptr, PimVad::Create("", files_.model().c_str()));
  EXPECT_EQ(nullptr, PimVad::Create(nullptr, files_.model().c_str()));
  EXPECT_TRUE(log.Contains("Invalid cfg file! not exit!"));
}

// Without a test front end the engine runs its own feature pipeline; a
// network of another input width, or options without a pipeline, make no
// engine (one that could never score), and the log names both files.
TEST_F(PimVadHandleTest, DefaultFrontEndIsTheFeaturePipeline) {
  SetVadFrontEndFactory(nullptr);
  struct Case {
    const char* options;  // null: no option file
    const char* why;
  };
  const Case cases[] = {
      // No option file: the pipeline's defaults, no fit for the network.
      {nullptr, "the network takes 1 inputs, the features have "},
      // The pipeline's own default rate is not the detector's.
      {"--NNVAD::sample-frequency=16000\n",
       "the features run at 8000 Hz, the detector at 16000 Hz"},
      {"--input-type=FE_16K_16BIT_PCM\n--output-type=FE_LOGFB\n"
       "--Waveform2Filterbank::num-mel-bins=10\n--NNVAD::sample-frequency=16000\n",
       "the network takes 1 inputs, the features have 10"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    const std::string cfg = files_.File("pipeline.cfg");
    unlink(cfg.c_str());
    if (c.options != nullptr) redezur::testing::WriteFile(cfg, c.options);
    redezur::testing::LogCapture log;
    EXPECT_EQ(nullptr, PimVad::Create(cfg.c_str(), files_.model().c_str()));
    EXPECT_TRUE(log.Contains("the vad options " + cfg + " and network ")) << log.Text();
    EXPECT_TRUE(log.Contains(c.why)) << log.Text();
  }
}

// A refused network is not kept: the file put right at the same path is
// read again.
TEST_F(PimVadHandleTest, RefusedNetworkIsReadAgainOnceItFits) {
  SetVadFrontEndFactory(nullptr);
  const std::string cfg = files_.File("energy.cfg");
  redezur::testing::WriteFile(cfg,
                              "--input-type=FE_16K_16BIT_PCM\n--output-type=FE_LOGFB\n"
                              "--Waveform2Filterbank::num-mel-bins=10\n"
                              "--NNVAD::sample-frequency=16000\n");
  const std::string model = files_.File("energy.bin");
  const size_t before = PimVadNetworkCount();
  redezur::testing::WriteFile(model, testing::SpeechSilenceModelBytes());  // one input, not ten
  EXPECT_EQ(nullptr, PimVad::Create(cfg.c_str(), model.c_str()));
  EXPECT_EQ(before, PimVadNetworkCount());
  redezur::testing::WriteFile(
      model, redezur::testing::ReadFile(std::string(REDEZUR_SOURCE_DIR) +
                                        "/tests/data/common/engine_core/vad/energy_logfb.bin"));
  PimVad* v = PimVad::Create(cfg.c_str(), model.c_str());
  ASSERT_NE(nullptr, v);
  EXPECT_EQ(before + 1, PimVadNetworkCount());
  PimVad::Destroy(v);
}

TEST_F(PimVadHandleTest, FreeingNullResultsDoesNothing) {
  PimVadResult* r = nullptr;
  PimVad::FreeResult(&r);
  PimVad::FreeResult(nullptr);
  PimVadSegmentResult* s = nullptr;
  PimVad::FreeSegmentResult(&s);
  EXPECT_EQ(nullptr, r);
  EXPECT_EQ(nullptr, s);
}

}  // namespace
}  // namespace deradudo
