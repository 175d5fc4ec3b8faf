// The weight-free and feature-axis layers: rescale, add-shift, p-norm,
// norm, convolution, multi-convolution (torch conv1d where present),
// max pooling, embedding and the language-model layers.

#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <string>
#include <vector>

#include "common/engine_core/am/xnn_net/layers/convolution_layers.h"
#include "common/engine_core/am/xnn_net/layers/lm_layers.h"
#include "common/engine_core/am/xnn_net/layers/lstm_layer.h"
#include "common/engine_core/am/xnn_net/layers/vector_layers.h"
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

// All four layers run on the same x and v first, then the reference computes the four cases in one
// run. The index i ties a layer to its case: it is both the key prefix and the kind the reference
// is told.
TEST(VectorLayers, MatchReference) {
  std::mt19937 rng(51);
  F x(6, 7), v(6, 1);
  FillRandom(x, rng);
  FillRandom(v, rng);
  for (uint64_t r = 0; r < 6; ++r) x.At(r, 3) = 0.0f;  // the norm's floor
  xnnRescaleLayer rescale;
  rescale.ScaleData().CopyFrom(v);
  xnnAddShiftLayer shift;
  shift.Shift().CopyFrom(v);
  // Six inputs over three outputs make groups of 2, which is the group value sent to the reference
  // below.
  xnnPnormLayer pnorm(6, 3, 2.0f);
  xnnNormLayer norm(6);
  // The order here fixes the kind numbers sent to the reference, so moving a layer means changing
  // the reference too.
  xnnFloatLayer* layers[] = {&rescale, &shift, &pnorm, &norm};
  ReferenceRunner ref;
  F got[4];
  for (int i = 0; i < 4; ++i) {
    const std::string p = "c" + std::to_string(i) + "_";
    RunLayer(*layers[i], x, got[i]);
    ref.Put(p + "x", x);
    ref.Put(p + "v", v);
    ref.Set(p + "kind", i);
    ref.Set(p + "group", 2);
  }
  ref.Set("cases", 4);
  // The skip leaves the test at once, so the checks of the norm's floor below also need a
  // reference that runs.
  if (!ref.Run("vector")) GTEST_SKIP() << ref.Skipped();
  for (int i = 0; i < 4; ++i) {
    F want;
    ref.Get("c" + std::to_string(i) + "_y", &want);
    EXPECT_LE(MaxAbsDiff(got[i], want), 2e-6f) << layers[i]->LayerType();
  }
  EXPECT_FLOAT_EQ(norm.Norms().At(3, 0), std::sqrt(0x1p-66f));  // 2^-33, no division by 0
  // The zero column is divided by the floor and stays zero instead of turning into NaN.
  EXPECT_EQ(got[3].At(0, 3), 0.0f);
}

TEST(VectorLayers, EdgeCasesAndBodies) {
  redezur::testing::LogCapture log;
  xnnPnormLayer p1(4, 2, 1.0f);
  F x(4, 2), y;
  RunLayer(p1, x, y);
  EXPECT_TRUE(log.Contains("not implemented yet"));
  // The scale vector has 3 rows, which sets the input height for both runs below: the input
  // without frames fits it, the one with 5 rows does not.
  xnnRescaleLayer rescale;
  rescale.ScaleData().Resize(3, 1);
  F empty(3, 0);
  RunLayer(rescale, empty, y);
  EXPECT_EQ(y.Cols(), 0u);
  // An input taller than the vector is refused, never read past the vector.
  F tall(5, 1);
  // Cleared so that the text searched for next can only come from this run.
  log.Clear();
  RunLayer(rescale, tall, y);
  EXPECT_TRUE(log.Contains("input has 5 rows, the layer takes 3"));

  ByteBuffer body;
  xnnPnormLayer p2(6, 3, 2.0f);
  p2.Serialize(body);
  EXPECT_EQ(body.size(), 28u);  // three int64 and a float, no per-block byte
  // Built without dimensions, so the 3 outputs checked below can only have come from the body.
  xnnPnormLayer back;
  ASSERT_TRUE(back.Deserialize(body));
  EXPECT_EQ(back.OutputDim(), 3u);
}

TEST(ConvolutionalLayer, MatchesReferenceInEveryKind) {
  std::mt19937 rng(52);
  // Two spliced blocks of 8 values, windows of 4 every 2: 3 positions.
  const xnnConvolutionalLayer<F>::Geometry g{16, 15, 4, 2, 8};
  // Each of the 5 kernels has 8 weights, 4 for each of the two blocks. Five kernels at 3
  // positions, (8 - 4) / 2 + 1, give the 15 outputs of the geometry.
  F w(8, 5), b(5, 1), x(16, 6);
  FillRandom(w, rng);
  FillRandom(b, rng);
  FillRandom(x, rng);
  xnnConvolutionalLayer<F> conv;
  ASSERT_TRUE(conv.Set(w, b, g));
  // conv is converted and run after both refusals, so a Set that fails must leave the earlier
  // weights and geometry in place.
  EXPECT_FALSE(conv.Set(w, b, {16, 16, 4, 2, 8}));  // 16 outputs over 3 positions
  EXPECT_FALSE(conv.Set(w, b, {16, 15, 4, 3, 8}));  // (8 - 4) % 3 != 0
  // Both integer layers are made from the float one, so all three can be held against a single
  // reference.
  xnnConvolutionalLayer<H> conv16(conv);
  xnnConvolutionalLayer<B> conv8(conv);
  EXPECT_EQ(conv16.MatrixType(), kXnnMatrixFloat);  // float input in every kind
  F y, y16, y8;
  RunLayer(conv, x, y);
  RunLayer(conv16, x, y16);
  RunLayer(conv8, x, y8);
  ReferenceRunner ref;
  ref.Put("x", x);
  ref.Put("w", w);
  ref.Put("b", b);
  ref.Set("patch_dim", 4);
  ref.Set("patch_step", 2);
  ref.Set("patch_stride", 8);
  if (!ref.Run("conv")) GTEST_SKIP() << ref.Skipped();
  F want;
  ref.Get("y", &want);
  EXPECT_LE(MaxAbsDiff(y, want), 1e-5f);
  // The bounds widen with the coarser codes: 1e-5 for float, 2e-3 for 16 bit and 0.05 for 8 bit.
  EXPECT_LE(MaxAbsDiff(y16, want), 2e-3f);
  EXPECT_LE(MaxAbsDiff(y8, want), 0.05f);
  ByteBuffer body;
  conv.Serialize(body);
  xnnConvolutionalLayer<F> back;
  ASSERT_TRUE(back.Deserialize(body));
  F y_back;
  RunLayer(back, x, y_back);
  // The body keeps the float weights bit for bit, so the reloaded layer must give identical
  // output, not just close output.
  EXPECT_EQ(MaxAbsDiff(y_back, y), 0.0f);
}

TEST(MultiConvolutional1DLayer, MatchesConv1dReference) {
  std::mt19937 rng(53);
  F x(3, 5);
  FillRandom(x, rng);
  xnnMultiConvolutional1DLayer layer;
  ReferenceRunner ref;
  // Two groups of three kernels, with a different width for each group, give 6 outputs.
  const uint64_t widths[] = {2, 3};
  for (int g = 0; g < 2; ++g) {
    std::vector<F> kernels(3, F(3, widths[g]));
    std::vector<F*> ptrs;
    // The reference takes a group as one matrix with its kernels side by side. Column c of kernel
    // k lands at k * width + c, so at width 3 column 1 of kernel 2 becomes column 7 of 9.
    F stacked(3, 3 * widths[g]);
    for (int k = 0; k < 3; ++k) {
      FillRandom(kernels[k], rng);
      // The vector was given its full size above and does not grow, so these pointers stay valid
      // until AddGroup has used them.
      ptrs.push_back(&kernels[k]);
      for (uint64_t c = 0; c < widths[g]; ++c) {
        for (uint64_t r = 0; r < 3; ++r) stacked.At(r, k * widths[g] + c) = kernels[k].At(r, c);
      }
    }
    F bias(3, 1);
    FillRandom(bias, rng);
    ASSERT_TRUE(layer.AddGroup(ptrs, bias));
    ref.Put("g" + std::to_string(g), stacked);
    ref.Put("b" + std::to_string(g), bias);
    ref.Set("w" + std::to_string(g), static_cast<double>(widths[g]));
  }
  // One bias for one kernel is the right count, so the height of 4 against the layer's 3 is the
  // only thing wrong.
  F wrong(4, 2), bias1(1, 1);
  EXPECT_FALSE(layer.AddGroup({&wrong}, bias1));  // another input height
  // Still the 6 outputs of the two good groups: the refused group must not leave a part behind.
  EXPECT_EQ(layer.OutputDim(), 6u);
  F y;
  RunLayer(layer, x, y);
  // Five frames go in and one column comes out, since each kernel is reduced to one value over
  // time.
  ASSERT_EQ(y.Cols(), 1u);
  ref.Put("x", x);
  ref.Set("groups", 2);
  if (!ref.Run("multi_conv")) GTEST_SKIP() << ref.Skipped();
  F want;
  ref.Get("y", &want);
  EXPECT_LE(MaxAbsDiff(y, want), 1e-5f) << ref.Engine();
  // A single frame still gives one value per kernel.
  F one(3, 1);
  FillRandom(one, rng);
  // One frame is narrower than both kernel widths, 2 and 3, which makes this the shortest input
  // case.
  RunLayer(layer, one, y);
  EXPECT_EQ(y.Rows(), 6u);
}

TEST(MaxpoolingLayer, MatchesReferenceAndRefusesPoolsOutsideTheOutput) {
  std::mt19937 rng(54);
  // 6 blocks of 2 values, pools of 2 blocks every block: 5 pools, 10 rows.
  xnnMaxpoolingLayer pool(12, 10, 2, 1, 2);
  ASSERT_TRUE(pool.ShapesFit());
  // The 4 columns are frames. Pooling runs down the rows inside each of them.
  F x(12, 4), y;
  FillRandom(x, rng);
  x.At(0, 0) = NAN;  // ignored by the maximum
  RunLayer(pool, x, y);
  // The first pool covers blocks 0 and 1, so output row 0 is the larger of input rows 0 and 2.
  // With row 0 not a number, row 2 must win.
  EXPECT_EQ(y.At(0, 0), x.At(2, 0));
  ReferenceRunner ref;
  // The NaN is replaced and the layer run again, so the comparison with the reference deals in
  // ordinary numbers only.
  x.At(0, 0) = -0.5f;
  RunLayer(pool, x, y);
  ref.Put("x", x);
  ref.Set("size", 2);
  ref.Set("step", 1);
  ref.Set("stride", 2);
  ref.Set("out", 10);
  if (!ref.Run("max_pool")) GTEST_SKIP() << ref.Skipped();
  F want;
  ref.Get("y", &want);
  // A maximum copies one of its inputs without arithmetic, so the match must be exact.
  EXPECT_EQ(MaxAbsDiff(y, want), 0.0f);
  // Five pools do not fit 8 output rows: refused when built from a body.
  xnnMaxpoolingLayer small(12, 8, 2, 1, 2);
  EXPECT_FALSE(small.ShapesFit());
  ByteBuffer body;
  // The constructor and Serialize both accept the bad shape. It is Deserialize that has to turn it
  // down.
  small.Serialize(body);
  xnnMaxpoolingLayer back;
  EXPECT_FALSE(back.Deserialize(body));
}

TEST(EmbeddingAndLanguageModelLayers, LookupsRoundingAndRefusals) {
  redezur::testing::LogCapture log;
  xnnEmbeddingLayer embedding;
  embedding.Table().Resize(2, 4);
  // Column v is the entry for index v and its first value is 10 * v, so an output names the column
  // it was read from.
  for (uint64_t v = 0; v < 4; ++v) embedding.Table().At(0, v) = static_cast<float>(10 * v);
  F x(1, 4), y;
  x.At(0, 0) = 2.4f;
  // A tie goes up: 2.5 must read column 3 and give 30. Rounding to even would read column 2 and
  // give 20.
  x.At(0, 1) = 2.5f;
  x.At(0, 2) = -3.0f;
  x.At(0, 3) = 9.0f;
  RunLayer(embedding, x, y);
  EXPECT_EQ(y.At(0, 0), 20.0f);
  EXPECT_EQ(y.At(0, 1), 30.0f);
  EXPECT_EQ(y.At(0, 2), 0.0f);
  EXPECT_TRUE(log.Contains("embedding index out of range [9 >= 4"));

  XnnLmRecurrentInputLayer input;
  input.InitialState().Resize(3, 1);
  input.InitialState().At(1, 0) = 5.0f;
  xnnBufferList buffers;
  input.CreateBuffers(buffers);
  // A wrong shape on purpose, so that ResetState has to bring the buffer back to the 3 rows of the
  // initial state as well as its values.
  buffers[0]->Resize(7, 2);
  input.ResetState(buffers);
  EXPECT_EQ(buffers[0]->Rows(), 3u);
  EXPECT_EQ(buffers[0]->At(1, 0), 5.0f);
  F out;
  input.forwardProp(x, out, buffers);
  EXPECT_TRUE(log.Contains("rnnlm input layer not support normal forward prop"));
  XnnLmAffineExpOutputLayer output;
  output.forwardProp(x, out, buffers);
  EXPECT_TRUE(log.Contains("rnnlm output layer not support normal forward prop"));
  EXPECT_EQ(output.OutputDim(), 1u);
}

}  // namespace
}  // namespace deradudo
