/*
 * Checks two ways of handling feature frames: a ring that keeps the newest frames and copies
 * ranges back by frame index, and the recognizer's repacking of overlapping stacked frames into
 * rows without repeats. The values encode their frame or row and their bin, so a misplaced copy
 * shows as a wrong number. The second part needs a recognizer initialised from a config, because
 * the packing depends on the feature options and the frame shift set there.
 */
#include "common/engine_core/kwsr/recognizer/feature_window.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/engine_core/kwsr/recognizer/kwsr_recognizer.h"
#include "oracle_support.h"
#include "testing/base/temp_dir.h"

namespace deradudo {
namespace {

// Frame k of the block holds (base + k) * 10 + row.
xnnFloatRuntimeMatrix Block(int32_t dim, int32_t frames, int32_t base) {
  xnnFloatRuntimeMatrix m(dim, frames);
  for (int32_t k = 0; k < frames; ++k) {
    for (int32_t r = 0; r < dim; ++r) m.At(r, k) = static_cast<float>((base + k) * 10 + r);
  }
  return m;
}

TEST(KwsrFeatureWindowTest, KeepsTheNewestFramesInOrder) {
  KwsrFeatureWindow w(2, 3);
  // The last argument is the index of the block's first frame, so the next block starts at 2,
  // straight after frames 0 and 1.
  w.Record(Block(2, 2, 0), 2, 0);
  w.Record(Block(2, 3, 2), 3, 2);  // frames 0..4: 2, 3 and 4 stay, wrapping the ring
  EXPECT_EQ(3, w.count());
  struct Case {
    const char* name;
    int32_t a, b;
    // Counted in floats, not frames: frames 2 to 4 of two values need 6, so TooSmall with 5 gets
    // nothing rather than a part.
    int64_t room;
    std::vector<float> expected;  // empty: nothing copied
  } cases[] = {
      {"Wrapped", 2, 4, 6, {20, 21, 30, 31, 40, 41}},
      {"One", 3, 3, 2, {30, 31}},
      {"RolledOut", 1, 3, 6, {}},
      {"NotYet", 3, 5, 6, {}},
      {"TooSmall", 2, 4, 5, {}},
      {"Reversed", 4, 2, 6, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Eight floats leave two markers after the largest copy of six, which keeps the check after
    // the loop in bounds; an empty case checks out[0].
    std::vector<float> out(8, -1.0f);
    const int32_t n = w.Copy(out.data(), c.room, c.a, c.b);
    EXPECT_EQ(static_cast<int32_t>(c.expected.size() / 2), n);
    for (size_t i = 0; i < c.expected.size(); ++i) EXPECT_EQ(c.expected[i], out[i]);
    // Never past what was copied, nor past the room given.
    EXPECT_EQ(-1.0f, out[c.expected.size()]);
  }
  // Frame 3 could be copied before, so a count of 0 shows that clearing dropped it.
  w.Clear();
  std::vector<float> out(2);
  EXPECT_EQ(0, w.Copy(out.data(), 2, 3, 3));
}

TEST(KwsrRecognizerFeatureFramesTest, PacksStackedFramesIntoRows) {
  // 40 mel bins, 9 rows a frame, decoder frames 30 ms apart: 3 new rows each.
  redezur::testing::TempDir dir;
  redezur::testing::WriteFile(dir.File("kwsr.cfg"),
                              testing::ReadText(testing::OracleDir("feat/kwsr.cfg")) +
                                  "--PassByFrondEnd.featureDim=360\n--PassByFrondEnd.melBins=40\n");
  KwsrRecognizer rec(true);
  ASSERT_EQ(0, rec.InitFromFile(dir.File("kwsr.cfg"), testing::OracleDir("feat"), false));
  auto graph =
      testing::LoadKeywords(&rec, testing::ReadText(testing::OracleDir("feat/keywords.json")));
  ASSERT_NE(nullptr, graph);
  ASSERT_NEAR(0.03f, rec.FrameShift(), 1e-7);

  // Frame f is rows 3f .. 3f + 8; row r holds r * 100 + bin.
  auto frames = [] {
    std::vector<float> buffer;
    for (int f = 0; f < 4; ++f) {
      for (int r = 3 * f; r < 3 * f + 9; ++r) {
        for (int b = 0; b < 40; ++b) buffer.push_back(static_cast<float>(r * 100 + b));
      }
    }
    return buffer;
  };
  // Fresh keeps all 9 rows of frame 0 and 3 more from each later frame: 18 rows, or 6 frames of
  // 120. Continued keeps the last 3 rows of each of the 4 frames: rows 6 to 17, or 4 frames of
  // 120.
  struct Case {
    const char* name;
    bool continuation;
    int32_t dim, count, first_row, rows;
  } cases[] = {
      {"Fresh", false, 120, 6, 0, 18},
      {"Continued", true, 120, 4, 6, 12},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Buffer, dim and count are rewritten in place, so each case needs its own.
    std::vector<float> buffer = frames();
    int32_t dim = 360;
    int32_t count = 4;
    rec.GetFeatureFrames(buffer.data(), &dim, &count, c.continuation);
    EXPECT_EQ(c.dim, dim);
    EXPECT_EQ(c.count, count);
    ASSERT_EQ(c.rows * 40, dim * count);
    for (int i = 0; i < c.rows; ++i) {
      for (int b = 0; b < 40; ++b) {
        ASSERT_EQ(static_cast<float>((c.first_row + i) * 100 + b), buffer[i * 40 + b]);
      }
    }
  }
}

}  // namespace
}  // namespace deradudo
