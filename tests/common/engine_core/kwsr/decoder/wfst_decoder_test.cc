/*
 * Runs the decoder on small keyword graphs with acoustic scores taken from a table, so the right
 * result can be worked out by hand. One test compares the best path with OpenFst's shortest path;
 * the gate cases change an option or a keyword setting around one fixed utterance and check
 * whether it is reported. Others cover the lowering of thresholds over time, memory use, refused
 * models and graphs, and the per-pdf threshold file. Fixture builds graph and model, KeywordFrames
 * makes the scores, RunUtterance makes the calls in order, and Free releases the results.
 */
#include "common/engine_core/kwsr/decoder/wfst_decoder.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "common/engine_core/kaldi/kaldi_am.h"
#include "common/engine_core/kwsr/decoder/graph_builder.h"
#include "common/engine_core/kwsr/decoder/kwsr_test_util.h"
#include "common/engine_core/kwsr/decoder/openfst_util.h"
#include "common/engine_core/kwsr/decoder/pdf_threshold_file.h"
#include "testing/base/log_capture.h"
#include "testing/base/table_scorer.h"
#include "testing/base/temp_dir.h"

namespace deradudo {
namespace {

using testing::DataPath;
using testing::TableScorer;

// Four phones of three states each make 12. Phone b is number 3 and starts at (3 - 1) * 3 = 6,
// which is why "ba" runs through pdfs 6, 7, 8, 3, 4, 5 below.
constexpr int32_t kPdfs = 12;  // pdf = (phone - 1) * 3 + state; sil 0-2, a 3-5, b 6-8, c 9-11
// Seconds per frame, so a word that closes on frame 25 ends at 0.25.
constexpr float kShift = 0.01f;

struct Fixture {
  explicit Fixture(const std::string& keywords, const std::string& fillers = "") {
    builder.reset(new GraphBuilder(DataPath("lex/lexicon.txt"), DataPath("lex/phones.txt"),
                                   DataPath("kaldi/mono"), 0.1f));
    std::istringstream k(keywords), f(fillers);
    graph.reset(builder->Build(k, f, "", GraphBuilderOptions()));
  }
  // Declared before the graph and so destroyed after it. The tests also hand its acoustic model to
  // decoders as a plain pointer, so the fixture has to outlive them.
  std::unique_ptr<GraphBuilder> builder;
  std::unique_ptr<KwsrGraph> graph;
};

using Frames = std::vector<std::vector<float>>;

// Frames in which the listed pdfs score 0 and every other pdf `rest`.
void Append(Frames* frames, int32_t count, std::vector<int32_t> high, float rest = -10.0f,
            float high_score = 0.0f) {
  for (int32_t i = 0; i < count; ++i) {
    std::vector<float> row(kPdfs, rest);
    for (int32_t p : high) row[p] = high_score;
    frames->push_back(row);
  }
}

// Ten frames of silence, then "ba" (frames 10 to 25: three frames per HMM
// state, one for the last) whose own pdfs score `target` while the unused
// pdf 9 scores 0, then the tail. A shorter last state would misalign, so
// only frame 25 ends a well-aligned keyword.
Frames KeywordFrames(float target, int32_t tail = 10, std::vector<int32_t> tail_pdfs = {0, 1, 2}) {
  // The length is 10 + 5 * 3 + 1 + tail, which is 36 frames with the default tail.
  Frames frames;
  Append(&frames, 10, {0, 1, 2});
  for (int32_t pdf : {6, 7, 8, 3, 4, 5}) {
    for (int32_t i = 0; i < (pdf == 5 ? 1 : 3); ++i) {
      std::vector<float> row(kPdfs, -10.0f);
      row[pdf] = target;
      // Makes 0 the best score of the frame, so the distance of the keyword from the best pdf is
      // exactly its target: -2.0, or -0.2 after scaling by 0.1.
      row[9] = 0.0f;
      frames.push_back(row);
    }
  }
  Append(&frames, tail, tail_pdfs);
  return frames;
}

WfstDecoderOptions KwsOptions() {
  WfstDecoderOptions o;
  o.kws_mode = true;
  return o;
}

// The order matters: decoding is finalized before the last DetectKeyword, whose true argument also
// brings out results still waiting for frames after the keyword. The caller owns the returned
// results and passes them to Free.
std::vector<KeywordResult*> RunUtterance(WfstDecoder* decoder, int32_t frames) {
  KeywordResultList list;
  decoder->BeginUtterance();
  decoder->Decode(nullptr, frames, &list);
  decoder->FinalizeDecoding();
  decoder->DetectKeyword(&list, true);
  decoder->EndUtterance();
  return std::vector<KeywordResult*>(list.begin(), list.end());
}

void Free(std::vector<KeywordResult*>* results) {
  // Iterates by reference so that the pointers in the vector itself are cleared, not copies of
  // them.
  for (KeywordResult*& r : *results) DeleteKeywordResult(&r);
}

// --- best path against OpenFst ----------------------------------------------

// The score chain (one arc per frame and transition id, cost minus the
// scaled score of its pdf) composed with the graph (costs minus its
// weights): OpenFst's shortest path is the decoder's best path.
TEST(WfstDecoderTest, BestPathWithUnlimitedBeamsIsOpenFstShortestPath) {
  Fixture fx(R"({"word_list": [{"name": "ba"}, {"name": "cab"}]})",
             R"({"word_list": [{"name": "ab"}]})");
  ASSERT_NE(nullptr, fx.graph);
  redezur::testing::TempDir dir;
  ASSERT_EQ(0, fx.graph->Write(dir.File("g.kwsgraph")));
  std::string text;
  // The graph goes through its file and the Python reader, so the OpenFst side doesn't rest on the
  // C++ reader.
  ASSERT_TRUE(testing::PythonFormats("fst-text", dir.File("g.kwsgraph"), &text));
  std::ostringstream negated;
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) {
    std::istringstream f(line);
    std::vector<std::string> cols;
    for (std::string c; f >> c;) cols.push_back(c);
    // Five columns are an arc with a weight. Graph weights are better when larger, but OpenFst
    // looks for the smallest cost, so the sign is flipped. Other lines, such as those of final
    // states, are copied.
    if (cols.size() == 5) {
      negated << cols[0] << "\t" << cols[1] << "\t" << cols[2] << "\t" << cols[3] << "\t"
              << -std::stod(cols[4]) << "\n";
    } else {
      negated << line << "\n";
    }
  }
  redezur::testing::WriteFile(dir.File("g.txt"), negated.str());
  const AcousticModel* am = fx.builder->acoustic_model();
  const int32_t tids = am->NumTransitionIds();
  // Two transition ids for each of the 12 pdfs; the formula for pdf below depends on this.
  ASSERT_EQ(24, tids);

  // Fixed seeds keep the random scores the same in each run, so a failure can be repeated.
  for (unsigned seed : {1u, 2u, 3u, 4u}) {
    SCOPED_TRACE(seed);
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> score(-12.0f, 0.0f);
    const int32_t frames = 40;
    Frames table(frames, std::vector<float>(kPdfs));
    for (auto& row : table)
      for (float& v : row) v = score(rng);
    std::ostringstream chain;
    for (int32_t t = 0; t < frames; ++t) {
      for (int32_t tid = 1; tid <= tids; ++tid) {
        // Ids 1 and 2 give pdf 0, ids 3 and 4 give pdf 1, and 23 and 24 give pdf 11. The integer
        // division drops the half for even ids.
        const int32_t pdf = (tid + 1) / 2 - 1;  // two ids per transition state
        // Parallel arcs lead from state t to t + 1, so a path takes exactly one id per frame. A
        // score of -5 becomes a cost of 0.5.
        chain << t << "\t" << t + 1 << "\t" << tid << "\t" << tid << "\t"
              << -0.1 * static_cast<double>(table[t][pdf]) << "\n";
      }
    }
    chain << frames << "\n";
    redezur::testing::WriteFile(dir.File("s.txt"), chain.str());
    std::string printed;
    // Composition needs the arcs sorted on the side where the labels are matched, hence the sort
    // of the graph by input label.
    ASSERT_TRUE(testing::RunShell("cd " + dir.path() +
                                      " && fstcompile s.txt s.fst && fstcompile g.txt | "
                                      "fstarcsort --sort_type=ilabel > g.fst && "
                                      "fstcompose s.fst g.fst | fstshortestpath | fstprint",
                                  &printed));
    // Walk the linear path: the words and the frame each one closes on.
    std::vector<std::pair<int32_t, int32_t>> words;
    double cost = 0.0;
    {
      // PrintedPaths gives the total weight, but not at which frame a word appears, so the same
      // text is read a second time below.
      std::vector<testing::FstPath> paths = testing::PrintedPaths(printed);
      ASSERT_EQ(1u, paths.size());
      cost = paths[0].weight;
      std::map<int32_t, std::vector<std::string>> by_state;
      std::istringstream p(printed);
      int32_t start = -1;
      std::map<int32_t, std::vector<int32_t>> arc;
      for (std::string line; std::getline(p, line);) {
        std::istringstream f(line);
        std::vector<std::string> cols;
        for (std::string c; f >> c;) cols.push_back(c);
        // Lines with fewer columns are final states and have no arc to follow.
        if (cols.size() < 4) continue;
        // The first state that fstprint writes is the start state.
        if (start < 0) start = std::stoi(cols[0]);
        arc[std::stoi(cols[0])] = {std::stoi(cols[1]), std::stoi(cols[2]), std::stoi(cols[3])};
      }
      int32_t consumed = 0;
      for (int32_t s = start; arc.count(s) > 0; s = arc[s][0]) {
        // Arcs with input label 0 take no frame. The input is counted before the output label is
        // looked at, so a word on the arc that takes the 26th frame closes on frame 25.
        if (arc[s][1] != 0) ++consumed;
        if (arc[s][2] != 0) words.push_back({arc[s][2], consumed - 1});
      }
    }
    TableScorer scorer(kPdfs, table);
    WfstDecoderOptions o;
    // Beams this wide prune nothing in practice. With the usual pruning the decoder could lose the
    // path that the exact search of OpenFst finds.
    o.global_beam = 1e9f;
    o.gbg_beam = 1e9f;
    WfstDecoder decoder(o, fx.graph.get(), am, &scorer);
    ASSERT_TRUE(decoder.valid());
    decoder.BeginUtterance();
    decoder.Decode(nullptr, frames, nullptr);
    float best = 0.0f;
    ASSERT_TRUE(decoder.BestFinalScore(&best));
    // The decoder's score is the negated cost. The tolerance is relative, but not below 0.001,
    // since single-precision sums over 40 frames don't match the doubles exactly.
    EXPECT_NEAR(-cost, best, 1e-3 * std::max(1.0, std::fabs(cost)));
    const std::vector<DecoderResultItem> align = decoder.GetAlignResult();
    ASSERT_EQ(words.size(), align.size());
    const WfstSymbolTable& symbols = *fx.graph->GetWfst()->OutputSymbols();
    std::ostringstream asr;
    for (size_t i = 0; i < words.size(); ++i) {
      EXPECT_EQ(symbols.Symbol(words[i].first), align[i].word);
      EXPECT_FLOAT_EQ(kShift * words[i].second, align[i].end_time);
      // The text result must list the same words and times as the alignment, one "word[start,end]
      // " after another.
      asr << align[i].word << "[" << align[i].start_time << "," << align[i].end_time << "] ";
    }
    EXPECT_EQ(asr.str(), decoder.GetAsrResult());
  }
}

// --- acceptance gates --------------------------------------------------------

struct GateCase {
  // Also the name of the generated test, so it has to be unique and made of letters and digits.
  const char* name;
  const char* keyword;  // keys added to {"name": "ba", "threshold1": -0.21, ...}
  std::function<void(WfstDecoderOptions*)> options;
  float target;  // score of the keyword's own pdfs (scaled by 0.1)
  int32_t tail;
  std::vector<int32_t> tail_pdfs;
  int32_t expected;                                 // results
  // May be null, in which case only the number of results is checked.
  std::function<void(const KeywordResult&)> check;  // on the first result
  // What the rejection logs, in debug mode only.
  const char* diagnostic = nullptr;
};

void NoOptions(WfstDecoderOptions*) {}

class WfstGateTest : public ::testing::TestWithParam<GateCase> {};

TEST_P(WfstGateTest, Gate) {
  const GateCase& c = GetParam();
  // A case may add a second "threshold1". The list then has the key twice and the test relies on
  // the later value winning, so the added keys must stay behind the -0.21.
  const std::string list =
      std::string(R"({"word_list": [{"name": "ba", "threshold1": -0.21)") + c.keyword + "}]}";
  Fixture fx(list);
  ASSERT_NE(nullptr, fx.graph);
  const Frames frames = KeywordFrames(c.target, c.tail, c.tail_pdfs);
  TableScorer scorer(kPdfs, frames);
  // Both rounds expect the same number of results: debug mode may add log lines, but must not
  // change what is accepted.
  for (bool debug : {false, true}) {
    SCOPED_TRACE(debug ? "debug mode" : "no debug mode");
    WfstDecoderOptions o = KwsOptions();
    c.options(&o);
    o.debug_mode = debug;
    redezur::testing::LogCapture log;
    WfstDecoder decoder(o, fx.graph.get(), fx.builder->acoustic_model(), &scorer);
    std::vector<KeywordResult*> results =
        RunUtterance(&decoder, static_cast<int32_t>(frames.size()));
    ASSERT_EQ(static_cast<size_t>(c.expected), results.size());
    if (c.check && !results.empty()) c.check(*results[0]);
    Free(&results);
    if (!debug) {
      // Without debug mode a turned-down candidate leaves no line.
      for (const char* text : {"decoder detected but ignored", "reject by the am_score",
                               "rejected by each_subseg", "rejected by subseg_threshold"}) {
        EXPECT_FALSE(log.Contains(text)) << log.Text();
      }
    } else if (c.diagnostic != nullptr) {
      EXPECT_TRUE(log.Contains(c.diagnostic)) << log.Text();
    }
  }
}

// The word covers frames 10 to 25, which is 16 frames or 0.16 s. Each frame scores -2.0 * 0.1 =
// -0.2, so amscore is 16 * -0.2 = -3.2 and its average -0.2, just above the threshold of -0.21.
void Accepted(const KeywordResult& r) {
  EXPECT_EQ("ba", r.keyword);
  EXPECT_EQ(0, r.keyword_index);
  EXPECT_EQ(16, r.duration_frames);
  EXPECT_NEAR(0.10f, r.start_time, 1e-6);  // start token's frame 9, plus one frame
  EXPECT_NEAR(0.25f, r.end_time, 1e-6);
  EXPECT_NEAR(0.25f, r.detect_time, 1e-6);
  EXPECT_NEAR(0.16f, r.pduration, 1e-6);
  EXPECT_NEAR(-0.2f, r.pam_maxam, 1e-5);
  EXPECT_NEAR(-0.2f, r.pam, 1e-5);
  EXPECT_NEAR(-3.2f, r.amscore, 1e-4);
  EXPECT_NEAR(-0.2f, r.amscore_avg, 1e-5);
  EXPECT_EQ(0, r.credibility);
  EXPECT_FALSE(r.low_threshold_used);
  EXPECT_FLOAT_EQ(-0.21f, r.threshold1);
  ASSERT_EQ(1u, r.segments.size());
  EXPECT_EQ("ba", r.segments[0].name);
  EXPECT_EQ(16, r.segments[0].duration_frames);
  EXPECT_NEAR(-0.2f, r.segments[0].am_maxam, 1e-5);
  // The only segment spans the whole keyword, so its share of the duration is 1.
  EXPECT_NEAR(1.0f, r.segments[0].rel_duration, 1e-5);
}

// Most cases move one limit past the values of the accepted utterance. A duration of 0.16 s fails
// a minimum of 0.2 and a maximum of 0.15, a sum of -3.2 fails a floor of -3, and -0.2 fails a
// threshold of -0.19 but passes a transmit threshold of -0.205, which gives credibility 2. A
// self-defined keyword has two hurdles: a target of -6 scores -0.6, which passes its threshold1 of
// -0.7 but not the -0.5 expected first.
INSTANTIATE_TEST_SUITE_P(
    Cases, WfstGateTest,
    ::testing::Values(
        GateCase{"Accepted", "", NoOptions, -2.0f, 10, {0, 1, 2}, 1, Accepted},
        GateCase{"BelowThreshold1",
                 R"(, "threshold1": -0.19)",
                 NoOptions,
                 -2.0f,
                 10,
                 {0, 1, 2},
                 0,
                 nullptr},
        GateCase{"Threshold1TransmitGivesCredibility2",
                 R"(, "threshold1": -0.19, "vec_threshold1_transmit": "-0.205")",
                 NoOptions,
                 -2.0f,
                 10,
                 {0, 1, 2},
                 1,
                 [](const KeywordResult& r) { EXPECT_EQ(2, r.credibility); }},
        GateCase{
            "Deactivated", R"(, "activation": false)", NoOptions, -2.0f, 10, {0, 1, 2}, 0, nullptr},
        GateCase{"TooShort", R"(, "min_dur": 0.2)", NoOptions, -2.0f, 10, {0, 1, 2}, 0, nullptr},
        GateCase{"TooLong", R"(, "max_dur": 0.15)", NoOptions, -2.0f, 10, {0, 1, 2}, 0, nullptr},
        GateCase{"AmScoreFloor",
                 R"(, "amscore_thres": -3.0)",
                 NoOptions,
                 -2.0f,
                 10,
                 {0, 1, 2},
                 0,
                 nullptr,
                 "reject by the am_score, kws_name=ba, thres=(amscore=-3, amscore_avg="},
        GateCase{"AmScoreAverageFloor",
                 R"(, "amscore_avg_thres": -0.1)",
                 NoOptions,
                 -2.0f,
                 10,
                 {0, 1, 2},
                 0,
                 nullptr,
                 "reject by the am_score, kws_name=ba, thres=(amscore="},
        GateCase{"SubsegThresholdFails",
                 R"(, "subseg_threshold": -0.1)",
                 NoOptions,
                 -2.0f,
                 10,
                 {0, 1, 2},
                 0,
                 nullptr,
                 "rejected by subseg_threshold, kw's 0'th seg am_maxam is : "},
        GateCase{"SubsegThresholdPasses",
                 R"(, "subseg_threshold": -0.3)",
                 NoOptions,
                 -2.0f,
                 10,
                 {0, 1, 2},
                 1,
                 nullptr},
        GateCase{"EachSubsegMinDur",
                 R"(, "each_subseg_min_dur": "0.2")",
                 NoOptions,
                 -2.0f,
                 10,
                 {0, 1, 2},
                 0,
                 nullptr,
                 "rejected by each_subseg_min_dur, kw's 0'th seg duration_sec is : "},
        GateCase{"EachSubsegMinDurPasses",
                 R"(, "each_subseg_min_dur": "0.1")",
                 NoOptions,
                 -2.0f,
                 10,
                 {0, 1, 2},
                 1,
                 nullptr},
        GateCase{"EachSubsegMaxDur",
                 R"(, "each_subseg_min_dur": "0.01", "each_subseg_max_dur": "0.1")",
                 NoOptions,
                 -2.0f,
                 10,
                 {0, 1, 2},
                 0,
                 nullptr,
                 "rejected by each_subseg_max_dur, kw's 0'th seg duration_sec is : "},
        GateCase{"EachSubsegThreshold",
                 R"(, "each_subseg_threshold": "-0.1")",
                 NoOptions,
                 -2.0f,
                 10,
                 {0, 1, 2},
                 0,
                 nullptr,
                 "rejected by each_subseg_threshold, kw's 0'th seg am_maxam is : "},
        // Self-defined without a per-pdf file: -0.5 first, then threshold1.
        GateCase{"SelfDefinedDefaultExpectation",
                 R"(, "self_define": true)",
                 NoOptions,
                 -2.0f,
                 10,
                 {0, 1, 2},
                 1,
                 nullptr},
        GateCase{"SelfDefinedBelowExpectation",
                 R"(, "self_define": true, "threshold1": -0.7)",
                 NoOptions,
                 -6.0f,
                 10,
                 {0, 1, 2},
                 0,
                 nullptr},
        GateCase{"SelfDefinedStillNeedsThreshold1",
                 R"(, "self_define": true, "threshold1": -0.1)",
                 NoOptions,
                 -2.0f,
                 10,
                 {0, 1, 2},
                 0,
                 nullptr},
        GateCase{"LeadingSilenceEnough",
                 "",
                 [](WfstDecoderOptions* o) {
                   // Ten frames of silence precede the word, so all five frames looked at are
                   // silent and the five required are found.
                   o->wuw_head_frm_num_do_sil_det = 5;
                   o->wuw_head_sil_frm_num = 5;
                 },
                 -2.0f,
                 10,
                 {0, 1, 2},
                 1,
                 nullptr},
        GateCase{"LeadingSilenceTooShort",
                 "",
                 [](WfstDecoderOptions* o) {
                   o->wuw_head_frm_num_do_sil_det = 5;
                   // Asks for six silent frames out of five looked at, which can't be met even
                   // though the utterance starts with ten.
                   o->wuw_head_sil_frm_num = 6;
                 },
                 -2.0f,
                 10,
                 {0, 1, 2},
                 0,
                 nullptr,
                 "decoder detected but ignored, no enough sil frames before wakeup word!"},
        GateCase{"TrailingSilenceMovesTheEnd",
                 "",
                 [](WfstDecoderOptions* o) {
                   o->fast_wuw_tail_sil_frm_num = 3;
                   // The decision waits for five more frames, of which at least three must be
                   // silent.
                   o->fast_wuw_tail_frm_num_do_sil_det = 5;
                   o->tail_sil_beam = 0.5f;
                 },
                 -2.0f,
                 10,
                 {0, 1, 2},
                 1,
                 [](const KeywordResult& r) {
                   // The five frames after the word are added to it: 16 + 5 = 21 frames, and the
                   // end moves from 0.25 to 0.30.
                   EXPECT_EQ(21, r.duration_frames);
                   EXPECT_NEAR(0.30f, r.end_time, 1e-6);
                   EXPECT_NEAR(0.30f, r.detect_time, 1e-6);
                 }},
        GateCase{"TrailingSpeechDropsTheResult",
                 "",
                 [](WfstDecoderOptions* o) {
                   // Same settings as in the case before, but the tail scores high on pdf 6, the
                   // first state of b, so no silence is found.
                   o->fast_wuw_tail_sil_frm_num = 3;
                   o->fast_wuw_tail_frm_num_do_sil_det = 5;
                   o->tail_sil_beam = 0.5f;
                 },
                 -2.0f,
                 10,
                 {6},
                 0,
                 nullptr,
                 "decoder detected but ignored, no enough sil frames after wakeup word!"},
        GateCase{"MainKeywordSkipsTrailingCheck",
                 R"(, "is_main": true)",
                 [](WfstDecoderOptions* o) {
                   // The tail is speech again, but a main keyword is exempt from this check and
                   // keeps its own end at 0.25.
                   o->fast_wuw_tail_sil_frm_num = 3;
                   o->fast_wuw_tail_frm_num_do_sil_det = 5;
                   o->tail_sil_beam = 0.5f;
                 },
                 -2.0f,
                 10,
                 {6},
                 1,
                 [](const KeywordResult& r) { EXPECT_NEAR(0.25f, r.end_time, 1e-6); }},
        GateCase{"HeldResultFlushedAtTheEnd",
                 "",
                 [](WfstDecoderOptions* o) {
                   // Only two frames follow the word, fewer than the five to be looked at. The
                   // result is held back until the last DetectKeyword of RunUtterance releases it,
                   // with its end unmoved.
                   o->fast_wuw_tail_sil_frm_num = 3;
                   o->fast_wuw_tail_frm_num_do_sil_det = 5;
                 },
                 -2.0f,
                 2,
                 {0, 1, 2},
                 1,
                 [](const KeywordResult& r) { EXPECT_NEAR(0.25f, r.end_time, 1e-6); }},
        GateCase{"KwsModeOffReportsNothing",
                 "",
                 [](WfstDecoderOptions* o) { o->kws_mode = false; },
                 -2.0f,
                 10,
                 {0, 1, 2},
                 0,
                 nullptr}),
    [](const ::testing::TestParamInfo<GateCase>& info) { return info.param.name; });

// --- dynamic thresholds ------------------------------------------------------

TEST(WfstDecoderTest, DynamicThresholdsLowerAfterANearMissAndRecover) {
  Fixture fx(
      R"({"word_list": [{"name": "ba", "threshold1": -0.2, "threshold1_beam": 0.05,
          "enable_dynamic_thresh": true}]})");
  ASSERT_NE(nullptr, fx.graph);
  TableScorer scorer(kPdfs, KeywordFrames(-2.2f));
  // A hand-driven clock in milliseconds. The decoder's clock function captures it by reference, so
  // adding to it below moves the decoder's time without waiting.
  double now = 5000.0;
  // One decoder serves all the steps, because the threshold state has to carry over from one
  // utterance to the next.
  WfstDecoder decoder(KwsOptions(), fx.graph.get(), fx.builder->acoustic_model(), &scorer);
  decoder.SetClock([&now] { return now; });
  redezur::testing::LogCapture log;

  struct Step {
    double advance_ms;
    float target;
    size_t results;
    int32_t status_after;
  };
  // The advances add up to 5000, 5999, 6001, 11991 and 12011. The second counts from the first
  // near miss, as the one at 5999 doesn't restart it, and the six seconds count from the lowering
  // at 6001, as the hit at 11991 doesn't extend them. The lowered threshold is -0.2 - 0.05 =
  // -0.25, which a target of -2.3, scoring -0.23, passes.
  const Step steps[] = {
      {0.0, -2.2f, 0, kPreLowThreshold},    // near miss: above -0.25, below -0.2
      {999.0, -2.2f, 0, kPreLowThreshold},  // not yet a second
      {2.0, -2.3f, 1, kLowThreshold},       // lowered to -0.25 for the whole utterance
      {5990.0, -2.3f, 1, kLowThreshold},    // still within six seconds
      {20.0, -2.3f, 0, kPreLowThreshold},   // recovered, and -0.23 is a near miss again
  };
  for (const Step& s : steps) {
    now += s.advance_ms;
    // The last argument of RunUtterance below is the length of these frames: 10 of silence, 16 of
    // the word and 10 of tail.
    scorer.SetFrames(KeywordFrames(s.target));
    std::vector<KeywordResult*> results = RunUtterance(&decoder, 36);
    ASSERT_EQ(s.results, results.size()) << "at " << now;
    if (!results.empty()) {
      EXPECT_TRUE(results[0]->low_threshold_used);
      EXPECT_FLOAT_EQ(-0.25f, results[0]->threshold1);
    }
    EXPECT_EQ(s.status_after, decoder.GetStatus()) << "at " << now;
    Free(&results);
  }
  EXPECT_TRUE(log.Contains("enter kPreLowThreshold"));
  EXPECT_TRUE(log.Contains("TryChangeThreshold:threshold_status_ enter kLowThreshold"));
  EXPECT_TRUE(
      log.Contains("TryChangeThreshold:overtime, threshold_status_ enter kNormalThreshold"));
}

// --- memory --------------------------------------------------------------------

TEST(WfstDecoderTest, TokensAreReturnedAndSilenceFlagsStayBounded) {
  Fixture fx(R"({"word_list": [{"name": "ba", "threshold1": -0.21}]})");
  ASSERT_NE(nullptr, fx.graph);
  Frames frames;
  // 80 copies of the 36-frame utterance are decoded as a single one, with one detection expected
  // from each copy.
  for (int i = 0; i < 80; ++i) {
    const Frames one = KeywordFrames(-2.0f);
    frames.insert(frames.end(), one.begin(), one.end());
  }
  TableScorer scorer(kPdfs, frames);
  WfstDecoderOptions o = KwsOptions();
  // Turns the trailing check on, so results are held back for a while. The count of pending
  // records below shows that none of them is left over.
  o.fast_wuw_tail_sil_frm_num = 3;
  o.fast_wuw_tail_frm_num_do_sil_det = 5;
  WfstDecoder decoder(o, fx.graph.get(), fx.builder->acoustic_model(), &scorer);
  std::vector<KeywordResult*> results = RunUtterance(&decoder, static_cast<int32_t>(frames.size()));
  EXPECT_EQ(80u, results.size());
  Free(&results);
  // 2880 frames decoded; only the frames a leading check can read stay:
  // max_dur 10 s at 10 ms, plus two.
  EXPECT_EQ(1002u, decoder.NumSilenceFlagsKept());
  EXPECT_EQ(0u, decoder.NumPendingRecords());
  // A new utterance holds exactly its first token: every other one went
  // back to the pool.
  decoder.BeginUtterance();
  EXPECT_EQ(1u, decoder.NumActiveTokens());
  EXPECT_EQ(1, decoder.token_pool().used_blocks());
}

// --- construction --------------------------------------------------------------

TEST(WfstDecoderTest, GraphLabelsAreCheckedAgainstModelAndSymbols) {
  Fixture fx(R"({"word_list": [{"name": "ba"}]})");
  ASSERT_NE(nullptr, fx.graph);
  struct Case {
    const char* name;
    int32_t input, output, next;
    const char* log;
  };
  // The model has 24 transition ids, so 25 is the first one beyond it. The symbol table below has
  // ids 0 to 2, so the output 9 has no entry.
  const Case cases[] = {{"TransitionIdBeyondModel", 25, 0, 1, "is no transition id"},
                        {"NegativeInput", -1, 0, 1, "is no transition id"},
                        {"OutputWithoutSymbol", 1, 9, 1, "has no symbol"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LinkedWfst linked;
    LinkedWfstNode* n[3];
    for (int i = 0; i < 3; ++i) {
      n[i] = linked.AddNode();
      n[i]->id = i;
    }
    n[0]->is_start = n[0]->is_final = 1;
    // This arc is valid and the faulty one leaves the second state, so the check has to look
    // beyond the start state.
    linked.AddArc(n[0], n[1], 2, 0, 0.0f);
    linked.AddArc(n[1], n[2], c.input, c.output, 0.0f);
    Wfst* wfst = new Wfst();
    wfst->BuildFromLinkedWfst(linked, nullptr,
                              new WfstSymbolTable({{"<eps>", 0}, {"!@!SIL!@!", 1}, {"<SB>", 2}}));
    KwsrGraph graph(wfst, 0, 2, 1, {}, {}, {});
    TableScorer scorer(kPdfs, {});
    redezur::testing::LogCapture log;
    WfstDecoder decoder(KwsOptions(), &graph, fx.builder->acoustic_model(), &scorer);
    EXPECT_FALSE(decoder.valid());
    EXPECT_TRUE(log.Contains(c.log)) << log.Text();
    // A refused decoder can still be called; it just reports nothing.
    KeywordResultList list;
    decoder.BeginUtterance();
    decoder.Decode(nullptr, 3, &list);
    EXPECT_TRUE(list.empty());
  }
  // One output fewer than the model has pdfs, so looking up the last pdf would read past the
  // scores.
  TableScorer small(kPdfs - 1, {});
  redezur::testing::LogCapture log;
  WfstDecoder decoder(KwsOptions(), fx.graph.get(), fx.builder->acoustic_model(), &small);
  EXPECT_FALSE(decoder.valid());
  EXPECT_TRUE(log.Contains("more pdfs than the scorer"));
}

// Resident memory of this process, from /proc/self/statm.
int64_t ResidentBytes() {
  std::ifstream statm("/proc/self/statm");
  int64_t size = 0, resident = 0;
  statm >> size >> resident;
  // statm counts in pages, so the second field is multiplied by the page size to get bytes.
  return resident * sysconf(_SC_PAGESIZE);
}

// A model that claims more pdfs than its tree could give (2^28, a count
// the tree reader refuses); the rest is the small monophone model.
class WideModel : public KaldiAM {
 public:
  // Only the count is overridden. A table with one float per pdf would take 2^28 * 4 bytes, which
  // is 1 GiB.
  int32_t NumPdfs() const override { return 1 << 28; }
};

// The per-pdf tables are sized only once the scorer's outputs have bounded
// the model's pdf count: a refused model holds nothing of that size.
TEST(WfstDecoderTest, PdfCountIsBoundedByTheScorerBeforeAnythingIsSized) {
  Fixture fx(R"({"word_list": [{"name": "ba"}]})");
  ASSERT_NE(nullptr, fx.graph);
  WideModel wide;
  wide.ReadFromFiles(DataPath("kaldi/mono"));
  TableScorer scorer(kPdfs, {});
  redezur::testing::LogCapture log;
  // Taken after the graph, model and scorer exist, so that the difference covers only the
  // construction of the decoder.
  const int64_t before = ResidentBytes();
  WfstDecoder decoder(KwsOptions(), fx.graph.get(), &wide, &scorer);
  // The limit is 256 MiB, which a filled table would reach with a single byte per pdf.
  EXPECT_LT(ResidentBytes() - before, int64_t{256} << 20);
  EXPECT_FALSE(decoder.valid());
  EXPECT_TRUE(log.Contains("more pdfs than the scorer")) << log.Text();
  KeywordResultList list;
  decoder.BeginUtterance();
  decoder.Decode(nullptr, 3, &list);
  EXPECT_TRUE(list.empty());
}

TEST(WfstDecoderTest, PerPdfThresholdFile) {
  redezur::testing::TempDir dir;
  struct Case {
    const char* name;
    std::string text;
    // Expected threshold of pdf 12 after the read; -1 is the starting value and means that the
    // file didn't set it.
    float pdf12;
    const char* log;
  };
  const Case cases[] = {
      {"Sets", "12 -0.3\n", -0.3f, nullptr},
      {"OutOfRangeKeptWithWarning", "12 0.2\r\n", 0.2f, "the threshold1 valid value is (-1,0),"},
      {"OneField", "12\n", -1.0f, "more than 2 field: 12"},
      {"IdBeyondModel", "13 -0.3\n", -1.0f,
       "am numpdf num=13, index is 13, model maybe is not match"},
      {"NegativeIdIgnored", "-2 -0.3\n", -1.0f, "index is -2"},
      {"EmptyLineEnds", "\n12 -0.3\n", -1.0f, nullptr},
      // The text is printed as it stands, "%d" and all, and ends there.
      {"LineLongerThanTheBuffer", "12 -0.3" + std::string(1100, ' ') + "\n", -0.3f,
       "input line too long (max. %d characters allowed\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = dir.File(std::string(c.name) + ".txt");
    redezur::testing::WriteFile(path, c.text);
    // One entry more than the 13 pdfs passed below, so index 13 exists in the vector although it
    // is no valid pdf id.
    std::vector<float> thresholds(14, -1.0f);
    redezur::testing::LogCapture log;
    // Bad lines only cause a warning or are passed over, and the return code stays 0. Just a file
    // that can't be opened gives -1, as checked at the end.
    EXPECT_EQ(0, ReadPdfidThreshold(path, 13, &thresholds));
    EXPECT_FLOAT_EQ(c.pdf12, thresholds[12]);
    if (c.log != nullptr) {
      EXPECT_TRUE(log.Contains(c.log)) << log.Text();
    }
  }
  std::vector<float> thresholds(14, -1.0f);
  redezur::testing::LogCapture log;
  EXPECT_EQ(0, ReadPdfidThreshold("", 13, &thresholds));
  EXPECT_EQ(-1, ReadPdfidThreshold(dir.File("missing"), 13, &thresholds));
  EXPECT_TRUE(log.Contains("open file fail"));
}

TEST(WfstDecoderTest, InterfaceDefaults) {
  Fixture fx(R"({"word_list": [{"name": "ba", "endtime_offset": 0.25}]})");
  TableScorer scorer(kPdfs, KeywordFrames(-2.0f));
  WfstDecoder decoder(KwsOptions(), fx.graph.get(), fx.builder->acoustic_model(), &scorer);
  EXPECT_FLOAT_EQ(0.01f, decoder.GetFrameShift());
  decoder.SetFrameShift(0.02f);
  EXPECT_FLOAT_EQ(0.02f, decoder.GetFrameShift());
  decoder.BeginUtterance();
  EXPECT_EQ(1, scorer.resets());
  // This is the index of the last decoded frame, not a count: -1 before the first one and 6 after
  // seven frames.
  EXPECT_EQ(-1, decoder.NumFramesDecoded());
  decoder.Decode(nullptr, 7, nullptr);
  EXPECT_EQ(6, decoder.NumFramesDecoded());
  EXPECT_FLOAT_EQ(0.25f, decoder.GetKeywordEndtimeOffset(0));
  EXPECT_EQ(kNormalThreshold, decoder.GetStatus());
  EXPECT_EQ(0, decoder.EndUtterance());
}

}  // namespace
}  // namespace deradudo
