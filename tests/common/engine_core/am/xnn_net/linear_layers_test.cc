// The affine family against numpy/torch in all three weight kinds, and the
// activation edge cases that a reference comparison does not reach.

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <iterator>
#include <memory>
#include <random>
#include <string>

#include "common/engine_core/am/xnn_net/layer_type.h"
#include "common/engine_core/am/xnn_net/layers/block_softmax_layer.h"
#include "common/engine_core/am/xnn_net/layers/fused_activation_layers.h"
#include "common/engine_core/am/xnn_net/layers/log_softmax_layer.h"
#include "common/engine_core/am/xnn_net/layers/pure_relu_layer.h"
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

// These numbers are also sent to the reference run as each case's activation, so both sides have
// to agree on them.
enum Activation { kNone = 0, kRelu = 1, kSigmoid = 2, kSoftmax = 3, kLogSoftmax = 4 };

// The weight has a row per input and a column per output unit, and the bias is a column with a
// value per unit. Weights are drawn before the bias, and changing that order changes the data a
// given seed produces.
XnnLinearLayer<F> RandomLinear(uint64_t in, uint64_t out, std::mt19937& rng) {
  XnnLinearLayer<F> layer;
  layer.Weight().Resize(in, out);
  layer.Bias().Resize(out, 1);
  FillRandom(layer.Weight(), rng, -0.5f, 0.5f);
  FillRandom(layer.Bias(), rng, -0.5f, 0.5f);
  return layer;
}

// The float layer of the activation, and its int16 or uint8 form as the
// quantisers make it.
template <class W>
std::unique_ptr<xnnLayerBase<W>> MakeLayer(Activation act, const XnnLinearLayer<F>& lin,
                                           const F& prior) {
  switch (act) {
    case kNone:
      // The float layer is a plain copy. The other kinds go through the converting constructor,
      // which also needs the shift chosen for that weight kind.
      if constexpr (std::is_same<W, F>::value)
        return std::make_unique<XnnLinearLayer<F>>(lin);
      else
        return std::make_unique<XnnLinearLayer<W>>(lin, xnnShiftFor<W>(kLinearInt16Shift));
    case kRelu: return xnnQuantizeActivationLayer<W, xnnReLULayer>(xnnReLULayer<F>(lin));
    case kSigmoid: return xnnQuantizeActivationLayer<W, xnnSigmoidLayer>(xnnSigmoidLayer<F>(lin));
    case kSoftmax: return xnnQuantizeActivationLayer<W, XnnSoftmaxLayer>(XnnSoftmaxLayer<F>(lin));
    // The prior has to be set on the float layer before the conversion, since the layer of kind W
    // is built from that float layer. The other activations ignore the prior argument.
    case kLogSoftmax: {
      xnnLogSoftmaxLayer<F> f(lin);
      f.LogPrior().CopyFrom(prior);
      return std::make_unique<xnnLogSoftmaxLayer<W>>(f, xnnShiftFor<W>(kSoftmaxInt16Shift));
    }
  }
  // Reached only for a value outside the enum; the caller asserts that it got a layer.
  return nullptr;
}

struct AffineCase {
  const char* name;
  Activation act;
  uint64_t in, out, frames;
};

// Shapes that cross the kernels' blocks (17 frames, 130 units, K = 37).
const AffineCase kAffineCases[] = {
    {"Linear", kNone, 37, 130, 17},          {"Relu", kRelu, 37, 20, 17},
    {"Sigmoid", kSigmoid, 16, 9, 5},         {"Softmax", kSoftmax, 37, 11, 17},
    {"LogSoftmax", kLogSoftmax, 37, 11, 17},
};

// Evaluates every case first and collects its inputs under a prefix such as c0_, then makes a
// single reference run and compares all the outputs with it. The fixed seed and a draw order that
// does not depend on W give the three weight kinds the same parameters and activations.
template <class W>
void CheckAgainstReference(float tolerance) {
  std::mt19937 rng(7);
  ReferenceRunner ref;
  F got[std::size(kAffineCases)];
  for (size_t i = 0; i < std::size(kAffineCases); ++i) {
    const AffineCase& c = kAffineCases[i];
    const std::string p = "c" + std::to_string(i) + "_";
    XnnLinearLayer<F> lin = RandomLinear(c.in, c.out, rng);
    F x(c.in, c.frames), prior(c.out, 1);
    FillRandom(x, rng);
    // Drawn for every case, although only log-softmax uses it.
    FillRandom(prior, rng, -3.0f, 0.0f);
    auto layer = MakeLayer<W>(c.act, lin, prior);
    ASSERT_TRUE(layer);
    EXPECT_EQ(layer->MatrixType(), xnnWeightKind<W>::kMatrixType);
    RunLayer(*layer, x, got[i]);
    ref.Put(p + "w", lin.Weight());
    ref.Put(p + "b", lin.Bias());
    ref.Put(p + "x", x);
    if (c.act == kLogSoftmax) ref.Put(p + "prior", prior);
    ref.Set(p + "activation", c.act);
  }
  ref.Set("cases", std::size(kAffineCases));
  // The skip comes after the layers have run, so the checks on creation and matrix type still
  // count when no reference is available.
  if (!ref.Run("linear")) GTEST_SKIP() << ref.Skipped();
  for (size_t i = 0; i < std::size(kAffineCases); ++i) {
    F want;
    ref.Get("c" + std::to_string(i) + "_y", &want);
    EXPECT_LE(MaxAbsDiff(got[i], want), tolerance)
        << kAffineCases[i].name << " via " << ref.Engine();
  }
}

// The tolerance is an absolute difference, taken over the largest deviation of any output value.
TEST(AffineLayers, FloatMatchesReference) { CheckAgainstReference<F>(2e-5f); }

// Stated tolerances of the quantised forms on weights in [-0.5, 0.5) and
// activations in [-1, 1): int16 codes keep 1/16 (weights) of their range.
TEST(AffineLayers, Int16WithinToleranceOfFloat) { CheckAgainstReference<H>(5e-3f); }

// The 8-bit codes are far coarser, so the bound is twelve times that of int16.
TEST(AffineLayers, Uint8WithinToleranceOfFloat) { CheckAgainstReference<B>(0.06f); }

// The layer's buffer is a ring of output columns already computed for earlier frames. forwardProp
// takes the leading columns of a block from it and computes only the rest, here one of three.
TEST(AffineLayers, StoredRingColumnsAreReusedAndTheirInputNotRead) {
  std::mt19937 rng(3);
  xnnReLULayer<F> relu(RandomLinear(4, 3, rng));
  xnnBufferList buffers;
  relu.CreateBuffers(buffers);
  F& ring = *buffers[0];
  ring.Reserve(3, 2);
  // The second column holds -1, which a ReLU can't produce, so finding it in the output proves
  // that stored columns are copied and not passed through the activation again.
  const float stored[2][3] = {{7, 8, 9}, {-1, 5, 6}};
  ring.PushColumn(stored[0], 3);
  ring.PushColumn(stored[1], 3);
  F x(4, 3), y, fresh;
  FillRandom(x, rng);
  F poisoned(x);
  // The two input columns that the ring stands in for become NaN. A result computed from them
  // could not equal the stored values, whether the NaN is passed on or turned into 0.
  for (uint64_t r = 0; r < 4; ++r) poisoned.At(r, 0) = poisoned.At(r, 1) = NAN;
  relu.forwardProp(poisoned, y, buffers);
  ASSERT_EQ(y.Cols(), 3u);
  for (int k = 0; k < 2; ++k) {
    for (int r = 0; r < 3; ++r) EXPECT_EQ(y.At(r, k), stored[k][r]);  // not rectified
  }
  // A second list with nothing stored makes the layer compute all three columns, which gives the
  // expected value for the one that was not in the ring.
  xnnBufferList none;
  relu.CreateBuffers(none);
  relu.forwardProp(x, fresh, none);
  for (int r = 0; r < 3; ++r) EXPECT_FLOAT_EQ(y.At(r, 2), fresh.At(r, 2));

  // More stored columns than the block: every column comes from the ring.
  F one(4, 1);
  FillRandom(one, rng);
  // With two stored columns and a single frame, the output is the newest one, stored[1], not the
  // first. The ring is lined up with the end of the block.
  relu.forwardProp(one, y, buffers);
  ASSERT_EQ(y.Cols(), 1u);
  for (int r = 0; r < 3; ++r) EXPECT_EQ(y.At(r, 0), stored[1][r]);
}

TEST(AffineLayers, ActivationEdgeCases) {
  // Softmax of equal values and of (0, -20) in both orders.
  XnnLinearLayer<F> lin;
  // Nothing fills the weight, the bias or the input x: the test counts on Resize and the
  // constructor leaving zeros, so from here on the outputs depend on the bias values alone.
  lin.Weight().Resize(1, 2);
  lin.Bias().Resize(2, 1);
  XnnSoftmaxLayer<F> softmax(lin);
  F x(1, 1), y;
  xnnBufferList buffers;
  softmax.forwardProp(x, y, buffers);
  EXPECT_FLOAT_EQ(y.At(0, 0), 0.5f);
  EXPECT_FLOAT_EQ(y.At(1, 0), 0.5f);
  for (int order = 0; order < 2; ++order) {
    softmax.Bias().At(order, 0) = 0.0f;
    softmax.Bias().At(1 - order, 0) = -20.0f;
    softmax.forwardProp(x, y, buffers);
    // exp(-20) is about 2.1e-9, less than half the spacing of floats just below 1, so the larger
    // share rounds to exactly 1 and can be compared without a tolerance. Trying both orders shows
    // that the position of the maximum doesn't matter.
    EXPECT_EQ(y.At(order, 0), 1.0f);
    EXPECT_FLOAT_EQ(y.At(1 - order, 0), std::exp(-20.0f));
  }
  // Sigmoid saturates without overflow or a zero.
  xnnSigmoidLayer<F> sigmoid(lin);
  // The exact sigmoid of -100 would be about 3.7e-44. The expected 2.9e-39 belongs to an argument
  // near -88.7, so the layer limits how far down it goes. That value is a subnormal float, and
  // arithmetic that flushes subnormals to zero would fail the check for a result above 0.
  sigmoid.Bias().At(0, 0) = -100.0f;
  sigmoid.Bias().At(1, 0) = 100.0f;
  sigmoid.forwardProp(x, y, buffers);
  EXPECT_GT(y.At(0, 0), 0.0f);
  EXPECT_NEAR(y.At(0, 0), 2.9e-39f, 0.2e-39f);
  EXPECT_EQ(y.At(1, 0), 1.0f);
  // A block of no frames computes nothing (a matrix with no columns has no
  // rows either).
  F empty(1, 0);
  // y still has the shape of the previous call, so the layer must resize it even when there are no
  // frames to compute.
  sigmoid.forwardProp(empty, y, buffers);
  EXPECT_EQ(y.Cols(), 0u);
}

TEST(AffineLayers, LogSoftmaxRangeMatchesFullRowsAndRefusesRowsPastTheEnd) {
  std::mt19937 rng(5);
  xnnLogSoftmaxLayer<F> layer(RandomLinear(6, 5, rng));
  layer.LogPrior().Resize(5, 1);
  FillRandom(layer.LogPrior(), rng, -2.0f, 0.0f);
  F x(6, 4), full, part;
  FillRandom(x, rng);
  xnnBufferList buffers;
  layer.forwardProp(x, full, buffers);
  // The arguments are the first row and the number of rows: 2 and 3 select output rows 2 to 4 of
  // 5, and row r of the part is row r + 2 of the full result.
  layer.forwardPropRange(x, part, 2, 3);
  ASSERT_EQ(part.Rows(), 3u);
  for (uint64_t k = 0; k < 4; ++k) {
    for (uint64_t r = 0; r < 3; ++r) EXPECT_FLOAT_EQ(part.At(r, k), full.At(r + 2, k));
  }
  redezur::testing::LogCapture log;
  F untouched(1, 4);
  // Rows 4 and 5 are asked for, but the last row is 4. The whole request is refused, including the
  // row that exists, so the output keeps its zeros.
  layer.forwardPropRange(x, untouched, 4, 2);
  EXPECT_TRUE(log.Contains("requested row out of range"));
  for (uint64_t k = 0; k < 4; ++k) EXPECT_EQ(untouched.At(0, k), 0.0f);
  // Set only after full was computed. The range call logs that it can't apply the flag and still
  // delivers the plain values, so they match the earlier full result.
  layer.SetUseRealProb(true);
  layer.forwardPropRange(x, part, 2, 3);
  EXPECT_TRUE(log.Contains("use_real_prob_ can only be used in full forwardProp"));
  EXPECT_FLOAT_EQ(part.At(0, 0), full.At(2, 0));  // not normalised
}

TEST(AffineLayers, BodiesRoundTripAndMisfitShapesAreRefused) {
  std::mt19937 rng(9);
  xnnLogSoftmaxLayer<F> f(RandomLinear(5, 4, rng));
  f.LogPrior().Resize(4, 1);
  FillRandom(f.LogPrior(), rng);
  // Set on the float layer, so the check on the restored layer covers both steps: the conversion
  // to int16 and the body.
  f.SetUseRealProb(true);
  xnnLogSoftmaxLayer<H> h(f, 2);
  ByteBuffer body;
  h.Serialize(body);
  xnnLogSoftmaxLayer<H> back;
  ASSERT_TRUE(back.Deserialize(body));
  EXPECT_TRUE(back.UseRealProb());
  EXPECT_EQ(back.Weight().Scale(), h.Weight().Scale());
  F x(5, 3), y1, y2;
  FillRandom(x, rng);
  RunLayer(h, x, y1);
  RunLayer(back, x, y2);
  // Exactly equal, not just close: the restored layer holds the same codes and scale, so the same
  // input must give the same bits.
  EXPECT_EQ(MaxAbsDiff(y1, y2), 0.0f);

  // A bias that is one value short of the output units.
  XnnLinearLayer<F> bad = RandomLinear(5, 4, rng);
  bad.Bias().Resize(3, 1);
  ByteBuffer bad_body;
  // Serialize writes the misfit shapes as they are; it is Deserialize that compares them and
  // refuses.
  bad.Serialize(bad_body);
  XnnLinearLayer<F> refused;
  EXPECT_FALSE(refused.Deserialize(bad_body));
  // The refused shapes are never evaluated: an input of the wrong height is
  // logged and the output gets no values.
  redezur::testing::LogCapture log;
  XnnLinearLayer<F> ok = RandomLinear(5, 4, rng);
  F wrong(6, 2), out;
  xnnBufferList buffers;
  ok.CreateBuffers(buffers);
  ok.forwardProp(wrong, out, buffers);
  EXPECT_TRUE(log.Contains("input has 6 rows, the layer takes 5"));
}

TEST(BlockSoftmax, BlocksNormaliseIndependentlyAndMatchReference) {
  std::mt19937 rng(11);
  xnnBlockSoftmaxLayer<F> layer(RandomLinear(8, 6, rng));
  // The sizes add up to the 6 outputs and split them into rows 0 to 1, 2 to 4, and 5. A block of
  // one is a value divided by itself, so it is 1 whatever the weights are.
  layer.SetBlockDims({2, 3, 1});
  F x(8, 5), y;
  FillRandom(x, rng);
  RunLayer(layer, x, y);
  for (uint64_t k = 0; k < 5; ++k) {
    EXPECT_NEAR(y.At(0, k) + y.At(1, k), 1.0f, 1e-6f);
    EXPECT_NEAR(y.At(2, k) + y.At(3, k) + y.At(4, k), 1.0f, 1e-6f);
    EXPECT_FLOAT_EQ(y.At(5, k), 1.0f);  // a block of one
  }
  ReferenceRunner ref;
  ref.Put("w", layer.Weight());
  ref.Put("b", layer.Bias());
  ref.Put("x", x);
  F dims(3, 1);
  dims.At(0, 0) = 2;
  dims.At(1, 0) = 3;
  dims.At(2, 0) = 1;
  ref.Put("dims", dims);
  // The quantised checks further down compare with the same reference values, so they are skipped
  // too when it can't run.
  if (!ref.Run("block_softmax")) GTEST_SKIP() << ref.Skipped();
  F want;
  ref.Get("y", &want);
  EXPECT_LE(MaxAbsDiff(y, want), 1e-6f);
  // The quantised forms (shift 0 for both) stay close.
  xnnBlockSoftmaxLayer<H> h(layer, 0);
  xnnBlockSoftmaxLayer<B> b(layer, 0);
  F yh, yb;
  RunLayer(h, x, yh);
  RunLayer(b, x, yb);
  EXPECT_LE(MaxAbsDiff(yh, want), 2e-3f);
  EXPECT_LE(MaxAbsDiff(yb, want), 0.03f);
}

TEST(BlockSoftmax, SizesPastTheOutputAreLoggedAndNeverWrittenOutOfBounds) {
  std::mt19937 rng(12);
  redezur::testing::LogCapture log;
  xnnBlockSoftmaxLayer<F> layer(RandomLinear(3, 4, rng));
  // The sizes add up to 5 while the layer has 4 outputs. Setting them only logs the mismatch and
  // keeps them, so evaluation must guard itself: rows 0 and 1 are normalised as usual, and the
  // second block, which would need rows 2 to 4, is refused.
  layer.SetBlockDims({2, 3});
  EXPECT_TRUE(log.Contains("sum of each block dim is not equal to output dim"));
  F x(3, 2), y;
  FillRandom(x, rng);
  RunLayer(layer, x, y);
  EXPECT_TRUE(log.Contains("requested row out of range"));
  EXPECT_NEAR(y.At(0, 0) + y.At(1, 0), 1.0f, 1e-6f);
}

TEST(PureRelu, RectifiesACopyAndRoundTrips) {
  xnnPureReLULayer layer(3, 3);
  F x(3, 2), y;
  x.At(0, 0) = -1.0f;
  x.At(1, 0) = 2.0f;
  x.At(2, 1) = -0.0f;
  // The layer has no weights and works on a float copy of x made by the harness; entries not set
  // above are expected to be zero.
  RunLayer(layer, x, y);
  EXPECT_EQ(y.At(0, 0), 0.0f);
  EXPECT_EQ(y.At(1, 0), 2.0f);
  EXPECT_EQ(layer.MatrixType(), kXnnMatrixFloat);
  ByteBuffer body;
  layer.Serialize(body);
  EXPECT_EQ(body.size(), 17u);
  xnnPureReLULayer back;
  ASSERT_TRUE(back.Deserialize(body));
  EXPECT_EQ(back.InputDim(), 3u);
  EXPECT_FALSE(back.PerBlock());
}

}  // namespace
}  // namespace deradudo

namespace deradudo {
namespace {

TEST(AffineLayers, FileFormsRoundTrip) {
  std::mt19937 rng(13);
  xnnReLULayer<H> relu(XnnLinearLayer<H>(RandomLinear(6, 4, rng), kLinearInt16Shift));
  relu.SetPerBlock(false);
  FILE* fp = std::tmpfile();
  ASSERT_NE(fp, nullptr);
  relu.WriteLayer(fp);
  std::rewind(fp);
  // WriteLayer starts with a 5-character tag and a 4-byte kind, but ReadLayer expects to begin
  // after them. The caller has to read these 9 bytes first, as a loader would to decide which
  // class to create.
  char tag[5];
  int32_t kind = 0;
  ASSERT_EQ(std::fread(tag, 1, 5, fp), 5u);
  ASSERT_EQ(std::fread(&kind, 4, 1, fp), 1u);
  EXPECT_EQ(std::string(tag, 5), "Layer");
  EXPECT_EQ(kind, 2);
  xnnReLULayer<H> back;
  back.ReadLayer(fp);
  std::fclose(fp);
  EXPECT_FALSE(back.PerBlock());
  EXPECT_EQ(back.Weight().Scale(), relu.Weight().Scale());
  F x(6, 3), y1, y2;
  FillRandom(x, rng);
  RunLayer(relu, x, y1);
  RunLayer(back, x, y2);
  EXPECT_EQ(MaxAbsDiff(y1, y2), 0.0f);

  // The float reader's file ends in its tag; anything else is reported.
  XnnLinearLayer<F> lin = RandomLinear(2, 3, rng);
  for (const char* end : {"TFLayerEnd", "TFLayerEnX"}) {
    FILE* f = std::tmpfile();
    ASSERT_NE(f, nullptr);
    // This form has no leading tag or kind: it begins with the weight's rows and columns, then
    // three columns of two floats, then the bias shape 3 by 1 and its values. Fields must be
    // written in just this order.
    const int32_t wd[2] = {2, 3}, bd[2] = {3, 1};
    std::fwrite(wd, 4, 2, f);
    for (uint64_t k = 0; k < 3; ++k) std::fwrite(lin.Weight().Col(k), 4, 2, f);
    std::fwrite(bd, 4, 2, f);
    std::fwrite(lin.Bias().Col(0), 4, 3, f);
    // Ten characters without the terminating zero.
    std::fwrite(end, 1, 10, f);
    std::rewind(f);
    redezur::testing::LogCapture log;
    XnnLinearLayer<F> read;
    read.ReadLayer(f);
    std::fclose(f);
    // The end tag is compared after both matrices have been read, so a wrong one is logged but the
    // values stay loaded, as the next two checks confirm for both endings.
    EXPECT_EQ(log.Contains("Unmatched Token"), std::string(end) != "TFLayerEnd");
    EXPECT_EQ(read.Weight().At(1, 2), lin.Weight().At(1, 2));
    EXPECT_EQ(read.Bias().At(2, 0), lin.Bias().At(2, 0));
  }
  redezur::testing::LogCapture log;
  // A null file is reported through the log and the call returns normally, so callers get no error
  // code to test.
  relu.WriteLayer(nullptr);
  EXPECT_TRUE(log.Contains("NULL Pointer"));
}

}  // namespace
}  // namespace deradudo
