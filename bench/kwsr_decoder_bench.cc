// Microseconds per frame of the three keyword decoders at typical beams.
// The WFST decoder searches a graph compiled from the test fixtures (four
// phones, three-state HMMs) with twenty multi-word keywords and three
// fillers, in keyword mode; the CTC decoders run over 40-unit posteriors with
// ten four-label keywords. Scores are random, so every frame keeps the
// search busy.
#include <benchmark/benchmark.h>

#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "common/engine_core/kwsr/decoder/ctc_prefix_decoder.h"
#include "common/engine_core/kwsr/decoder/ctc_win_decoder.h"
#include "common/engine_core/kwsr/decoder/graph_builder.h"
#include "common/engine_core/kwsr/decoder/linked_wfst.h"
#include "common/engine_core/kwsr/decoder/wfst_decoder.h"
#include "platform/android_log.h"
#include "redezur/log.h"
#include "testing/base/table_scorer.h"

namespace {

using deradudo::testing::TableScorer;
using Frames = std::vector<std::vector<float>>;

// Each benchmark builds its graph and a random score table of kFrames rows before the timed loop,
// so neither is part of the measured time. One iteration is a full utterance: BeginUtterance, one
// Decode call per row, then freeing the results gathered. The decoders take the addresses of the
// graph and the scorer, which are therefore declared first and destroyed last. The same frame
// count sizes the tables and scales the per-frame counters, so the two must change together.
constexpr int32_t kFrames = 2000;

std::string Data(const std::string& name) {
  return std::string(REDEZUR_SOURCE_DIR) + "/tests/data/common/engine_core/" + name;
}

// Called before any setup, so that log lines below error level do not add to the timings.
void Quiet() {
  redezur::platform::SetAndroidLogToStderr(false);
  redezur::logsdk::Log::SetLevel(redezur::logsdk::Log::kError);
}

// Each score is drawn independently from -15 to 0, and the fixed seed gives the same table to each
// beam setting.
Frames RandomLogLikelihoods(int32_t pdfs) {
  std::mt19937 rng(11);
  std::uniform_real_distribution<float> score(-15.0f, 0.0f);
  Frames frames(kFrames, std::vector<float>(pdfs));
  for (auto& row : frames)
    for (float& v : row) v = score(rng);
  return frames;
}

Frames RandomPosteriors(int32_t units) {
  std::mt19937 rng(12);
  std::gamma_distribution<float> peaky(0.2f, 1.0f);
  Frames frames(kFrames, std::vector<float>(units));
  for (auto& row : frames) {
    float sum = 0.0f;
    for (float& v : row) sum += (v = peaky(rng));
    // Unit 0 is raised to at least two thirds of the frame, and the row still sums to one. With a
    // sum of 4 and row[0] at 1, row[0] becomes 9 and the divisor 12: unit 0 ends at 0.75 and the
    // others share 0.25.
    row[0] += 2.0f * sum;
    sum *= 3.0f;
    for (float& v : row) v /= sum;
  }
  return frames;
}

void BM_WfstDecoder(benchmark::State& state) {
  Quiet();
  deradudo::GraphBuilder builder(Data("lex/lexicon.txt"), Data("lex/phones.txt"),
                                 Data("kaldi/mono"), 0.1f);
  const char* words[] = {"ba", "ab", "cab"};
  std::string list = R"({"word_list": [)";
  for (int k = 0; k < 20; ++k) {
    // The three words are the base-3 digits of k, lowest first, so all twenty names differ: k = 5
    // gives "cab ab ba". Three digits allow 27 names; a larger count would repeat them.
    list += std::string(k ? "," : "") + "{\"name\": \"" + words[k % 3] + " " + words[(k / 3) % 3] +
            " " + words[(k / 9) % 3] + "\", \"threshold1\": -0.3}";
  }
  list += "]}";
  std::istringstream keywords(list);
  std::istringstream fillers(R"({"word_list": [{"name": "ab"}, {"name": "ba"}, {"name": "cab"}]})");
  std::unique_ptr<deradudo::KwsrGraph> graph(
      builder.Build(keywords, fillers, "", deradudo::GraphBuilderOptions()));
  // Twelve columns, one for each state of the fixtures' four three-state phones.
  TableScorer scorer(12, RandomLogLikelihoods(12));
  deradudo::WfstDecoderOptions o;
  o.kws_mode = true;
  o.global_beam = static_cast<float>(state.range(0));
  o.gbg_beam = static_cast<float>(state.range(0));
  // The acoustic model comes from the builder, so the builder has to stay alive as long as the
  // decoder.
  deradudo::WfstDecoder decoder(o, graph.get(), builder.acoustic_model(), &scorer);
  deradudo::KeywordResultList results;
  size_t tokens = 0;
  for (auto _ : state) {
    decoder.BeginUtterance();
    for (int32_t f = 0; f < kFrames; ++f) {
      decoder.Decode(nullptr, 1, &results);
      tokens += decoder.NumActiveTokens();
    }
    // The list holds plain pointers, so each result is deleted before clear() drops it. This
    // happens inside the timed loop and counts towards the frame time.
    for (auto*& r : results) deradudo::DeleteKeywordResult(&r);
    results.clear();
  }
  // A rate divides by the elapsed seconds and kInvert turns it over, leaving seconds per million
  // frames, which is microseconds per frame. Ten iterations in 0.4 s give a value of 0.02, and 0.4
  // / 0.02 is 20 us.
  state.counters["us_per_frame"] =
      benchmark::Counter(static_cast<double>(state.iterations()) * kFrames * 1e-6,
                         benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
  state.counters["tokens_per_frame"] =
      static_cast<double>(tokens) / (static_cast<double>(state.iterations()) * kFrames);
  state.counters["graph_states"] = static_cast<double>(graph->GetWfst()->NumStates());
}
BENCHMARK(BM_WfstDecoder)->Arg(3)->Arg(10)->Arg(100)->Unit(benchmark::kMillisecond);

// The graph itself is a single node, both start and final, with no arcs. The keywords' label
// sequences are attached separately, in the same order as the keyword parameters, so entry k of
// both lists belongs to "kw" k.
std::unique_ptr<deradudo::KwsrGraph> CtcGraph() {
  deradudo::LinkedWfst linked;
  deradudo::LinkedWfstNode* start = linked.AddNode();
  start->id = 0;
  start->is_start = start->is_final = 1;
  auto* wfst = new deradudo::Wfst();
  wfst->BuildFromLinkedWfst(linked, nullptr, nullptr);
  std::vector<deradudo::KeywordParams> keywords(10);
  std::vector<std::vector<int32_t>> labels;
  for (int k = 0; k < 10; ++k) {
    keywords[k].name = "kw" + std::to_string(k);
    keywords[k].threshold1 = 0.5f;
    // The labels must stay below the 40 units of the posteriors. The modulo keeps the last one
    // within 31 to 39: k = 9 wraps to 31, where 31 + k would be 40. Unit 0, which dominates each
    // frame, is in no keyword.
    labels.push_back({1 + k, 11 + k, 21 + k, 31 + (k % 9)});
  }
  std::unique_ptr<deradudo::KwsrGraph> graph(
      new deradudo::KwsrGraph(wfst, 0, 0, 1, {}, {}, keywords));
  graph->keyword_first_pdfs() = labels;
  return graph;
}

// Shared by both CTC decoders, so they see the same graph, posteriors and loop, and differ only in
// the decoder type and its options.
template <typename D, typename O>
void RunCtc(benchmark::State& state, const O& options) {
  Quiet();
  auto graph = CtcGraph();
  TableScorer scorer(40, RandomPosteriors(40));
  D decoder(options, graph.get(), nullptr, &scorer, nullptr);
  deradudo::KeywordResultList results;
  for (auto _ : state) {
    decoder.BeginUtterance();
    for (int32_t f = 0; f < kFrames; ++f) decoder.Decode(nullptr, 1, &results);
    for (auto*& r : results) deradudo::DeleteKeywordResult(&r);
    results.clear();
  }
  state.counters["us_per_frame"] =
      benchmark::Counter(static_cast<double>(state.iterations()) * kFrames * 1e-6,
                         benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

void BM_CtcWinDecoder(benchmark::State& state) {
  deradudo::CtcWinDecoderOptions o;  // 50-frame windows every 10 frames
  o.kws_mode = true;
  RunCtc<deradudo::CtcWinDecoder>(state, o);
}
BENCHMARK(BM_CtcWinDecoder)->Unit(benchmark::kMillisecond);

void BM_CtcPrefixDecoder(benchmark::State& state) {
  deradudo::CtcPrefixDecoderOptions o;  // score beam 5, path beam 10
  o.kws_mode = true;
  o.ctc_prefix_score_beam = static_cast<int32_t>(state.range(0));
  o.ctc_prefix_path_beam = static_cast<int32_t>(state.range(1));
  RunCtc<deradudo::CtcPrefixDecoder>(state, o);
}
BENCHMARK(BM_CtcPrefixDecoder)->Args({5, 10})->Args({10, 20})->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
