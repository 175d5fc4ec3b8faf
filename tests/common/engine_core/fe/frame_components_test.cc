/*
 * Tests the components that work on whole frames: delta filters, context expansion, decimation and
 * the joining of two sources. Most tests use Chain, which feeds frames from outside into the
 * component and gathers its output in a buffer. Components that look ahead hold frames back until
 * enough later ones have come or the input is declared finished, so many tests check the output
 * both before and after Finish. Options must be read before the Chain is built, because its
 * constructor already calls Init.
 */
#include <gtest/gtest.h>

#include <vector>

#include "common/engine_core/base/parse_options.h"
#include "common/engine_core/fe/concatenator.h"
#include "common/engine_core/fe/context_expansion.h"
#include "common/engine_core/fe/decimate.h"
#include "common/engine_core/fe/delta.h"
#include "common/engine_core/fe/feature_buffer.h"
#include "testing/base/log_capture.h"

namespace deradudo {
namespace {

// External frames -> component under test -> output buffer.
class Chain {
 public:
  // Everything is connected before the first Init, and Init runs from front to back, so the stage
  // can take its dimension from input_ and out_ from the stage. The stage stays the caller's and
  // must outlive the chain.
  Chain(FrontendComponentInterface* stage, int32_t dim) : input_("in", dim), stage_(stage) {
    Connect(&input_, nullptr);
    Connect(stage_, &input_);
    Connect(&out_, stage_);
    input_.Init();
    stage_->Init();
    out_.Init();
  }
  // The frame moves in two steps, from input_ into the stage and from the stage into out_. A false
  // result means that one of the steps refused.
  bool Push(const std::vector<float>& frame) {
    if (!input_.AcceptFrames(nullptr, frame.data(), frame.size())) return false;
    return input_.ProcessFrames() && stage_->ProcessFrames();
  }
  bool Finish() { return stage_->InputFinished(); }
  // Copies the frames without taking them out, so a later call returns the earlier frames again
  // together with the new ones.
  std::vector<std::vector<float>> Frames() {
    std::vector<std::vector<float>> frames;
    xnnFloatRuntimeMatrix m;
    const uint64_t n = out_.Frames().CopyRingColumns(100000, m);
    for (uint64_t f = 0; f < n; ++f) frames.emplace_back(m.Col(f), m.Col(f) + m.Rows());
    return frames;
  }
  FeatureBuffer& Out() { return out_; }

 private:
  FeatureBuffer input_;
  FrontendComponentInterface* stage_;
  FeatureBuffer out_{"FeatureBuffer"};
};

TEST(DeltaTest, FiltersOfOrderOneAndTwo) {
  ParseOptions opts("t");
  Delta d1(&opts, "Delta", 1);
  Delta d2(&opts, "DeltaDelta", 2);
  d1.SetInputDim(1);
  d2.SetInputDim(1);
  d1.Init();
  d2.Init();
  // The first filter is i / 10 for i from -2 to 2, where 10 = 4 + 1 + 0 + 1 + 4. The second is the
  // first one convolved with itself, hence 9 values; its middle is -(0.04 + 0.01 + 0.01 + 0.04) =
  // -0.1.
  const std::vector<float> f1 = {-0.2f, -0.1f, 0.0f, 0.1f, 0.2f};
  const std::vector<float> f2 = {0.04f, 0.04f, 0.01f, -0.04f, -0.1f, -0.04f, 0.01f, 0.04f, 0.04f};
  ASSERT_EQ(d1.Filter().size(), f1.size());
  ASSERT_EQ(d2.Filter().size(), f2.size());
  for (size_t i = 0; i < f1.size(); ++i) EXPECT_NEAR(d1.Filter()[i], f1[i], 1e-6f);
  for (size_t i = 0; i < f2.size(); ++i) EXPECT_NEAR(d2.Filter()[i], f2[i], 1e-6f);
}

TEST(DeltaTest, PadsTheEdgesAndEmitsOneFramePerInput) {
  ParseOptions opts("t");
  Delta delta(&opts, "Delta", 1);
  Chain chain(&delta, 1);
  const float a = 1.0f, b = 4.0f, c = 9.0f;
  ASSERT_TRUE(chain.Push({a}));
  ASSERT_TRUE(chain.Push({b}));
  ASSERT_TRUE(chain.Push({c}));
  auto frames = chain.Frames();
  ASSERT_EQ(frames.size(), 1u);
  // The first frame needs two later ones, so it appears with the third push. Copies of A fill the
  // two places before it: 0.1 * 3 + 0.2 * 8 = 1.9.
  EXPECT_NEAR(frames[0][0], 0.1f * (b - a) + 0.2f * (c - a), 1e-5f);
  EXPECT_TRUE(chain.Finish());
  frames = chain.Frames();
  ASSERT_EQ(frames.size(), 3u);
  // Frame B: A B C C C around it; frame C: B C C C C.
  EXPECT_NEAR(frames[1][0], -0.2f * a - 0.1f * a + 0.1f * c + 0.2f * c, 1e-5f);
  // The last frame has no successors, so C stands in for them: -0.2 - 0.4 + 0.9 + 1.8 = 2.1.
  EXPECT_NEAR(frames[2][0], -0.2f * a - 0.1f * b + 0.1f * c + 0.2f * c, 1e-5f);
}

TEST(DeltaTest, WindowBelowOneIsReportedAndZeroRefused) {
  redezur::testing::LogCapture log;
  ParseOptions opts("t");
  Delta delta(&opts, "Delta", 1);
  ASSERT_EQ(opts.ReadConfigString("--Delta::delta-window=0\n"), 0);
  delta.SetInputDim(1);
  // A window of 0 is both logged and refused with an exception, so the capture has to be in place
  // before Init.
  EXPECT_THROW(delta.Init(), std::runtime_error);
  EXPECT_TRUE(log.Contains("delta window size 0 must be greater than or equal to 1"));
}

TEST(ContextExpansionTest, SplicesWithEdgeCopies) {
  ParseOptions opts("t");
  ContextExpansion ce(&opts, "ContextExpansion");
  Chain chain(&ce, 1);
  // By default five frames before and five after are joined to the current one: 5 + 1 + 5 = 11
  // values.
  EXPECT_EQ(ce.OutputDim(), 11);
  for (float v : {1.0f, 2.0f, 3.0f}) ASSERT_TRUE(chain.Push({v}));
  // The first frame waits for five later ones and just two have come, so nothing is out before
  // Finish.
  EXPECT_TRUE(chain.Frames().empty());
  EXPECT_TRUE(chain.Finish());
  const auto frames = chain.Frames();
  ASSERT_EQ(frames.size(), 3u);
  // The frame itself is at index 5. Missing neighbours on the left are copies of the first frame,
  // those on the right copies of the last.
  EXPECT_EQ(frames[0], (std::vector<float>{1, 1, 1, 1, 1, 1, 2, 3, 3, 3, 3}));
  EXPECT_EQ(frames[1], (std::vector<float>{1, 1, 1, 1, 1, 2, 3, 3, 3, 3, 3}));
  EXPECT_EQ(frames[2], (std::vector<float>{1, 1, 1, 1, 2, 3, 3, 3, 3, 3, 3}));
}

TEST(ContextExpansionTest, ZeroContextPassesFramesUnchanged) {
  ParseOptions opts("t");
  ContextExpansion ce(&opts, "ContextExpansion");
  ASSERT_EQ(opts.ReadConfigString("--ContextExpansion::minus=0\n--ContextExpansion::plus=0\n"), 0);
  Chain chain(&ce, 2);
  ASSERT_TRUE(chain.Push({1.0f, 2.0f}));
  ASSERT_TRUE(chain.Push({3.0f, 4.0f}));
  // Without context there is nothing to wait for, so both frames are out before Finish.
  const auto frames = chain.Frames();
  ASSERT_EQ(frames.size(), 2u);
  EXPECT_EQ(frames[1], (std::vector<float>{3.0f, 4.0f}));
}

TEST(PaddingTest, PaddingAtRingCapacityRefusesTheFirstFrame) {
  ParseOptions opts("t");
  ContextExpansion ce(&opts, "ContextExpansion");
  Delta delta(&opts, "Delta", 2);
  // Both settings need 128 frames of padding ahead of the first one: directly for the expansion,
  // and as 2 * 64 for the second-order delta, whose filter reaches out by twice its window. That
  // fills the 128-frame ring and leaves no place for the frame itself.
  ASSERT_EQ(opts.ReadConfigString("--ContextExpansion::minus=128\n--Delta::delta-window=64\n"), 0);
  ce.SetInputDim(1);
  delta.SetInputDim(1);
  ce.Init();
  delta.Init();
  const float f = 1.0f;
  EXPECT_FALSE(ce.AcceptFrames(nullptr, &f, 1));
  EXPECT_FALSE(delta.AcceptFrames(nullptr, &f, 1));
}

// One setting of factor and begin frame, with the frame numbers that should get through.
struct DecimateCase {
  int32_t factor;
  int32_t begin;
  std::vector<float> kept;  // of frames 0 .. 9
};

TEST(DecimateTest, KeepsFramesCongruentToTheBeginFrame) {
  // Frame i passes when (i - begin) leaves no remainder on division by factor. The begin frame is
  // thus a phase and not a start: with factor 3 and begin 4, frame 1 already passes. Factor 0
  // keeps the begin frame alone, and -1 divides every number, so all frames stay.
  const DecimateCase cases[] = {
      {3, 0, {0, 3, 6, 9}}, {3, 1, {1, 4, 7}},
      {3, 4, {1, 4, 7}},  // remainder of -3 is 0
      {0, 2, {2}},          {-1, 0, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9}},
  };
  for (const DecimateCase& c : cases) {
    ParseOptions opts("t");
    Decimate dec(&opts, "Decimate", c.factor);
    ASSERT_EQ(opts.ReadConfigString("--Decimate::begin-frame=" + std::to_string(c.begin) + "\n"),
              0);
    Chain chain(&dec, 1);
    for (int i = 0; i < 10; ++i) ASSERT_TRUE(chain.Push({static_cast<float>(i)}));
    std::vector<float> kept;
    for (const auto& f : chain.Frames()) kept.push_back(f[0]);
    EXPECT_EQ(kept, c.kept) << "factor " << c.factor << " begin " << c.begin;
    // Reset restarts the count: the same frames pass again.
    dec.Reset();
    // The output buffer keeps its frames when the stage is reset, so it must be emptied too, or
    // the first run would be counted again.
    chain.Out().Reset();
    for (int i = 0; i < 10; ++i) ASSERT_TRUE(chain.Push({static_cast<float>(i)}));
    std::vector<float> again;
    for (const auto& f : chain.Frames()) again.push_back(f[0]);
    EXPECT_EQ(again, c.kept);
  }
}

TEST(SingleSourceTest, ASecondSourceRaises) {
  ParseOptions opts("t");
  Delta delta(&opts, "Delta", 1);
  ContextExpansion ce(&opts, "ContextExpansion");
  Decimate dec(&opts, "Decimate", 2);
  FeatureBuffer src("src", 1);
  for (FrontendComponentInterface* c :
       std::vector<FrontendComponentInterface*>{&delta, &ce, &dec}) {
    Connect(c, &src);
    c->Init();
    const float f = 1.0f;
    // Just has to be a component other than the connected one; its address is all that matters,
    // and it need not be set up.
    FrontendComponentInterface* other =
        c == &delta ? static_cast<FrontendComponentInterface*>(&dec) : &delta;
    // The length is right, so the exception is due to the unknown source. A wrong length, by
    // contrast, is answered with false.
    EXPECT_THROW(c->AcceptFrames(other, &f, 1), std::runtime_error) << c->Name();
  }
}

TEST(ConcatenatorTest, JoinsWhileBothSourcesHaveFrames) {
  FeatureBuffer a("a", 13);
  FeatureBuffer b("b", 3);
  Concatenator concat("Concatenator");
  FeatureBuffer out("FeatureBuffer");
  Connect(&a, nullptr);
  Connect(&b, nullptr);
  // The order of these calls fixes the layout: a becomes source 0 and fills rows 0 to 12, b fills
  // rows 13 to 15.
  Connect(&concat, &a);
  Connect(&concat, &b);
  Connect(&out, &concat);
  a.Init();
  b.Init();
  concat.Init();
  out.Init();
  ASSERT_EQ(concat.OutputDim(), 16);
  std::vector<float> fa(13), fb(3);
  for (int i = 0; i < 3; ++i) {
    // The value tells frame and position apart: 100 * i + k, so 205 is element 5 of frame 2.
    for (size_t k = 0; k < 13; ++k) fa[k] = static_cast<float>(100 * i + static_cast<int>(k));
    ASSERT_TRUE(a.AcceptFrames(nullptr, fa.data(), 13));
  }
  fb = {-1.0f, -2.0f, -3.0f};
  ASSERT_TRUE(b.AcceptFrames(nullptr, fb.data(), 3));
  // The sources first move their frames into the queues of concat, three from a and one from b.
  // Joining then stops after one frame, when b's queue is empty, and 3 - 1 = 2 remain for a.
  ASSERT_TRUE(a.ProcessFrames());
  ASSERT_TRUE(b.ProcessFrames());
  EXPECT_TRUE(concat.ProcessFrames());
  ASSERT_EQ(out.NumFrames(), 1u);
  EXPECT_EQ(concat.NumQueued(0), 2u);  // the source that ran ahead stays queued
  xnnFloatRuntimeMatrix m;
  out.Frames().CopyRingColumns(1, m);
  EXPECT_EQ(m.At(0, 0), 0.0f);
  EXPECT_EQ(m.At(12, 0), 12.0f);
  EXPECT_EQ(m.At(13, 0), -1.0f);
  EXPECT_EQ(m.At(15, 0), -3.0f);
}

}  // namespace
}  // namespace deradudo
