// The evaluator's block logic, rings, lazy cache and failure paths on small
// hand-made networks, and the activation quantisers.

#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <random>

#include "common/engine_core/am/xnn_net/activation_quantizers.h"
#include "common/engine_core/am/xnn_net/layer_type.h"
#include "common/engine_core/am/xnn_net/layers/cfsmn_layer.h"
#include "common/engine_core/am/xnn_net/layers/log_softmax_layer.h"
#include "common/engine_core/am/xnn_net/xnn_network_evaluator.h"
#include "reference_runner.h"
#include "testing/base/log_capture.h"

namespace deradudo {
namespace {

using testing::FillRandom;
using F = xnnFloatRuntimeMatrix;

// Scores are requested frame by frame from small random networks, and the tests watch how the
// evaluator computes, keeps and drops its results. Each test appends layers to a network, hands
// the evaluator a pointer to it, gives features with their first frame number through SetFeatures,
// and then asks for scores. Block starts, ring counts and a counter in the last layer show when
// work was done, while kNoScore marks requests that cannot be answered. The quantiser tests stand
// apart and compare codes, scales and column sums with values worked out by hand.
constexpr float kNoScore = xnnNetworkEvaluator::kNoScore;

TEST(ActivationQuantizers, CodesScalesAndSums) {
  F x(2, 1);
  x.At(0, 0) = 1.0f;
  x.At(1, 0) = -0.5f;
  xnnFloat16RuntimeMatrix h;
  // The scale is the largest magnitude over 32767.5, so -0.5 gives -0.5 * 32767.5 = -16383.75,
  // which rounds to -16384.
  QuantizeActivationsInt16(h, x, 0);
  EXPECT_EQ(h.MaxAbs(), 1.0f);
  EXPECT_FLOAT_EQ(h.Scale(), 1.0f / 32767.5f);
  EXPECT_EQ(h.At(0, 0), 32767);  // saturated from 32767.5
  EXPECT_EQ(h.At(1, 0), -16384);
  // A last argument of 4 makes the codes 16 times smaller: 32767.5 / 16 = 2047.97, which rounds to
  // 2048 and no longer saturates.
  QuantizeActivationsInt16(h, x, 4);
  EXPECT_EQ(h.At(0, 0), 2048);

  F y(3, 1);
  y.At(0, 0) = -1.0f;
  y.At(1, 0) = 0.0f;
  y.At(2, 0) = 3.0f;
  xnnFloat8RuntimeMatrix b;
  // The range from -1 to 3 is spread over 255 steps and codes count from the minimum: 0 becomes (0
  // + 1) * 255 / 4 = 63.75, so 64. The column sum is then 0 + 64 + 255 = 319.
  QuantizeActivationsUint8(b, y, 0);
  EXPECT_EQ(b.Min(), -1.0f);
  EXPECT_EQ(b.Max(), 3.0f);
  EXPECT_FLOAT_EQ(b.Scale(), 4.0f / 255.0f);
  EXPECT_EQ(b.At(0, 0), 0);
  EXPECT_EQ(b.At(1, 0), 64);
  EXPECT_EQ(b.At(2, 0), 255);
  ASSERT_NE(b.ColSums(), nullptr);
  EXPECT_EQ(b.ColSums()[0], 319);

  // All zeros: scale 0 and zero codes, never a NaN turned into a code.
  F zeros(5, 3);
  // Both outputs still hold the earlier, smaller results, so this also checks that no old code or
  // sum survives a change of shape.
  QuantizeActivationsInt16(h, zeros, 4);
  EXPECT_EQ(h.Scale(), 0.0f);
  QuantizeActivationsUint8(b, zeros, 0);
  for (uint64_t k = 0; k < 3; ++k) {
    for (uint64_t r = 0; r < 5; ++r) {
      EXPECT_EQ(h.At(r, k), 0);
      EXPECT_EQ(b.At(r, k), 0);
    }
    EXPECT_EQ(b.ColSums()[k], 0);
  }
}

TEST(ActivationQuantizers, RepeatedShapesReuseTheColumnSums) {
  F x(4, 6);
  std::mt19937 rng(1);
  FillRandom(x, rng);
  xnnFloat8RuntimeMatrix b;
  QuantizeActivationsUint8(b, x, 0);
  const int32_t* first = b.ColSums();
  QuantizeActivationsUint8(b, x, 0);
  EXPECT_EQ(b.ColSums(), first);
  // A matrix sharing the sums keeps them; the quantiser then makes new ones.
  xnnFloat8RuntimeMatrix copy(b);
  // The copy still holds the first sums, so their memory cannot be handed out again and a
  // differing pointer proves a new allocation.
  QuantizeActivationsUint8(b, x, 0);
  EXPECT_NE(b.ColSums(), copy.ColSums());
  EXPECT_EQ(copy.ColSums(), first);
}

// Weights are stored with one row per input and one column per output, and the bias is a single
// column. The caller's generator advances with each call, so the order of calls decides the values
// a layer gets.
std::unique_ptr<XnnLinearLayer<F>> Affine(uint64_t in, uint64_t out, bool per_block,
                                          std::mt19937& rng) {
  auto layer = std::make_unique<XnnLinearLayer<F>>();
  layer->Weight().Resize(in, out);
  layer->Bias().Resize(out, 1);
  FillRandom(layer->Weight(), rng);
  FillRandom(layer->Bias(), rng);
  layer->SetPerBlock(per_block);
  return layer;
}

// Counts the range evaluations of the last layer.
class CountingLogSoftmax : public xnnLogSoftmaxLayer<F> {
 public:
  explicit CountingLogSoftmax(const XnnLinearLayer<F>& lin) : xnnLogSoftmaxLayer<F>(lin) {}
  // Counting before delegating leaves the scores as the base class computes them.
  void forwardPropRange(F& input, F& output, uint64_t first_row, uint64_t row_count) override {
    ++ranges;
    xnnLogSoftmaxLayer<F>::forwardPropRange(input, output, first_row, row_count);
  }
  int ranges = 0;
};

// A layer claiming a matrix type the evaluator does not run.
class OddTypeLayer : public XnnLinearLayer<F> {
 public:
  int32_t MatrixType() const override { return 7; }
};

TEST(NetworkEvaluator, BlocksStartAtTheRequestedFrameAndFramesOutsideScoreNothing) {
  std::mt19937 rng(2);
  xnnNetwork net;
  net.Append(Affine(2, 3, true, rng));
  // With 0 as its first number the evaluator falls back to a block size of 8.
  xnnNetworkEvaluator zero(&net, 0, 8, 8, 1.0f);
  EXPECT_EQ(zero.BlockSize(), 8u);
  xnnNetworkEvaluator eval(&net, 8, 8, 8, 1.0f);
  // 40 frames from frame 100 cover 100 to 139, so 99 and 140 are the nearest frames outside.
  F feats(2, 40);
  FillRandom(feats, rng);
  eval.SetFeatures(100, feats);
  EXPECT_EQ(eval.pdfLogLikelihood(99, 0, nullptr), kNoScore);
  EXPECT_EQ(eval.pdfLogLikelihood(140, 0, nullptr), kNoScore);
  EXPECT_EQ(eval.pdfLogLikelihood(100, 3, nullptr), kNoScore);  // past the output rows
  // Refused requests must not compute a block, so there is still no start.
  EXPECT_EQ(eval.BlockStart(), -1);
  EXPECT_NE(eval.pdfLogLikelihood(100, 0, nullptr), kNoScore);
  EXPECT_EQ(eval.BlockStart(), 100);
  // Frame 107 is the last of the block 100 to 107; frame 108 starts the next one.
  eval.pdfLogLikelihood(107, 2, nullptr);
  EXPECT_EQ(eval.BlockStart(), 100);
  eval.pdfLogLikelihood(108, 2, nullptr);
  EXPECT_EQ(eval.BlockStart(), 108);
  // New features start without a block; a reset forgets them.
  eval.SetFeatures(0, feats);
  EXPECT_EQ(eval.BlockStart(), -1);
  eval.Reset();
  EXPECT_EQ(eval.pdfLogLikelihood(0, 0, nullptr), kNoScore);
}

TEST(NetworkEvaluator, LookAheadSizesTheOutputRingsBelowAMemoryLayer) {
  std::mt19937 rng(3);
  xnnNetwork net;
  net.Append(Affine(2, 3, false, rng));
  auto cfsmn = std::make_unique<xnnCFSMNLayer<F>>();
  F left(3, 1), right(3, 3);
  ASSERT_TRUE(cfsmn->SetTaps(left, right, 1, 3, 1, 1, 3));
  // The network takes ownership below, so the typed pointer is kept first to query the layer
  // afterwards.
  xnnCFSMNLayer<F>* memory = cfsmn.get();
  net.Append(std::move(cfsmn));
  // The window of 7 is the 4 frames of a block plus the 3 that the memory layer looks ahead. The
  // layer below must therefore supply 3 extra frames, while the last layer needs none.
  xnnNetworkEvaluator eval(&net, 4, 7, 4, 1.0f);
  EXPECT_EQ(eval.Buffers(0).back()->Cols(), 3u);
  EXPECT_EQ(net.Layer(0)->LookaheadFrames(), 3);
  EXPECT_EQ(net.Layer(1)->LookaheadFrames(), 0);
  EXPECT_EQ(memory->WindowSize(), 7);
  EXPECT_EQ(memory->WindowShift(), 4);
  F feats(2, 7);
  FillRandom(feats, rng);
  eval.SetFeatures(0, feats);
  ASSERT_NE(eval.logLikelihood(0, nullptr), nullptr);
  EXPECT_EQ(eval.Buffers(0).back()->RingCount(), 3u);  // the look-ahead columns
  // Ending the utterance empties the ring, so the next one does not start with old columns.
  eval.EndUtterance();
  EXPECT_EQ(eval.Buffers(0).back()->RingCount(), 0u);
}

TEST(NetworkEvaluator, LazyScoresComputeEachRowOnceAndEqualFullScores) {
  std::mt19937 rng(4);
  xnnNetwork net;
  net.Append(Affine(3, 4, true, rng));
  auto top_linear = Affine(4, 5, true, rng);
  auto top = std::make_unique<CountingLogSoftmax>(*top_linear);
  top->LogPrior().Resize(5, 1);
  FillRandom(top->LogPrior(), rng, -2.0f, 0.0f);
  CountingLogSoftmax* counting = top.get();
  net.Append(std::move(top));
  xnnNetworkEvaluator lazy(&net, 8, 8, 8, 1.0f);
  // Both evaluators run the same layers, but this one has half the scale, hence the factor 2 in
  // the comparison below. It is not asked for a score until the range counts have been checked.
  xnnNetworkEvaluator full(&net, 8, 8, 8, 0.5f);
  F feats(3, 8);
  FillRandom(feats, rng);
  lazy.SetFeatures(0, feats);
  full.SetFeatures(0, feats);
  const float v = lazy.logLikelihood_lazy(2, 3, nullptr);
  EXPECT_EQ(counting->ranges, 1);
  EXPECT_EQ(lazy.logLikelihood_lazy(2, 3, nullptr), v);
  EXPECT_EQ(lazy.logLikelihood_lazy(5, 3, nullptr), lazy.logLikelihood_lazy(5, 3, nullptr));
  EXPECT_EQ(counting->ranges, 1);  // frames after 2 came with the first request
  // Another pdf is another output row, which costs one more range evaluation.
  lazy.logLikelihood_lazy(2, 4, nullptr);
  EXPECT_EQ(counting->ranges, 2);
  lazy.SetFeatures(0, feats);  // frames in order from the start again
  for (int32_t t = 0; t < 8; ++t) {
    for (int32_t pdf = 0; pdf < 5; ++pdf) {
      EXPECT_FLOAT_EQ(lazy.logLikelihood_lazy(t, pdf, nullptr),
                      2.0f * full.pdfLogLikelihood(t, pdf, nullptr));
    }
  }
  EXPECT_EQ(lazy.logLikelihood_lazy(8, 0, nullptr), kNoScore);
}

TEST(NetworkEvaluator, RefusedLayersAndEmptyNetworksScoreNothing) {
  redezur::testing::LogCapture log;
  std::mt19937 rng(5);
  xnnNetwork net;
  net.Append(Affine(2, 2, true, rng));
  auto odd = std::make_unique<OddTypeLayer>();
  // The sizes fit both neighbours, so the matrix type is the one thing left to refuse.
  odd->Weight().Resize(2, 2);
  odd->Bias().Resize(2, 1);
  net.Append(std::move(odd));
  net.Append(Affine(2, 2, true, rng));
  xnnNetworkEvaluator eval(&net, 4, 4, 4, 1.0f);
  F feats(2, 4);
  eval.SetFeatures(0, feats);
  EXPECT_EQ(eval.pdfLogLikelihood(0, 0, nullptr), kNoScore);
  EXPECT_TRUE(log.Contains("unsupported matrix type"));
  EXPECT_EQ(eval.BlockStart(), -1);
  // After the refusal the lazy call is expected to give exactly 0, where pdfLogLikelihood gave
  // kNoScore.
  EXPECT_EQ(eval.logLikelihood_lazy(0, 0, nullptr), 0.0f);

  xnnNetwork empty;
  // Clearing the log keeps messages of the first network from satisfying the next check.
  log.Clear();
  xnnNetworkEvaluator none(&empty, 4, 4, 4, 1.0f);
  EXPECT_TRUE(log.Contains("layer size illegal"));
  EXPECT_EQ(none.NumPdfs(), 0u);
  none.SetFeatures(0, feats);
  EXPECT_EQ(none.pdfLogLikelihood(0, 0, nullptr), kNoScore);
  EXPECT_EQ(none.logLikelihood(0, nullptr), nullptr);
  none.EndUtterance();

  xnnNetwork single;
  single.Append(Affine(2, 2, true, rng));
  xnnNetworkEvaluator one(&single, 4, 4, 4, 1.0f);
  one.EndUtterance();  // nothing to reset below the last layer
  one.SetFeatures(0, feats);
  // With one plain affine layer the lazy and the full path must agree exactly, not just closely.
  EXPECT_EQ(one.logLikelihood_lazy(1, 1, nullptr), one.logLikelihood(1, nullptr)[1]);
}

}  // namespace
}  // namespace deradudo
