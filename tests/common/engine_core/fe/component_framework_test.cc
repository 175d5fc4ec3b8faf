/*
 * Tests how frontend components pass frames to each other, using a small source that pushes frames
 * by hand into a Concatenator or a FeatureBuffer. Components are connected first and initialised
 * afterwards, source before successor, and then frames flow. The tests cover refusal of a frame by
 * a full or missing successor, the check of the frame length, the growth of the buffer's ring and
 * the messages for wrong wiring.
 */
#include <gtest/gtest.h>

#include <vector>

#include "common/engine_core/base/parse_options.h"
#include "common/engine_core/fe/concatenator.h"
#include "common/engine_core/fe/feature_buffer.h"
#include "testing/base/log_capture.h"

namespace deradudo {
namespace {

// A source with a fixed output dimension that emits given frames.
class FrameSource : public FrontendComponentInterface {
 public:
  // Nothing precedes this component that could supply a dimension, so both are set here, before
  // Init uses them.
  FrameSource(const std::string& name, int32_t dim) : FrontendComponentInterface(name) {
    input_dim_ = dim;
    output_dim_ = dim;
  }
  // output_ gets room for a single frame: output_dim_ rows and one column.
  void Init() override {
    FrontendComponentInterface::Init();
    output_.Resize(static_cast<uint64_t>(output_dim_), 1);
  }
  // Just the pointer is handed on, so the frame must hold output_dim_ values.
  bool Emit(const std::vector<float>& frame) { return PushToSuccessors(frame.data()); }
};

TEST(ComponentFramework, HandOverIsAllOrNothing) {
  FrameSource src("src", 2);
  FeatureBuffer roomy("roomy");
  Concatenator tight("tight");  // a fixed 128-frame ring
  // The growing buffer is connected ahead of the fixed ring. If frames were handed over one
  // successor at a time without asking all of them first, roomy would already have the frame when
  // tight refuses it.
  Connect(&roomy, &src);
  Connect(&tight, &src);
  src.Init();
  roomy.Init();
  tight.Init();
  const std::vector<float> frame = {1.0f, 2.0f};
  for (uint64_t i = 0; i < FrontendComponentInterface::kRingFrames; ++i) {
    ASSERT_TRUE(src.Emit(frame));
  }
  EXPECT_EQ(tight.NumFreeFrames(&src), 0u);
  EXPECT_FALSE(src.Emit(frame));
  // Neither successor took the refused frame.
  EXPECT_EQ(roomy.NumFrames(), FrontendComponentInterface::kRingFrames);
  EXPECT_EQ(tight.NumQueued(0), FrontendComponentInterface::kRingFrames);
}

TEST(ComponentFramework, NoSuccessorMeansRefusal) {
  FrameSource src("src", 3);
  src.Init();
  // With nobody to take it, the frame is reported as refused and not silently dropped.
  EXPECT_FALSE(src.Emit({1.0f, 2.0f, 3.0f}));
}

TEST(ComponentFramework, WrongLengthIsRefusedAndRingUnchanged) {
  FrameSource src("src", 3);
  Concatenator c("c");
  Connect(&c, &src);
  src.Init();
  c.Init();
  const float frame[4] = {1, 2, 3, 4};
  // Both a longer and a shorter frame than the source's dimension of 3 are refused, and neither
  // may leave a partial entry in the queue.
  EXPECT_FALSE(c.AcceptFrames(&src, frame, 4));
  EXPECT_FALSE(c.AcceptFrames(&src, frame, 2));
  EXPECT_EQ(c.NumQueued(0), 0u);
  EXPECT_TRUE(c.AcceptFrames(&src, frame, 3));
  EXPECT_EQ(c.NumQueued(0), 1u);
}

TEST(ComponentFramework, FeatureBufferGrowsAndKeepsOrder) {
  FrameSource src("src", 2);
  FeatureBuffer buffer("FeatureBuffer");
  Connect(&buffer, &src);
  src.Init();
  buffer.Init();
  for (int i = 0; i < 300; ++i) {
    ASSERT_TRUE(src.Emit({static_cast<float>(i), static_cast<float>(-i)}));
  }
  EXPECT_EQ(buffer.Frames().Cols(), 512u);  // 128 -> 256 -> 512
  xnnFloatRuntimeMatrix out;
  ASSERT_EQ(buffer.Frames().CopyRingColumns(300, out), 300u);
  for (uint64_t i = 0; i < 300; ++i) {
    // The second row is the negative of the first, so swapped rows or a shifted frame would show
    // at once.
    ASSERT_EQ(out.At(0, i), static_cast<float>(i));
    ASSERT_EQ(out.At(1, i), -static_cast<float>(i));
  }
  buffer.Reset();
  EXPECT_EQ(buffer.NumFrames(), 0u);
}

TEST(ComponentFramework, FeatureBufferGrowsAcrossAWrappedRing) {
  FrameSource src("src", 1);
  FeatureBuffer buffer("FeatureBuffer");
  Connect(&buffer, &src);
  src.Init();
  buffer.Init();
  int next_in = 0;
  int next_out = 0;
  // Wrap the ring first: 100 in, 60 out, then past the capacity.
  for (; next_in < 100; ++next_in) ASSERT_TRUE(src.Emit({static_cast<float>(next_in)}));
  for (; next_out < 60; ++next_out) buffer.Frames().PopColumn();
  // After 100 in and 60 out, 40 frames remain, and 88 more fill the 128 columns when 188 have come
  // in. By then the newest have wrapped round in front of the oldest, so growth has to put them
  // back in order and not just copy the columns.
  for (; next_in < 400; ++next_in) ASSERT_TRUE(src.Emit({static_cast<float>(next_in)}));
  xnnFloatRuntimeMatrix out;
  // Asking for more than is there gives what there is: 400 - 60 = 340 frames, beginning with frame
  // 60.
  const uint64_t n = buffer.Frames().CopyRingColumns(1000, out);
  ASSERT_EQ(n, 340u);
  for (uint64_t i = 0; i < n; ++i) ASSERT_EQ(out.At(0, i), static_cast<float>(60 + i));
}

TEST(ComponentFramework, SourcelessComponentWithoutDimensionIsReported) {
  redezur::testing::LogCapture log;
  Concatenator c("c");
  c.Init();
  EXPECT_TRUE(log.Contains("input dimension must be set for components with no processors"));
}

TEST(ComponentFramework, BufferWithoutSingleSourceIsReported) {
  redezur::testing::LogCapture log;
  FeatureBuffer buffer("FeatureBuffer", 4);
  buffer.Init();
  EXPECT_TRUE(log.Contains("must have exactly one preceding component"));
  FeatureBuffer empty("FeatureBuffer");
  // A null source stands for frames fed from outside. The buffer was given no dimension, so that
  // is what Init reports here, where the one above lacked a connection.
  Connect(&empty, nullptr);
  empty.Init();
  EXPECT_TRUE(log.Contains("input dimension not set"));
}

}  // namespace
}  // namespace deradudo
