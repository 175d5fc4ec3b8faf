// The acoustic-model scorer over small random memory networks: streamed
// feature blocks against the whole utterance in numpy, lazy against full,
// int16 and uint8 networks against float, and the sentence normalisation.

#include "common/engine_core/am/xnn_am_scorer.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <random>
#include <vector>

#include "common/engine_core/am/xnn_net/layers/blstm_layer.h"
#include "common/engine_core/am/xnn_net/layers/cfsmn_layer.h"
#include "common/engine_core/am/xnn_net/layers/deep_cfsmn_layer.h"
#include "common/engine_core/am/xnn_net/layers/fused_activation_layers.h"
#include "common/engine_core/am/xnn_net/layers/log_softmax_layer.h"
#include "common/engine_core/am/xnn_net/network_loading.h"
#include "testing/base/log_capture.h"
#include "xnn_net/reference_runner.h"

namespace deradudo {
namespace {

using testing::FillRandom;
using testing::MaxAbsDiff;
using testing::ReferenceRunner;
using F = xnnFloatRuntimeMatrix;
using H = xnnFloat16RuntimeMatrix;
using B = xnnFloat8RuntimeMatrix;

constexpr uint64_t kIn = 6, kDim = 5, kHid = 7, kPdfs = 4;

// Linear (once per feature block), CFSMN, deep CFSMN, rectifier and
// log-softmax with priors, as a loaded float network.
struct FloatNet {
  std::unique_ptr<XnnLinearLayer<F>> l0;
  xnnCFSMNLayer<F> c1;
  xnnDeepCFSMNLayer<F> d2;
  std::unique_ptr<xnnReLULayer<F>> r3;
  std::unique_ptr<xnnLogSoftmaxLayer<F>> s4;
  int64_t c1ls = 1, c1rs = 1, d2ls = 2, d2rs = 1;
};

std::unique_ptr<XnnLinearLayer<F>> RandomAffine(uint64_t in, uint64_t out, std::mt19937& rng) {
  auto l = std::make_unique<XnnLinearLayer<F>>();
  l->Weight().Resize(in, out);
  l->Bias().Resize(out, 1);
  FillRandom(l->Weight(), rng, -0.6f, 0.6f);
  FillRandom(l->Bias(), rng, -0.3f, 0.3f);
  return l;
}

void MakeFloatNet(bool right_context, std::mt19937& rng, FloatNet& n) {
  n.l0 = RandomAffine(kIn, kDim, rng);
  n.l0->SetPerBlock(false);
  const int64_t c1r = right_context ? 2 : 0, d2r = right_context ? 1 : 0;
  F left(kDim, 3), right(kDim, c1r);
  FillRandom(left, rng, -0.5f, 0.5f);
  FillRandom(right, rng, -0.5f, 0.5f);
  EXPECT_TRUE(n.c1.SetTaps(left, right, 3, c1r, n.c1ls, n.c1rs, kDim));
  F dl(kDim, 2), dr(kDim, d2r), lin(kHid, kDim), bias(kHid, 1), proj(kDim, kHid);
  for (F* m : {&dl, &dr, &lin, &proj}) FillRandom(*m, rng, -0.5f, 0.5f);
  FillRandom(bias, rng, -0.1f, 0.4f);
  EXPECT_TRUE(n.d2.Set({&dl, &dr, &lin, &bias, &proj, 2, d2r, n.d2ls, n.d2rs, kHid, kDim}));
  n.c1.SetPerBlock(true);
  n.d2.SetPerBlock(true);
  n.r3 = std::make_unique<xnnReLULayer<F>>(*RandomAffine(kDim, kDim, rng));
  n.s4 = std::make_unique<xnnLogSoftmaxLayer<F>>(*RandomAffine(kDim, kPdfs, rng));
  n.s4->LogPrior().Resize(kPdfs, 1);
  FillRandom(n.s4->LogPrior(), rng, -3.0f, -0.5f);
}

// The network in weight kind W, built as the quantisers build it.
template <class W>
std::unique_ptr<xnnNetwork> Network(const FloatNet& f) {
  auto net = std::make_unique<xnnNetwork>();
  if constexpr (std::is_same<W, F>::value) {
    net->Append(std::make_unique<XnnLinearLayer<F>>(*f.l0));
    net->Append(std::make_unique<xnnCFSMNLayer<F>>(f.c1));
    net->Append(std::make_unique<xnnDeepCFSMNLayer<F>>(f.d2));
    net->Append(std::make_unique<xnnReLULayer<F>>(*f.r3));
    net->Append(std::make_unique<xnnLogSoftmaxLayer<F>>(*f.s4));
  } else {
    net->Append(std::make_unique<XnnLinearLayer<W>>(*f.l0, xnnShiftFor<W>(kLinearInt16Shift)));
    net->Append(std::make_unique<xnnCFSMNLayer<W>>(f.c1));
    net->Append(std::make_unique<xnnDeepCFSMNLayer<W>>(f.d2));
    net->Append(xnnQuantizeActivationLayer<W, xnnReLULayer>(*f.r3));
    net->Append(std::make_unique<xnnLogSoftmaxLayer<W>>(*f.s4, xnnShiftFor<W>(kSoftmaxInt16Shift)));
  }
  return net;
}

bool Reference(const FloatNet& n, const F& x, F* want, std::string* skipped) {
  ReferenceRunner ref;
  ref.Put("x", x);
  ref.Put("l0w", n.l0->Weight());
  ref.Put("l0b", n.l0->Bias());
  ref.Put("c1left", n.c1.LeftFilter());
  ref.Put("c1right", n.c1.RightFilter());
  ref.Put("d2left", n.d2.LeftFilter());
  ref.Put("d2right", n.d2.RightFilter());
  ref.Put("d2lin", n.d2.Linearity());
  ref.Put("d2proj", n.d2.Project());
  ref.Put("d2bias", n.d2.Bias());
  ref.Put("r3w", n.r3->Weight());
  ref.Put("r3b", n.r3->Bias());
  ref.Put("s4w", n.s4->Weight());
  ref.Put("s4b", n.s4->Bias());
  ref.Put("prior", n.s4->LogPrior());
  ref.Set("c1ls", n.c1ls);
  ref.Set("c1rs", n.c1rs);
  ref.Set("d2ls", n.d2ls);
  ref.Set("d2rs", n.d2rs);
  if (!ref.Run("fsmn_net")) {
    *skipped = ref.Skipped();
    return false;
  }
  ref.Get("y", want);
  return true;
}

// Scores of every frame of x fed as the recognizer feeds it: feature
// blocks of `block` + `lookahead` frames, each starting `block` frames after
// the one before, and the first `block` frames of each scored; GetScore for
// lazy scorers, GetFrameScores otherwise.
F Score(XNNAcousticModelScorer& scorer, const F& x, uint64_t block, bool lazy,
        uint64_t lookahead = 0) {
  F out(kPdfs, x.Cols());
  scorer.Reset();
  for (uint64_t first = 0; first < x.Cols(); first += block) {
    const uint64_t width = std::min(block + lookahead, x.Cols() - first);
    const uint64_t count = std::min(block, width);
    F feats(x.Rows(), width);
    for (uint64_t k = 0; k < width; ++k) {
      std::memcpy(feats.Col(k), x.Col(first + k), x.Rows() * sizeof(float));
    }
    scorer.SetFeatures(static_cast<int32_t>(first), feats);
    for (uint64_t k = 0; k < count; ++k) {
      const auto t = static_cast<int32_t>(first + k);
      if (lazy) {
        for (uint64_t p = 0; p < kPdfs; ++p) out.At(p, first + k) = scorer.GetScore(t, p);
      } else {
        const float* col = scorer.GetFrameScores(t);
        EXPECT_NE(col, nullptr);
        if (col) std::memcpy(out.Col(first + k), col, kPdfs * sizeof(float));
      }
    }
  }
  scorer.EndUtterance();
  return out;
}

TEST(XnnScorer, BlockSizeFollowsTheBatchSizes) {
  struct Case {
    int32_t in, out;
    bool lazy;
    uint64_t block;
  } cases[] = {{12, 12, false, 12},
               {12, 12, true, 12},
               {28, 12, false, 12},
               {28, 12, true, 8},
               {0, 0, false, 8}};
  xnnNetwork empty;
  for (const Case& c : cases) {
    xnnScorerConfig config{c.in, c.out, 1.0f, c.lazy};
    XNNAcousticModelScorer scorer(config, &empty);
    EXPECT_EQ(scorer.Evaluator().BlockSize(), c.block) << c.in << " " << c.out << " " << c.lazy;
  }
}

// Memory layers with past context only: feature blocks of 4 frames
// streamed one after another give the whole utterance's scores, in full
// and lazy scoring, and within stated tolerances for int16 and uint8.
TEST(XnnScorer, StreamedBlocksEqualTheWholeUtterance) {
  std::mt19937 rng(31);
  FloatNet f;
  MakeFloatNet(false, rng, f);
  F x(kIn, 22);
  FillRandom(x, rng);
  F want;
  std::string skipped;
  if (!Reference(f, x, &want, &skipped)) GTEST_SKIP() << skipped;
  struct Kind {
    const char* name;
    std::unique_ptr<xnnNetwork> net;
    float tolerance;
  } kinds[] = {{"float", Network<F>(f), 2e-5f},
               {"int16", Network<H>(f), 0.02f},
               {"uint8", Network<B>(f), 0.15f}};
  for (Kind& kind : kinds) {
    for (bool lazy : {false, true}) {
      XNNAcousticModelScorer scorer({4, 4, 1.0f, lazy}, kind.net.get());
      ASSERT_EQ(scorer.NumPdfs(), kPdfs);
      const F got = Score(scorer, x, 4, lazy);
      EXPECT_LE(MaxAbsDiff(got, want), kind.tolerance) << kind.name << (lazy ? " lazy" : "");
      // The scorer's state is per utterance: a second run gives the same.
      EXPECT_EQ(MaxAbsDiff(Score(scorer, x, 4, lazy), got), 0.0f) << kind.name;
    }
  }
}

TEST(XnnScorer, FutureContextWithinOneFeatureBlockMatchesReference) {
  std::mt19937 rng(32);
  FloatNet f;
  MakeFloatNet(true, rng, f);
  F x(kIn, 15);
  FillRandom(x, rng);
  F want;
  std::string skipped;
  if (!Reference(f, x, &want, &skipped)) GTEST_SKIP() << skipped;
  auto net = Network<F>(f);
  XNNAcousticModelScorer scorer({15, 15, 2.0f, false}, net.get());
  const F got = Score(scorer, x, 15, false);
  EXPECT_LE(MaxAbsDiff(got, want), 2e-5f);
  scorer.SetFeatures(0, x);
  // The block starts at the first frame asked for.
  EXPECT_FLOAT_EQ(scorer.GetScore(0, 1), 2.0f * got.At(1, 0));
  EXPECT_FLOAT_EQ(scorer.GetScore(3, 1), 2.0f * got.At(1, 3));  // scale on GetScore only
}

// Memory layers with future context: overlapping feature blocks that carry
// the look-ahead ReviseNetConfigs asks for give the whole utterance's
// scores, whether the memory layers run per block or once per feature
// block, in full and lazy scoring.
TEST(XnnScorer, LookAheadAcrossFeatureBlocksEqualsTheWholeUtterance) {
  std::mt19937 rng(33);
  FloatNet f;
  MakeFloatNet(true, rng, f);
  F x(kIn, 27);
  FillRandom(x, rng);
  F want;
  std::string skipped;
  if (!Reference(f, x, &want, &skipped)) GTEST_SKIP() << skipped;
  struct Case {
    const char* kind;
    int32_t output_batch;
    bool memory_per_block;
    float tolerance;
  } cases[] = {{"float", 4, false, 2e-5f}, {"float", 4, true, 2e-5f},  {"float", 8, true, 2e-5f},
               {"float", 1, true, 2e-5f},  {"float", 12, true, 2e-5f}, {"float", 12, false, 2e-5f},
               {"int16", 4, true, 0.02f},  {"uint8", 4, true, 0.15f}};
  for (const Case& c : cases) {
    std::unique_ptr<xnnNetwork> net = std::string(c.kind) == "float"   ? Network<F>(f)
                                      : std::string(c.kind) == "int16" ? Network<H>(f)
                                                                       : Network<B>(f);
    for (size_t i : {1, 2}) net->Layer(i)->SetPerBlock(c.memory_per_block);
    int32_t batch[2] = {c.output_batch, c.output_batch};
    ReviseNetConfigs(*net, batch);
    // CFSMN right context 2 x 1 and deep CFSMN 1 x 1.
    ASSERT_EQ(batch[0], c.output_batch + 3);
    for (bool lazy : {false, true}) {
      XNNAcousticModelScorer scorer({batch[0], batch[1], 1.0f, lazy}, net.get());
      const F got = Score(scorer, x, static_cast<uint64_t>(c.output_batch), lazy, 3);
      EXPECT_LE(MaxAbsDiff(got, want), c.tolerance)
          << c.kind << " batch " << c.output_batch << (c.memory_per_block ? " per block" : "")
          << (lazy ? " lazy" : "");
    }
  }
}

// A BLSTM fed overlapping feature blocks, as the recognizer feeds them: its
// forward direction carries on from the last scored frame of the block
// before, so it equals the whole utterance's; its backward direction starts
// afresh at the end of every block and sees that block's look-ahead frames.
TEST(XnnScorer, BlstmAcrossFeatureBlocksCarriesForwardAndLooksAhead) {
  constexpr uint64_t kCells = 3;
  struct Case {
    bool bidirectional;
    int32_t output_batch, lookahead;
    bool int16;
    float tolerance;
  } cases[] = {{true, 4, 3, false, 2e-5f},
               {true, 5, 0, false, 2e-5f},
               {false, 4, 2, false, 2e-5f},
               {true, 4, 3, true, 0.05f}};
  std::mt19937 rng(35);
  F x(kIn, 21);
  FillRandom(x, rng);
  for (const Case& c : cases) {
    auto l0 = RandomAffine(kIn, kDim, rng);
    F w[2][4];
    xnnBLSTMLayer<F>::Direction dirs[2];
    for (int d = 0; d < 2; ++d) {
      w[d][0].Resize(kDim, 4 * kCells);
      w[d][1].Resize(kCells, 4 * kCells);
      w[d][2].Resize(4 * kCells, 1);
      w[d][3].Resize(kCells, 3);
      for (F& m : w[d]) FillRandom(m, rng, -0.7f, 0.7f);
      dirs[d] = {&w[d][0], &w[d][1], &w[d][2], &w[d][3]};
    }
    xnnBLSTMLayer<F> blstm;
    ASSERT_TRUE(blstm.Set(dirs[0], c.bidirectional ? &dirs[1] : nullptr));
    auto s4 = std::make_unique<xnnLogSoftmaxLayer<F>>(*RandomAffine(blstm.OutputDim(), kPdfs, rng));
    s4->LogPrior().Resize(kPdfs, 1);
    FillRandom(s4->LogPrior(), rng, -3.0f, -0.5f);

    ReferenceRunner ref;
    ref.Put("x", x);
    ref.Put("l0w", l0->Weight());
    ref.Put("l0b", l0->Bias());
    const char* names[2][4] = {{"fwi", "fwr", "fb", "fp"}, {"bwi", "bwr", "bb", "bp"}};
    for (int d = 0; d < (c.bidirectional ? 2 : 1); ++d) {
      for (int k = 0; k < 4; ++k) ref.Put(names[d][k], w[d][k]);
    }
    ref.Put("s4w", s4->Weight());
    ref.Put("s4b", s4->Bias());
    ref.Put("prior", s4->LogPrior());
    ref.Set("n", c.output_batch);
    ref.Set("lookahead", c.lookahead);
    if (!ref.Run("blstm_stream")) GTEST_SKIP() << ref.Skipped();
    F want;
    ref.Get("y", &want);

    xnnNetwork net;
    if (c.int16) {
      net.Append(std::make_unique<XnnLinearLayer<H>>(*l0, xnnShiftFor<H>(kLinearInt16Shift)));
      net.Append(std::make_unique<xnnBLSTMLayer<H>>(blstm));
      net.Append(std::make_unique<xnnLogSoftmaxLayer<H>>(*s4, xnnShiftFor<H>(kSoftmaxInt16Shift)));
    } else {
      net.Append(std::move(l0));
      net.Append(std::make_unique<xnnBLSTMLayer<F>>(blstm));
      net.Append(std::move(s4));
    }
    int32_t batch[2] = {c.output_batch + c.lookahead, c.output_batch};
    ReviseNetConfigs(net, batch);
    for (bool lazy : {false, true}) {
      XNNAcousticModelScorer scorer({batch[0], batch[1], 1.0f, lazy}, &net);
      const F got = Score(scorer, x, static_cast<uint64_t>(c.output_batch), lazy,
                          static_cast<uint64_t>(c.lookahead));
      EXPECT_LE(MaxAbsDiff(got, want), c.tolerance)
          << (c.bidirectional ? "bidirectional" : "forward only") << " batch " << c.output_batch
          << " look-ahead " << c.lookahead << (c.int16 ? " int16" : "") << (lazy ? " lazy" : "");
    }
  }
}

TEST(XnnScorer, SentenceNormalisationTakesThePlaceOfLayerZero) {
  redezur::testing::LogCapture log;
  xnnNetwork net;
  auto id = std::make_unique<XnnLinearLayer<F>>();
  id->Weight().Resize(1, 1);
  id->Weight().At(0, 0) = 1.0f;
  id->Bias().Resize(1, 1);
  net.Append(std::move(id));
  XNNAcousticModelScorer scorer({1, 1, 1.0f, false}, &net);
  const float blob[2] = {1.0f, 2.0f};
  ASSERT_EQ(scorer.LoadSentenceCmvn(blob, 8), 1);
  F x(1, 1);
  x.At(0, 0) = 3.0f;
  scorer.SetFeatures(0, x);
  EXPECT_FLOAT_EQ(scorer.GetScore(0, 0), 8.0f);  // (3 + 1) x 2
  EXPECT_EQ(scorer.LoadSentenceCmvn(nullptr, 8), 0);
  EXPECT_TRUE(log.Contains("load sentence mvn failed"));
  EXPECT_TRUE(scorer.HasSentenceCmvn());  // kept
  EXPECT_EQ(scorer.LoadSentenceCmvn(blob, 0), 0);
  const float two[4] = {1, 1, 2, 2};
  EXPECT_EQ(scorer.LoadSentenceCmvn(two, 16), 0);
  EXPECT_TRUE(log.Contains("Dim of input cmvn Error !!!"));
  EXPECT_FALSE(scorer.HasSentenceCmvn());
  EXPECT_EQ(scorer.UnloadSentenceCmvn(), 1);
  EXPECT_EQ(scorer.EndDecoding(), 0);
  EXPECT_EQ(scorer.Reset(), 0);
}

}  // namespace
}  // namespace deradudo
