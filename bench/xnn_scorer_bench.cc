// Per-block latency of the acoustic-model scorer on a small memory network
// (affine, CFSMN, two deep CFSMN blocks, rectifier, log-softmax over 300
// or 2000 outputs), the same with right context fed in overlapping feature
// blocks, and a BLSTM network with look-ahead, in float, int16 and uint8:
// full scoring of every output against lazy scoring of the 30 outputs a
// decoder asks for, and the allocations per block once block sizes repeat
// (goal: none).

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <memory>
#include <random>

#include "common/alloc_counter.h"
#include "common/engine_core/am/xnn_am_scorer.h"
#include "common/engine_core/am/xnn_net/layers/blstm_layer.h"
#include "common/engine_core/am/xnn_net/layers/cfsmn_layer.h"
#include "common/engine_core/am/xnn_net/layers/deep_cfsmn_layer.h"
#include "common/engine_core/am/xnn_net/layers/fused_activation_layers.h"
#include "common/engine_core/am/xnn_net/layers/log_softmax_layer.h"
#include "common/engine_core/am/xnn_net/network_loading.h"

namespace {

using namespace deradudo;  // NOLINT
using F = xnnFloatRuntimeMatrix;

constexpr uint64_t kFeat = 80, kDim = 128, kHid = 256, kBlock = 8;
constexpr int kAskedPdfs = 30;

void Fill(F& m, std::mt19937& rng, float scale) {
  std::uniform_real_distribution<float> d(-scale, scale);
  for (uint64_t k = 0; k < m.Cols(); ++k) {
    for (uint64_t r = 0; r < m.Rows(); ++r) m.At(r, k) = d(rng);
  }
}

std::unique_ptr<XnnLinearLayer<F>> Affine(uint64_t in, uint64_t out, std::mt19937& rng) {
  auto l = std::make_unique<XnnLinearLayer<F>>();
  l->Weight().Resize(in, out);
  l->Bias().Resize(out, 1);
  Fill(l->Weight(), rng, 0.1f);
  Fill(l->Bias(), rng, 0.1f);
  return l;
}

xnnDeepCFSMNLayer<F> Deep(std::mt19937& rng, int64_t r_order) {
  F left(kDim, 10), right(kDim, r_order), lin(kHid, kDim), bias(kHid, 1), proj(kDim, kHid);
  for (F* m : {&left, &right, &lin, &bias, &proj}) Fill(*m, rng, 0.1f);
  xnnDeepCFSMNLayer<F> d;
  d.Set({&left, &right, &lin, &bias, &proj, 10, r_order, 1, 1, kHid, kDim});
  d.SetPerBlock(true);
  return d;
}

// With right context, the memory layers read 2 + 1 + 1 frames ahead.
template <class W>
std::unique_ptr<xnnNetwork> MakeNetwork(uint64_t pdfs, bool right_context = false) {
  const int64_t c1r = right_context ? 2 : 0, dr = right_context ? 1 : 0;
  std::mt19937 rng(1);
  auto net = std::make_unique<xnnNetwork>();
  auto l0 = Affine(kFeat, kDim, rng);
  xnnReLULayer<F> relu0(*l0);
  relu0.SetPerBlock(false);
  F left(kDim, 10), right(kDim, c1r);
  Fill(left, rng, 0.1f);
  Fill(right, rng, 0.1f);
  xnnCFSMNLayer<F> c1;
  c1.SetTaps(left, right, 10, c1r, 1, 1, kDim);
  c1.SetPerBlock(true);
  auto d2 = Deep(rng, dr), d3 = Deep(rng, dr);
  xnnReLULayer<F> r4(*Affine(kDim, kDim, rng));
  xnnLogSoftmaxLayer<F> s5(*Affine(kDim, pdfs, rng));
  s5.LogPrior().Resize(pdfs, 1);
  Fill(s5.LogPrior(), rng, 1.0f);
  if constexpr (std::is_same<W, F>::value) {
    net->Append(std::make_unique<xnnReLULayer<F>>(relu0));
    net->Append(std::make_unique<xnnCFSMNLayer<F>>(c1));
    net->Append(std::make_unique<xnnDeepCFSMNLayer<F>>(d2));
    net->Append(std::make_unique<xnnDeepCFSMNLayer<F>>(d3));
    net->Append(std::make_unique<xnnReLULayer<F>>(r4));
    net->Append(std::make_unique<xnnLogSoftmaxLayer<F>>(s5));
  } else {
    net->Append(xnnQuantizeActivationLayer<W, xnnReLULayer>(relu0));
    net->Append(std::make_unique<xnnCFSMNLayer<W>>(c1));
    net->Append(std::make_unique<xnnDeepCFSMNLayer<W>>(d2));
    net->Append(std::make_unique<xnnDeepCFSMNLayer<W>>(d3));
    net->Append(xnnQuantizeActivationLayer<W, xnnReLULayer>(r4));
    net->Append(std::make_unique<xnnLogSoftmaxLayer<W>>(s5, xnnShiftFor<W>(kSoftmaxInt16Shift)));
  }
  return net;
}

// Linear, BLSTM (64 cells a direction), log-softmax: the recurrent family.
template <class W>
std::unique_ptr<xnnNetwork> MakeBlstmNetwork(uint64_t pdfs) {
  constexpr uint64_t kCells = 64;
  std::mt19937 rng(3);
  auto l0 = Affine(kFeat, kDim, rng);
  l0->SetPerBlock(false);
  F w[2][4];
  xnnBLSTMLayer<F>::Direction dirs[2];
  for (int d = 0; d < 2; ++d) {
    w[d][0].Resize(kDim, 4 * kCells);
    w[d][1].Resize(kCells, 4 * kCells);
    w[d][2].Resize(4 * kCells, 1);
    w[d][3].Resize(kCells, 3);
    for (F& m : w[d]) Fill(m, rng, 0.1f);
    dirs[d] = {&w[d][0], &w[d][1], &w[d][2], &w[d][3]};
  }
  xnnBLSTMLayer<F> b1;
  b1.Set(dirs[0], &dirs[1]);
  xnnLogSoftmaxLayer<F> s2(*Affine(2 * kCells, pdfs, rng));
  s2.LogPrior().Resize(pdfs, 1);
  Fill(s2.LogPrior(), rng, 1.0f);
  auto net = std::make_unique<xnnNetwork>();
  if constexpr (std::is_same<W, F>::value) {
    net->Append(std::move(l0));
    net->Append(std::make_unique<xnnBLSTMLayer<F>>(b1));
    net->Append(std::make_unique<xnnLogSoftmaxLayer<F>>(s2));
  } else {
    net->Append(std::make_unique<XnnLinearLayer<W>>(*l0, xnnShiftFor<W>(kLinearInt16Shift)));
    net->Append(std::make_unique<xnnBLSTMLayer<W>>(b1));
    net->Append(std::make_unique<xnnLogSoftmaxLayer<W>>(s2, xnnShiftFor<W>(kSoftmaxInt16Shift)));
  }
  return net;
}

enum NetworkKind { kMemory = 0, kMemoryLookAhead = 1, kBlstmLookAhead = 2 };

// Feature blocks of kBlock frames plus the network's look-ahead (the
// memory layers' right context, or 4 frames for the BLSTM), each starting
// kBlock frames after the one before, as the recognizer feeds them.
template <class W>
void BM_ScorerBlock(benchmark::State& state) {
  const bool lazy = state.range(0) != 0;
  const auto pdfs = static_cast<uint64_t>(state.range(1));
  const auto kind = static_cast<NetworkKind>(state.range(2));
  auto net = kind == kBlstmLookAhead ? MakeBlstmNetwork<W>(pdfs)
                                     : MakeNetwork<W>(pdfs, kind == kMemoryLookAhead);
  int32_t batch[2] = {kBlock, kBlock};
  ReviseNetConfigs(*net, batch);
  if (kind == kBlstmLookAhead) batch[0] += 4;
  XNNAcousticModelScorer scorer({batch[0], batch[1], 1.0f, lazy}, net.get());
  F feats(kFeat, static_cast<uint64_t>(batch[0]));
  std::mt19937 rng(2);
  Fill(feats, rng, 1.0f);
  int32_t start = 0;
  float sink = 0.0f;
  auto one_block = [&] {
    scorer.SetFeatures(start, feats);
    for (uint64_t k = 0; k < kBlock; ++k) {
      const int32_t t = start + static_cast<int32_t>(k);
      if (lazy) {
        for (int p = 0; p < kAskedPdfs; ++p) {
          sink += scorer.GetScore(t, static_cast<int32_t>(p * (pdfs / kAskedPdfs)));
        }
      } else {
        sink += scorer.GetFrameScores(t)[k];
      }
    }
    start += kBlock;
  };
  for (int i = 0; i < 4; ++i) one_block();  // storage reaches its size
  const long before = redezur::bench::AllocationCount();
  long blocks = 0;
  for (auto _ : state) {
    one_block();
    ++blocks;
  }
  benchmark::DoNotOptimize(sink);
  state.counters["allocs_per_block"] =
      blocks ? static_cast<double>(redezur::bench::AllocationCount() - before) /
                   static_cast<double>(blocks)
             : 0.0;
  state.counters["frames_per_s"] =
      benchmark::Counter(static_cast<double>(blocks * kBlock), benchmark::Counter::kIsRate);
}

// Output layers of 300 and 2000 units (lazy scoring pays off with the size
// of the last layer), for each network kind.
#define SCORER_ARGS ArgNames({"lazy", "pdfs", "net"})->ArgsProduct({{0, 1}, {300, 2000}, {0, 1, 2}})
BENCHMARK_TEMPLATE(BM_ScorerBlock, xnnFloatRuntimeMatrix)->SCORER_ARGS;
BENCHMARK_TEMPLATE(BM_ScorerBlock, xnnFloat16RuntimeMatrix)->SCORER_ARGS;
BENCHMARK_TEMPLATE(BM_ScorerBlock, xnnFloat8RuntimeMatrix)->SCORER_ARGS;

}  // namespace

BENCHMARK_MAIN();
