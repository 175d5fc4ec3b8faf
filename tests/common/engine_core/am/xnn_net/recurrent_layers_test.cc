// The recurrent layers against numpy: the hard-sigmoid LSTM, the peephole
// BLSTM and its projected variant, whole blocks and streamed blocks with
// the forward state carried, in float and within tolerance quantised.

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>

#include "common/engine_core/am/xnn_net/layers/blstm_layer.h"
#include "common/engine_core/am/xnn_net/layers/lstm_layer.h"
#include "common/engine_core/am/xnn_net/layers/projected_blstm_layer.h"
#include "common/engine_core/base/byte_buffer.h"
#include "layer_harness.h"
#include "reference_runner.h"

namespace deradudo {
namespace {

using testing::FillRandom;
using testing::MaxAbsDiff;
using testing::ReferenceRunner;
using testing::RunLayer;
using F = xnnFloatRuntimeMatrix;
using H = xnnFloat16RuntimeMatrix;
using B = xnnFloat8RuntimeMatrix;

// The sizes all differ, so a mixed-up dimension cannot fit by accident. Nine frames also do not
// divide by the block of 4 used for streaming.
constexpr uint64_t kIn = 5, kCells = 4, kProj = 3, kFrames = 9;

// Holds the weights that the Set helpers below pass on by pointer. RandomDirection fills it by
// position, so the member order matters there.
struct DirectionWeights {
  F in, rec, bias, peep, proj;
};

DirectionWeights RandomDirection(uint64_t rec_rows, bool projected, std::mt19937& rng) {
  // Without a projection `proj` has no columns, so FillRandom draws nothing for it and the
  // generator moves on by the other four matrices alone.
  DirectionWeights d{F(kIn, 4 * kCells), F(rec_rows, 4 * kCells), F(4 * kCells, 1), F(kCells, 3),
                     F(kCells, projected ? kProj : 0)};
  for (F* m : {&d.in, &d.rec, &d.bias, &d.peep, &d.proj}) FillRandom(*m, rng, -0.7f, 0.7f);
  return d;
}

// Feeds x in blocks of `block` frames with output_batch_size = block, so
// each block continues from the last frame of the one before.
template <class Layer>
F Stream(Layer& layer, const F& x, uint64_t block) {
  layer.SetBatchSizes(static_cast<int64_t>(block), static_cast<int64_t>(block));
  xnnBufferList buffers;
  // The buffers are created once, outside the loop, because they carry the state from one block to
  // the next; creating them per block would restart the layer each time.
  layer.CreateBuffers(buffers);
  F out(layer.OutputDim(), x.Cols());
  for (uint64_t first = 0; first < x.Cols(); first += block) {
    // The last block may be short: 9 frames in blocks of 4 run as 4, 4 and 1.
    const uint64_t n = std::min(block, x.Cols() - first);
    F part(x.Rows(), n), y;
    // Copied column by column, since columns can be padded: 5 floats occupy a stride of 8. The 4
    // is the size of a float.
    for (uint64_t k = 0; k < n; ++k) std::memcpy(part.Col(k), x.Col(first + k), x.Rows() * 4);
    RunLayer(layer, part, y, &buffers);
    for (uint64_t k = 0; k < n; ++k) std::memcpy(out.Col(first + k), y.Col(k), y.Rows() * 4);
  }
  layer.ReleaseBuffers(buffers);
  return out;
}

TEST(LstmLayer, HardSigmoidLstmMatchesReferenceAndKeepsNoState) {
  std::mt19937 rng(41);
  F wi(kIn, 4 * kCells), wr(kCells, 4 * kCells), b(4 * kCells, 1), x(kIn, kFrames);
  for (F* m : {&wi, &wr, &b, &x}) FillRandom(*m, rng);
  xnnLSTMLayer layer;
  ASSERT_TRUE(layer.Set(wi, wr, b));
  // The recurrent matrix needs one row per cell, so 5 rows against 4 cells are refused. The runs
  // below are compared with the first weights, so a refused Set must leave those in place.
  EXPECT_FALSE(layer.Set(wi, F(kCells + 1, 4 * kCells), b));
  F y1, y2;
  // No buffers are passed, so a second run on the same input must repeat the first exactly.
  RunLayer(layer, x, y1);
  RunLayer(layer, x, y2);
  EXPECT_EQ(MaxAbsDiff(y1, y2), 0.0f);
  ReferenceRunner ref;
  ref.Put("wi", wi);
  ref.Put("wr", wr);
  ref.Put("b", b);
  ref.Put("x", x);
  // GTEST_SKIP returns from the test, so without the reference the serialisation round trip below
  // does not run either.
  if (!ref.Run("lstm")) GTEST_SKIP() << ref.Skipped();
  F want;
  ref.Get("y", &want);
  EXPECT_LE(MaxAbsDiff(y1, want), 1e-5f);
  ByteBuffer body;
  layer.Serialize(body);
  xnnLSTMLayer back;
  ASSERT_TRUE(back.Deserialize(body));
  EXPECT_EQ(back.OutputDim(), kCells);
}

// Lets CheckRecurrent treat both layer types alike: each specialisation names its layer template
// and builds that layer's Direction from a DirectionWeights. A null `bw` makes a forward-only
// layer.
template <bool kProjected>
struct Family;
template <>
struct Family<false> {
  template <class W>
  using Layer = xnnBLSTMLayer<W>;
  static bool Set(Layer<F>& l, const DirectionWeights& fw, const DirectionWeights* bw) {
    Layer<F>::Direction f{&fw.in, &fw.rec, &fw.bias, &fw.peep};
    if (!bw) return l.Set(f, nullptr);
    Layer<F>::Direction b{&bw->in, &bw->rec, &bw->bias, &bw->peep};
    return l.Set(f, &b);
  }
};
template <>
struct Family<true> {
  template <class W>
  using Layer = xnnProjectedBLSTMLayer<W>;
  static bool Set(Layer<F>& l, const DirectionWeights& fw, const DirectionWeights* bw) {
    // The projection comes second in this Direction although it is last in DirectionWeights; the
    // pointers share one type, so the compiler would not notice a swap.
    Layer<F>::Direction f{&fw.in, &fw.proj, &fw.rec, &fw.bias, &fw.peep};
    if (!bw) return l.Set(f, nullptr);
    Layer<F>::Direction b{&bw->in, &bw->proj, &bw->rec, &bw->bias, &bw->peep};
    return l.Set(f, &b);
  }
};

// Bidirectional over one whole block and forward-only streamed in blocks
// of 4, each against the whole-utterance reference.
template <bool kProjected>
void CheckRecurrent(float int16_tolerance, float uint8_tolerance) {
  using Fam = Family<kProjected>;
  std::mt19937 rng(kProjected ? 43 : 42);
  // What is fed back is also what each direction outputs, so this is the output size per
  // direction: 4 cells, or 3 with a projection.
  const uint64_t rec_rows = kProjected ? kProj : kCells;
  DirectionWeights fw = RandomDirection(rec_rows, kProjected, rng);
  DirectionWeights bw = RandomDirection(rec_rows, kProjected, rng);
  F x(kIn, kFrames);
  FillRandom(x, rng);
  typename Fam::template Layer<F> bi, uni;
  ASSERT_TRUE(Fam::Set(bi, fw, &bw));
  ASSERT_TRUE(Fam::Set(uni, fw, nullptr));
  EXPECT_EQ(bi.OutputDim(), 2 * rec_rows);
  EXPECT_EQ(uni.OutputDim(), rec_rows);

  ReferenceRunner fixed;
  // One reference run covers two cases on the same input and forward weights: c0 also receives
  // backward weights further down, c1 does not.
  for (int c = 0; c < 2; ++c) {
    const std::string p = "c" + std::to_string(c) + "_";
    fixed.Put(p + "fwi", fw.in);
    fixed.Put(p + "fwr", fw.rec);
    fixed.Put(p + "fb", fw.bias);
    fixed.Put(p + "fp", fw.peep);
    if (kProjected) fixed.Put(p + "fproj", fw.proj);
    fixed.Put(p + "x", x);
  }
  fixed.Put("c0_bwi", bw.in);
  fixed.Put("c0_bwr", bw.rec);
  fixed.Put("c0_bb", bw.bias);
  fixed.Put("c0_bp", bw.peep);
  if (kProjected) fixed.Put("c0_bproj", bw.proj);
  fixed.Set("cases", 2);
  if (!fixed.Run("blstm")) GTEST_SKIP() << fixed.Skipped();
  F want_bi, want_fw;
  fixed.Get("c0_y", &want_bi);
  fixed.Get("c1_y", &want_fw);

  EXPECT_LE(MaxAbsDiff(Stream(bi, x, kFrames), want_bi), 1e-5f);
  // The reference saw all 9 frames at once, so blocks of 4 can match it only if the state crosses
  // the block borders correctly.
  EXPECT_LE(MaxAbsDiff(Stream(uni, x, 4), want_fw), 1e-5f);
  // The quantised layers are built from the float layers just checked, so they differ from them by
  // their number format and not by their weights.
  typename Fam::template Layer<H> bi16(bi), uni16(uni);
  typename Fam::template Layer<B> bi8(bi), uni8(uni);
  EXPECT_LE(MaxAbsDiff(Stream(bi16, x, kFrames), want_bi), int16_tolerance);
  EXPECT_LE(MaxAbsDiff(Stream(uni16, x, 4), want_fw), int16_tolerance);
  EXPECT_LE(MaxAbsDiff(Stream(bi8, x, kFrames), want_bi), uint8_tolerance);
  EXPECT_LE(MaxAbsDiff(Stream(uni8, x, 4), want_fw), uint8_tolerance);

  // Bodies come back identical in every kind.
  ByteBuffer body;
  bi16.Serialize(body);
  // The int16 layer must come back with the same codes and scales, hence a difference of exactly
  // zero and no tolerance.
  typename Fam::template Layer<H> back;
  ASSERT_TRUE(back.Deserialize(body));
  EXPECT_EQ(MaxAbsDiff(Stream(back, x, kFrames), Stream(bi16, x, kFrames)), 0.0f);
}

TEST(BlstmLayer, MatchesReferenceWholeAndStreamed) { CheckRecurrent<false>(5e-3f, 0.05f); }
TEST(ProjectedBlstmLayer, MatchesReferenceWholeAndStreamed) { CheckRecurrent<true>(5e-3f, 0.06f); }

TEST(BlstmLayer, StateCarriesFromTheOutputBatchFrameAndResets) {
  std::mt19937 rng(44);
  DirectionWeights fw = RandomDirection(kCells, false, rng);
  xnnBLSTMLayer<F> layer;
  ASSERT_TRUE(Family<false>::Set(layer, fw, nullptr));
  // Blocks of 5 frames of which 3 count as output: the state to carry on is that of frame 2, not
  // of the last frame.
  layer.SetBatchSizes(5, 3);
  xnnBufferList buffers;
  layer.CreateBuffers(buffers);
  EXPECT_EQ(buffers.size(), 6u);
  F x(kIn, 5), y;
  FillRandom(x, rng);
  RunLayer(layer, x, y, &buffers);
  // The carried output must equal column 2 of the result, the last frame of the output batch.
  for (uint64_t r = 0; r < kCells; ++r) EXPECT_EQ(buffers[3]->At(r, 0), y.At(r, 2));
  F again;
  RunLayer(layer, x, again, &buffers);
  // The input is the same, so any difference can come only from the carried state.
  EXPECT_GT(MaxAbsDiff(again, y), 0.0f);  // continued from frame 2's state
  layer.ResetState(buffers);
  RunLayer(layer, x, again, &buffers);
  EXPECT_EQ(MaxAbsDiff(again, y), 0.0f);
  // Forward batch only: frames past the output batch keep what Y held.
  layer.SetForwardBatchOnly(true);
  // Starting from a cleared state makes frames 0 to 2 comparable with `y`.
  layer.ResetState(buffers);
  F held(kCells, 5);
  // 7 lies outside what an LSTM without projection can output, so finding it afterwards proves the
  // frame was not written. forwardProp is called directly on this matrix, already in its final
  // shape, so that the fill survives.
  held.Fill(7.0f);
  xnnFloatRuntimeMatrix x_copy(x);
  layer.forwardProp(x_copy, held, buffers);
  EXPECT_EQ(held.At(0, 3), 7.0f);
  EXPECT_EQ(held.At(0, 2), y.At(0, 2));
  layer.ReleaseBuffers(buffers);
  EXPECT_TRUE(buffers.empty());
}

}  // namespace
}  // namespace deradudo
