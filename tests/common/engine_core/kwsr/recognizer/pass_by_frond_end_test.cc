/*
 * Checks a front end that takes ready-made float features instead of samples and cuts them into
 * frames. Each test configures one from a small options text, pushes float arrays by byte count,
 * and then counts, peeks at, skips or reads the stored frames as matrix columns. Pushed values
 * mostly equal their own index, so a matrix entry shows which input float landed there. With
 * state_two set, a push is a run of whole rows; without it, rows are stacked into overlapping
 * frames that depend on what was pushed before.
 */
#include "common/engine_core/kwsr/recognizer/pass_by_frond_end.h"

#include <gtest/gtest.h>

#include <numeric>
#include <string>
#include <vector>

#include "testing/base/log_capture.h"
#include "testing/base/temp_dir.h"

namespace deradudo {
namespace {

// The configured dimension follows directly after the colon, so a test can append it, as in
// "is:40".
constexpr const char* kMultiplesError =
    "only support raw feature input with multiples of the feature frames configure feature dim "
    "is:";

// A failed initialisation is recorded but does not stop the helper, so the caller still gets the
// object and its later checks fail as well.
std::unique_ptr<PassByFrondEnd> Configured(const std::string& options) {
  redezur::testing::TempDir dir;
  redezur::testing::WriteFile(dir.File("fe.cfg"), options);
  auto fe = std::make_unique<PassByFrondEnd>("PassByFrondEnd");
  EXPECT_EQ(0, fe->InitFromFile(dir.File("fe.cfg")));
  return fe;
}

// Element i is first + i. Such small whole numbers are exact in a float, which is why the tests
// can compare with plain equality.
std::vector<float> Ramp(size_t n, float first = 0.0f) {
  std::vector<float> v(n);
  std::iota(v.begin(), v.end(), first);
  return v;
}

// The size is in bytes, not floats, and may be less than the vector holds: 480 bytes of a
// 400-float ramp pass on only its first 120 floats. It must not exceed four times v.size(). The
// int16_t pointer is just the carrier type.
bool Push(PassByFrondEnd* fe, const std::vector<float>& v, size_t bytes, int32_t q = 3) {
  return fe->PushAudio(reinterpret_cast<const int16_t*>(v.data()), static_cast<int32_t>(bytes), q);
}

TEST(PassByFrondEndTest, Initialisation) {
  // Options take effect line by line, so LineWithoutName fails with 8 yet still leaves the
  // dimension at 40 from the line ahead of the bad one.
  struct Case {
    const char* name;
    const char* options;
    int32_t result;
    uint32_t dim;
    const char* message;
  } cases[] = {
      {"AllKeys",
       "--PassByFrondEnd.featureDim=40\n--PassByFrondEnd.melBins=40\n"
       "--PassByFrondEnd.state_two=true\n--PassByFrondEnd.sampleRate=16000\n",
       0, 40, ""},
      {"NoDimension", "--PassByFrondEnd.melBins=40\n", 14, 0,
       "must set the dim for thePassByFrondEnd"},
      {"Unparsable", "PassByFrondEnd.featureDim=40\n", 8, 0, "read config file failed"},
      {"LineWithoutName", "--PassByFrondEnd.featureDim=40\n--\n", 8, 40, "read config file failed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    redezur::testing::TempDir dir;
    redezur::testing::WriteFile(dir.File("fe.cfg"), c.options);
    redezur::testing::LogCapture log;
    PassByFrondEnd fe("PassByFrondEnd");
    EXPECT_EQ(c.result, fe.InitFromFile(dir.File("fe.cfg")));
    EXPECT_EQ(c.dim, fe.FeatureDim());
    EXPECT_TRUE(log.Contains(c.message)) << log.Text();
  }
  // A missing file reads as empty: no dimension.
  PassByFrondEnd fe("PassByFrondEnd");
  EXPECT_EQ(14, fe.InitFromFile("/nonexistent/fe.cfg"));
  // The short form knows only the dimension and the rate.
  PassByFrondEnd config("PassByFrondEnd");
  EXPECT_EQ(0, config.InitFromConfig(
                   "--PassByFrondEnd.featureDim=8\n--PassByFrondEnd.state_two=true\n", "", false));
  EXPECT_EQ(8u, config.FeatureDim());
  EXPECT_FALSE(config.state_two());
  EXPECT_EQ(8, PassByFrondEnd("x").InitFromPack("kwsr.cfg", "/nonexistent/pack"));
}

TEST(PassByFrondEndTest, SecondStageStoresWholeFrames) {
  auto fe = Configured("--PassByFrondEnd.featureDim=40\n--PassByFrondEnd.state_two=true\n");
  redezur::testing::LogCapture log;
  const std::vector<float> v = Ramp(400);
  Push(fe.get(), v, 480);  // 3 frames
  EXPECT_EQ(3u, fe->NumFramesReady());
  // 100 bytes are 25 floats, fewer than the 40 of one row, so the count stays at 3.
  Push(fe.get(), v, 100);  // not a whole number of frames, none whole
  EXPECT_TRUE(log.Contains(std::string(kMultiplesError) + "40"));
  EXPECT_EQ(3u, fe->NumFramesReady());
  log.Clear();
  // 168 bytes are 42 floats: 40 make a frame and the last 2 are dropped with the error.
  Push(fe.get(), v, 4 * 40 + 8);  // one whole frame and a rest: the frame is kept
  EXPECT_TRUE(log.Contains(kMultiplesError));
  EXPECT_EQ(4u, fe->NumFramesReady());

  xnnFloatRuntimeMatrix m;
  EXPECT_EQ(2u, fe->PeekFeatures(2, m));
  EXPECT_EQ(40u, m.Rows());
  EXPECT_EQ(2u, m.Cols());
  // Each column is one frame, so column 1 starts at ramp value 40.
  EXPECT_EQ(40.0f, m.At(0, 1));
  EXPECT_EQ(4u, fe->NumFramesReady());
  EXPECT_EQ(3u, fe->SkipFeatures(3));
  // Asking for more than is stored gives what there is: 4 frames less the 3 skipped.
  EXPECT_EQ(1u, fe->ReadFeatures(5, m));
  EXPECT_EQ(1u, m.Cols());
  EXPECT_EQ(0.0f, m.At(0, 0));  // the fourth push's frame
  EXPECT_EQ(0u, fe->ReadFeatures(5, m));
  EXPECT_EQ(1u, m.Cols());  // untouched
  EXPECT_EQ(0u, fe->PeekFeatures(5, m));
  EXPECT_EQ(40u, m.Rows());  // the frame size, no frame
  EXPECT_EQ(0u, m.Cols());
  EXPECT_EQ(0u, fe->SkipFeatures(1));
}

TEST(PassByFrondEndTest, StackingBuildsFramesThreeRowsApart) {
  // 40 mel bins, 9 rows a frame.
  auto fe = Configured("--PassByFrondEnd.featureDim=360\n--PassByFrondEnd.melBins=40\n");
  const std::vector<float> first = Ramp(360);
  // 1440 bytes are 360 floats, the 9 rows needed before the first frame can exist. After that, 3
  // new rows (480 bytes) are enough for another.
  Push(fe.get(), first, 1440);
  EXPECT_EQ(1u, fe->NumFramesReady());
  const std::vector<float> rows = Ramp(120, 1000.0f);
  Push(fe.get(), rows, 480);
  ASSERT_EQ(2u, fe->NumFramesReady());
  xnnFloatRuntimeMatrix m;
  ASSERT_EQ(2u, fe->ReadFeatures(2, m));
  for (int r = 0; r < 360; ++r) EXPECT_EQ(static_cast<float>(r), m.At(r, 0));
  // Rows 4 to 9 of the first frame, then the three new rows.
  for (int r = 0; r < 240; ++r) ASSERT_EQ(static_cast<float>(r + 120), m.At(r, 1));
  // The newest rows sit at the bottom of the column, from entry 240 = 6 x 40 on.
  for (int r = 0; r < 120; ++r) ASSERT_EQ(1000.0f + r, m.At(240 + r, 1));
}

TEST(PassByFrondEndTest, StackingIgnoresPushesThatDoNotFit) {
  auto fe = Configured("--PassByFrondEnd.featureDim=360\n--PassByFrondEnd.melBins=40\n");
  const std::vector<float> v = Ramp(720);
  Push(fe.get(), v, 960);  // shorter than one whole frame at the start
  EXPECT_EQ(0u, fe->NumFramesReady());
  Push(fe.get(), v, 1440 + 4);  // not a multiple of 4 x (360 / 3)
  EXPECT_EQ(0u, fe->NumFramesReady());
  // Exactly 3 shows that the two pushes above left nothing behind. Had the 240 floats of the first
  // been kept, 840 floats would give 1 + (840 - 360) / 120 = 5 frames.
  Push(fe.get(), v, 1440 + 480 * 2);  // a frame and two shifts
  EXPECT_EQ(3u, fe->NumFramesReady());
  fe->Reset();
  EXPECT_EQ(0u, fe->NumFramesReady());
  Push(fe.get(), v, 480);  // after a reset a whole frame comes first again
  EXPECT_EQ(0u, fe->NumFramesReady());
}

TEST(PassByFrondEndTest, RefusesOtherInputAndSampleQueries) {
  auto fe = Configured("--PassByFrondEnd.featureDim=4\n--PassByFrondEnd.state_two=true\n");
  redezur::testing::LogCapture log;
  const std::vector<float> v = Ramp(8);
  Push(fe.get(), v, 32, 1);
  EXPECT_EQ(0u, fe->NumFramesReady());
  EXPECT_TRUE(log.Contains("only support raw feature input for PassByFrondEnd"));
  // Both 3, the helper's default, and 9999 are accepted as raw features, while 1 is refused. 32
  // bytes are 8 floats, two frames of 4.
  Push(fe.get(), v, 32, 9999);
  EXPECT_EQ(2u, fe->NumFramesReady());
  // Cleared so that the same message, checked again below, has to come from the sample queries.
  log.Clear();
  EXPECT_EQ(0, fe->NumSamplePerFrameShift());
  EXPECT_EQ(0, fe->NumSamplePerFrameWindow());
  EXPECT_EQ("", fe->StrInputType());
  EXPECT_TRUE(log.Contains("only support raw feature input for PassByFrondEnd"));
  EXPECT_EQ(30, fe->FrameShiftInMs());
}

TEST(PassByFrondEndTest, LongStreamReusesTheStore) {
  auto fe = Configured("--PassByFrondEnd.featureDim=4\n--PassByFrondEnd.state_two=true\n");
  const std::vector<float> v = Ramp(4 * 10);
  xnnFloatRuntimeMatrix m;
  for (int i = 0; i < 1000; ++i) {
    Push(fe.get(), v, v.size() * 4);
    // The two reads return 8 and 2 frames, which empties the store before the next push.
    ASSERT_EQ(10u, fe->ReadFeatures(8, m) + fe->ReadFeatures(8, m));
  }
  // 10,000 frames have passed through by now, so the capacity does not grow with the length of the
  // stream.
  EXPECT_EQ(100u, fe->store_capacity());
}

}  // namespace
}  // namespace deradudo
