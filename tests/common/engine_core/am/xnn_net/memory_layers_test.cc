// The CFSMN and deep CFSMN layers on their own: taps against numpy, the
// streaming protocol of their history and output rings, quantised forms
// and bodies.

#include <gtest/gtest.h>

#include <cstring>
#include <iterator>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "common/engine_core/am/xnn_net/layer_type.h"
#include "common/engine_core/am/xnn_net/layers/cfsmn_layer.h"
#include "common/engine_core/am/xnn_net/layers/deep_cfsmn_layer.h"
#include "common/engine_core/am/xnn_net/xnn_network.h"
#include "common/engine_core/am/xnn_net/xnn_network_evaluator.h"
#include "common/engine_core/base/byte_buffer.h"
#include "layer_harness.h"
#include "reference_runner.h"
#include "testing/base/log_capture.h"

namespace deradudo {
namespace {

using testing::FillRandom;
using testing::MaxAbsDiff;
using testing::ReferenceRunner;
using testing::RunLayer;
using F = xnnFloatRuntimeMatrix;
using H = xnnFloat16RuntimeMatrix;
using B = xnnFloat8RuntimeMatrix;

struct Taps {
  int64_t l_order, r_order, l_stride, r_stride;
};

xnnCFSMNLayer<F> RandomCfsmn(uint64_t dim, Taps taps, std::mt19937& rng) {
  F left(dim, taps.l_order), right(dim, taps.r_order);
  FillRandom(left, rng);
  FillRandom(right, rng);
  xnnCFSMNLayer<F> layer;
  EXPECT_TRUE(layer.SetTaps(left, right, taps.l_order, taps.r_order, taps.l_stride, taps.r_stride,
                            static_cast<int64_t>(dim)));
  return layer;
}

xnnDeepCFSMNLayer<F> RandomDeep(uint64_t proj, uint64_t hid, Taps taps, std::mt19937& rng) {
  F left(proj, taps.l_order), right(proj, taps.r_order), lin(hid, proj), bias(hid, 1),
      project(proj, hid);
  FillRandom(left, rng);
  FillRandom(right, rng);
  FillRandom(lin, rng, -0.5f, 0.5f);
  FillRandom(bias, rng, -0.2f, 0.5f);
  FillRandom(project, rng, -0.5f, 0.5f);
  xnnDeepCFSMNLayer<F> layer;
  EXPECT_TRUE(
      layer.Set({&left, &right, &lin, &bias, &project, taps.l_order, taps.r_order, taps.l_stride,
                 taps.r_stride, static_cast<int64_t>(hid), static_cast<int64_t>(proj)}));
  return layer;
}

// Each case runs the layer over the whole utterance in one block and in
// blocks of window_shift frames; with left taps only, both equal the
// reference (the history ring carries the past exactly).
struct MemoryCase {
  const char* name;
  Taps taps;
  int64_t window;  // frames per block in the streamed run
};
const MemoryCase kMemoryCases[] = {
    {"LeftOnlyShortHistory", {3, 0, 1, 0}, 4},
    {"LeftOnlyHistoryLongerThanBlock", {4, 0, 2, 0}, 3},
    {"LeftAndRightWholeUtterance", {3, 2, 1, 2}, 0},
};

template <class Layer>
void Stream(Layer& layer, const F& x, int64_t window, F* out) {
  out->Resize(x.Rows(), x.Cols());
  xnnBufferList buffers;
  layer.CreateBuffers(buffers);
  for (uint64_t first = 0; first < x.Cols(); first += window) {
    const uint64_t count = std::min<uint64_t>(window, x.Cols() - first);
    F block(x.Rows(), count), y;
    for (uint64_t k = 0; k < count; ++k) {
      for (uint64_t r = 0; r < x.Rows(); ++r) block.At(r, k) = x.At(r, first + k);
    }
    RunLayer(layer, block, y, &buffers);
    ASSERT_EQ(y.Cols(), count);
    for (uint64_t k = 0; k < count; ++k) {
      for (uint64_t r = 0; r < x.Rows(); ++r) out->At(r, first + k) = y.At(r, k);
    }
  }
  layer.ReleaseBuffers(buffers);
}

template <class W, bool kDeep>
void RunMemoryCases(float tolerance) {
  std::mt19937 rng(21);
  ReferenceRunner ref;
  F streamed[std::size(kMemoryCases)];
  for (size_t i = 0; i < std::size(kMemoryCases); ++i) {
    const MemoryCase& c = kMemoryCases[i];
    const std::string p = "c" + std::to_string(i) + "_";
    F x(6, 13);
    FillRandom(x, rng);
    const int64_t window = c.window ? c.window : static_cast<int64_t>(x.Cols());
    if constexpr (kDeep) {
      auto f = RandomDeep(6, 9, c.taps, rng);
      f.SetBatchSizes(window, window);
      xnnDeepCFSMNLayer<W> layer(f);
      Stream(layer, x, window, &streamed[i]);
      ref.Put(p + "lin", f.Linearity());
      ref.Put(p + "proj", f.Project());
      ref.Put(p + "bias", f.Bias());
      ref.Put(p + "left", f.LeftFilter());
      ref.Put(p + "right", f.RightFilter());
    } else {
      auto f = RandomCfsmn(6, c.taps, rng);
      f.SetBatchSizes(window, window);
      xnnCFSMNLayer<W> layer(f);
      Stream(layer, x, window, &streamed[i]);
      ref.Put(p + "left", f.LeftFilter());
      ref.Put(p + "right", f.RightFilter());
    }
    ref.Put(p + "x", x);
    ref.Set(p + "l_stride", c.taps.l_stride);
    ref.Set(p + "r_stride", c.taps.r_stride);
  }
  ref.Set("cases", std::size(kMemoryCases));
  if (!ref.Run(kDeep ? "deep_cfsmn" : "cfsmn")) GTEST_SKIP() << ref.Skipped();
  for (size_t i = 0; i < std::size(kMemoryCases); ++i) {
    F want;
    ref.Get("c" + std::to_string(i) + "_y", &want);
    EXPECT_LE(MaxAbsDiff(streamed[i], want), tolerance) << kMemoryCases[i].name;
  }
}

// The quantising constructors double as copies for the float kind.
TEST(CfsmnLayer, StreamedAndWholeMatchReference) { RunMemoryCases<F, false>(1e-5f); }
TEST(CfsmnLayer, Int16WithinToleranceOfFloat) { RunMemoryCases<H, false>(4e-3f); }
TEST(CfsmnLayer, Uint8WithinToleranceOfFloat) { RunMemoryCases<B, false>(0.03f); }
TEST(DeepCfsmnLayer, StreamedAndWholeMatchReference) { RunMemoryCases<F, true>(1e-5f); }
TEST(DeepCfsmnLayer, Int16WithinToleranceOfFloat) { RunMemoryCases<H, true>(6e-3f); }
TEST(DeepCfsmnLayer, Uint8WithinToleranceOfFloat) { RunMemoryCases<B, true>(0.06f); }

TEST(CfsmnLayer, OutputRingColumnsAreTakenAndHistoryFollowsTheNewFrames) {
  std::mt19937 rng(4);
  auto layer = RandomCfsmn(2, {2, 1, 1, 1}, rng);
  layer.SetBatchSizes(3, 2);
  EXPECT_EQ(layer.HistoryFrames(), 1);
  xnnBufferList buffers;
  layer.CreateBuffers(buffers);
  ASSERT_EQ(buffers.size(), 2u);
  // A block whose every column is in the output ring computes nothing and
  // still moves the history on by the new frames.
  F& ring = *buffers.back();
  ring.Reserve(2, 3);
  const float stored[3][2] = {{1, 2}, {3, 4}, {5, 6}};
  for (const auto& c : stored) ring.PushColumn(c, 2);
  F x(2, 3), y;
  FillRandom(x, rng);
  layer.forwardProp(x, y, buffers);
  ASSERT_EQ(y.Cols(), 2u);  // window_shift_ 2 + look-ahead 0
  EXPECT_EQ(y.At(1, 1), 4.0f);
  EXPECT_EQ(buffers.front()->RingCount(), 2u);
  // A short block (one frame for a shift of 2) drops one further old frame.
  F one(2, 1);
  ring.ResetRing();
  layer.forwardProp(one, y, buffers);
  EXPECT_EQ(buffers.front()->RingCount(), 1u);
  layer.ResetState(buffers);
  EXPECT_EQ(buffers.front()->RingCount(), 0u);
}

TEST(CfsmnLayer, BodiesRoundTripAndMisfitFiltersAreRefused) {
  std::mt19937 rng(8);
  auto f = RandomCfsmn(4, {2, 0, 1, 0}, rng);
  xnnCFSMNLayer<H> h(f);
  ByteBuffer body;
  h.Serialize(body);
  xnnCFSMNLayer<H> back;
  ASSERT_TRUE(back.Deserialize(body));
  EXPECT_EQ(back.LeftFilter().Scale(), h.LeftFilter().Scale());
  EXPECT_EQ(back.RightFilter().Cols(), 0u);
  EXPECT_EQ(back.HistoryFrames(), 0);

  F left(4, 3), right;
  xnnCFSMNLayer<F> bad;
  EXPECT_FALSE(bad.SetTaps(left, right, 2, 0, 1, 0, 4));  // 3 filter columns for 2 taps
  EXPECT_FALSE(bad.SetTaps(left, right, 3, 0, 1, 0, 5));  // 4 rows for dimension 5
  xnnCFSMNLayer<F> wrong_body = RandomCfsmn(4, {2, 0, 1, 0}, rng);
  ByteBuffer bad_body;
  wrong_body.Serialize(bad_body);
  // Claim a right filter that the body does not carry.
  const size_t r_order_at = bad_body.size() - 4 * 8;
  int64_t one = 1;
  std::memcpy(const_cast<uint8_t*>(bad_body.data()) + r_order_at, &one, 8);
  xnnCFSMNLayer<F> refused;
  EXPECT_FALSE(refused.Deserialize(bad_body));

  // Taps reaching further than 65536 frames: nothing in a model backs the
  // history ring they would reserve, so the layer is refused, reserves no
  // history and asks for no look-ahead.
  EXPECT_FALSE(bad.SetTaps(left, right, 3, 0, 1 << 15, 0, 4));
  F right1(4, 1);
  EXPECT_FALSE(bad.SetTaps(left, right1, 3, 1, 1, int64_t{1} << 40, 4));
  ByteBuffer far_body;
  RandomCfsmn(4, {3, 1, 1, 1}, rng).Serialize(far_body);
  const int64_t far = int64_t{1} << 40;
  for (size_t at : {far_body.size() - 3 * 8, far_body.size() - 2 * 8}) {  // l_stride_, r_stride_
    ByteBuffer copy = far_body;
    std::memcpy(const_cast<uint8_t*>(copy.data()) + at, &far, 8);
    xnnCFSMNLayer<F> too_far;
    EXPECT_FALSE(too_far.Deserialize(copy));
    EXPECT_EQ(too_far.HistoryFrames(), 0);
    xnnBufferList buffers;
    too_far.CreateBuffers(buffers);
    EXPECT_EQ(buffers.front()->Cols(), 0u);
  }
}

TEST(DeepCfsmnLayer, BodyRoundTripsAndLogsItsCounts) {
  std::mt19937 rng(10);
  auto f = RandomDeep(4, 5, {2, 1, 1, 1}, rng);
  ByteBuffer body;
  redezur::testing::LogCapture log;
  f.Serialize(body);
  xnnDeepCFSMNLayer<F> back;
  ASSERT_TRUE(back.Deserialize(body));
  for (const char* step : {"Serialize", "Deserialize"}) {
    const std::string counts = std::string(step) +
                               ": l_order_=2, r_order_=1, l_stride_=1, r_stride_=1, hid_size_=5, "
                               "proj_size_=4window_size_=";
    EXPECT_TRUE(log.Contains(" " + counts)) << step << ": " << log.Text();
  }
  EXPECT_TRUE(log.Contains(", window_shift_")) << log.Text();
  EXPECT_FALSE(log.Contains("this->")) << log.Text();
  EXPECT_EQ(back.HidSize(), 5);
  EXPECT_EQ(back.HistoryFrames(), 1);
  F x(4, 6), y1, y2;
  FillRandom(x, rng);
  RunLayer(f, x, y1);
  RunLayer(back, x, y2);
  EXPECT_EQ(MaxAbsDiff(y1, y2), 0.0f);
}

// Evaluation changes nothing in a layer: two evaluators on one network, on
// two threads at once, score exactly what one evaluator scores alone.
std::vector<float> ScoreUtterances(xnnNetwork* net, const F& feats, int rounds) {
  xnnNetworkEvaluator eval(net, 80, 80, 80, 1.0f);
  std::vector<float> scores;
  const uint64_t dim = net->Layer(net->Size() - 1)->OutputDim();
  for (int round = 0; round < rounds; ++round) {
    eval.SetFeatures(0, feats);
    for (uint64_t t = 0; t < feats.Cols(); ++t) {
      // Frames the look-ahead has not reached yet have no column.
      const float* y = eval.logLikelihood(static_cast<int32_t>(t), nullptr);
      if (y != nullptr) scores.insert(scores.end(), y, y + dim);
    }
    eval.EndUtterance();
  }
  return scores;
}

TEST(MemoryLayers, OneNetworkScoresAlikeFromTwoThreads) {
  std::mt19937 rng(31);
  xnnNetwork net;
  net.Append(std::make_unique<xnnDeepCFSMNLayer<F>>(RandomDeep(4, 9, {3, 2, 1, 1}, rng)));
  net.Append(std::make_unique<xnnDeepCFSMNLayer<H>>(RandomDeep(4, 7, {2, 1, 1, 1}, rng)));
  net.Append(std::make_unique<xnnCFSMNLayer<F>>(RandomCfsmn(4, {2, 2, 1, 1}, rng)));
  net.Append(std::make_unique<xnnCFSMNLayer<B>>(RandomCfsmn(4, {3, 1, 2, 1}, rng)));
  // Different lengths on the two threads: work sized for one never fits the other.
  F short_feats(4, 21), long_feats(4, 67);
  FillRandom(short_feats, rng);
  FillRandom(long_feats, rng);
  constexpr int kRounds = 40;
  const std::vector<float> want_short = ScoreUtterances(&net, short_feats, kRounds);
  const std::vector<float> want_long = ScoreUtterances(&net, long_feats, kRounds);
  ASSERT_GE(want_short.size(), kRounds * 4u * 16u);
  ASSERT_GE(want_long.size(), kRounds * 4u * 48u);
  std::vector<float> got_short, got_long;
  std::thread a([&] { got_short = ScoreUtterances(&net, short_feats, kRounds); });
  std::thread b([&] { got_long = ScoreUtterances(&net, long_feats, kRounds); });
  a.join();
  b.join();
  EXPECT_EQ(got_short, want_short);
  EXPECT_EQ(got_long, want_long);
}

}  // namespace
}  // namespace deradudo
