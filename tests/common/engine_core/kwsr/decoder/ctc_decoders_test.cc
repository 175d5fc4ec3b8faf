/*
 * Tests the CTC prefix beam search and the two keyword decoders, windowed and prefix-based, on
 * posterior tables made by hand. The search is compared with a separate Python reference on random
 * input, then probed at its edges. The decoder tests share one path: build a graph of keyword
 * label sequences, place peaks on a blank background, decode, and check score, timing and the
 * reason for a rejection. Results come back as raw pointers, which the tests release with
 * DeleteKeywordResult.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "common/engine_core/kwsr/decoder/ctc_prefix_beam_search.h"
#include "common/engine_core/kwsr/decoder/ctc_prefix_decoder.h"
#include "common/engine_core/kwsr/decoder/ctc_win_decoder.h"
#include "common/engine_core/kwsr/decoder/kwsr_test_util.h"
#include "common/engine_core/kwsr/decoder/linked_wfst.h"
#include "common/engine_core/kwsr/decoder/openfst_util.h"
#include "testing/base/log_capture.h"
#include "testing/base/table_scorer.h"
#include "testing/base/temp_dir.h"

namespace deradudo {
namespace {

using testing::TableScorer;
using Frames = std::vector<std::vector<float>>;

constexpr int32_t kUnits = 6;  // blank 0, units 1 .. 5

// A graph with no search network: the CTC decoders read only the keywords
// and their label sequences.
std::unique_ptr<KwsrGraph> CtcGraph(const std::vector<KeywordParams>& keywords,
                                    const std::vector<std::vector<int32_t>>& labels) {
  // A single node that is both start and final is enough to build a valid, empty network.
  LinkedWfst linked;
  LinkedWfstNode* start = linked.AddNode();
  start->id = 0;
  start->is_start = start->is_final = 1;
  Wfst* wfst = new Wfst();
  wfst->BuildFromLinkedWfst(linked, nullptr, nullptr);
  std::unique_ptr<KwsrGraph> graph(new KwsrGraph(wfst, 0, 0, 1, {}, {}, keywords));
  // Entry k is the label sequence of keyword k, so both lists must have the same order and length.
  graph->keyword_first_pdfs() = labels;
  return graph;
}

KeywordParams Keyword(const std::string& name, float threshold1 = 0.0f) {
  KeywordParams k;
  k.name = name;
  k.threshold1 = threshold1;
  return k;
}

// Frames where the blank takes `blank` and the rest is shared by the units.
Frames Blanks(int32_t count, float blank = 0.95f) {
  // With the default 0.95, the five units get 0.01 each and the row sums to 1.
  std::vector<float> row(kUnits, (1.0f - blank) / (kUnits - 1));
  row[0] = blank;
  return Frames(count, row);
}

std::vector<float> Peak(int32_t unit, float p) {
  std::vector<float> row(kUnits, (1.0f - p) / 2 / (kUnits - 2));
  row[0] = (1.0f - p) / 2;
  row[unit] = p;
  return row;
}

// --- prefix beam search against the independent reference -------------------

struct ReferenceCase {
  unsigned seed;
  int32_t score_beam;
  int32_t path_beam;
  int32_t frames;
};

class CtcPrefixReferenceTest : public ::testing::TestWithParam<ReferenceCase> {};

// Feeds the same random posteriors to the reference script, through a text file, and to the search
// in memory. Both n-best lists must then agree in order, labels, probabilities and emission
// frames.
TEST_P(CtcPrefixReferenceTest, MatchesReferenceOnRandomPosteriors) {
  const ReferenceCase& c = GetParam();
  std::mt19937 rng(c.seed);
  // A shape well below 1 gives many tiny values and a few large ones, so the normalised rows have
  // clear peaks like real outputs.
  std::gamma_distribution<float> peaky(0.3f, 1.0f);
  const int32_t units = 8;
  std::vector<float> frames;
  std::ostringstream text;
  for (int32_t t = 0; t < c.frames; ++t) {
    std::vector<float> row(units);
    float sum = 0.0f;
    for (float& v : row) sum += (v = peaky(rng));
    // Adding the old sum to the blank doubles the row total, hence the factor 2 below. The blank
    // ends up with at least half of the probability.
    row[0] += sum;  // blank-heavy, as CTC outputs are
    sum *= 2.0f;
    for (float& v : row) v /= sum;
    if (t == c.frames / 2) row.assign(units, 0.04f);  // no candidate: the search restarts
    for (float v : row) {
      frames.push_back(v);
      char piece[32];
      // Nine significant digits are enough to restore a float exactly, so rounding in the text
      // file cannot cause a mismatch.
      std::snprintf(piece, sizeof(piece), "%.9g ", v);
      text << piece;
    }
    text << "\n";
  }
  redezur::testing::TempDir dir;
  redezur::testing::WriteFile(dir.File("post.txt"), text.str());
  std::string out;
  ASSERT_EQ(0,
            redezur::testing::RunCommand(
                {"/usr/bin/python3", testing::DataPath("kwsr/ctc_prefix_reference.py"),
                 dir.File("post.txt"), std::to_string(c.score_beam), std::to_string(c.path_beam)},
                &out));
  const Json::Value want = testing::ParseJson(out);
  CtcPrefixBeamSearch search(c.score_beam, c.path_beam);
  // Frames go in one at a time, so the search must carry its prefixes and frame count from call to
  // call.
  for (int32_t t = 0; t < c.frames; ++t) search.ProcessFrames(&frames[t * units], units, 1);
  const std::vector<CtcPrefix>& got = search.GetNBest();
  ASSERT_EQ(want.size(), got.size());
  // Without this, two empty lists would pass the comparison.
  ASSERT_GT(got.size(), 0u);
  for (Json::ArrayIndex i = 0; i < want.size(); ++i) {
    SCOPED_TRACE(i);
    std::vector<int32_t> labels, frames_at;
    for (const Json::Value& v : want[i]["labels"]) labels.push_back(v.asInt());
    for (const Json::Value& v : want[i]["frames"]) frames_at.push_back(v.asInt());
    EXPECT_EQ(labels, got[i].labels);
    // The tolerance has a fixed part for probabilities near zero and a relative part for larger
    // ones.
    EXPECT_NEAR(want[i]["pb"].asDouble(), got[i].blank_prob, 1e-6 + 1e-4 * got[i].blank_prob);
    EXPECT_NEAR(want[i]["pl"].asDouble(), got[i].label_prob, 1e-6 + 1e-4 * got[i].label_prob);
    // The path holds one entry per label: the frame where it was emitted and its probability
    // there.
    ASSERT_EQ(frames_at.size(), got[i].path.size());
    for (size_t k = 0; k < frames_at.size(); ++k) {
      EXPECT_EQ(frames_at[k], got[i].path[k].frame);
      EXPECT_NEAR(want[i]["probs"][static_cast<Json::ArrayIndex>(k)].asDouble(),
                  got[i].path[k].prob, 1e-6);
    }
  }
  // The flat row in the middle clears the prefixes but still counts as a frame.
  EXPECT_EQ(c.frames, search.frame_counter());
}

// The beams run from 1 and 1, where a single path survives, up to 8 and 20, so pruning is compared
// at several widths.
INSTANTIATE_TEST_SUITE_P(Seeds, CtcPrefixReferenceTest,
                         ::testing::Values(ReferenceCase{1, 5, 10, 60}, ReferenceCase{2, 5, 10, 60},
                                           ReferenceCase{3, 3, 4, 80}, ReferenceCase{4, 1, 1, 40},
                                           ReferenceCase{5, 8, 20, 100}));

TEST(CtcPrefixBeamSearchTest, EdgeCases) {
  {
    // A frame without a candidate empties the search to the empty prefix.
    CtcPrefixBeamSearch search(5, 10);
    const Frames speech = {Peak(2, 0.9f)};
    search.ProcessFrames(speech[0].data(), kUnits, 1);
    ASSERT_EQ((std::vector<int32_t>{2}), search.GetNBest()[0].labels);
    std::vector<float> flat(kUnits, 0.05f);
    search.ProcessFrames(flat.data(), kUnits, 1);
    ASSERT_EQ(1u, search.GetNBest().size());
    EXPECT_TRUE(search.GetNBest()[0].labels.empty());
    // The restarted search holds the empty prefix with probability 1, as at the beginning, while
    // the frame counter goes on.
    EXPECT_FLOAT_EQ(1.0f, search.GetNBest()[0].blank_prob);
    EXPECT_EQ(2, search.frame_counter());
  }
  {
    // A rising label keeps one emission at its peak frame.
    CtcPrefixBeamSearch search(2, 10);
    for (float p : {0.3f, 0.6f, 0.8f, 0.5f}) {
      const std::vector<float> row = Peak(3, p);
      search.ProcessFrames(row.data(), kUnits, 1);
    }
    const CtcPrefix& best = search.GetNBest()[0];
    ASSERT_EQ((std::vector<int32_t>{3}), best.labels);
    // Frames count from 0, so the third row, with 0.8, is frame 2. The later 0.5 must neither move
    // the emission nor add a second label.
    EXPECT_EQ(2, best.path[0].frame);
    EXPECT_FLOAT_EQ(0.8f, best.path[0].prob);
  }
  {
    // Blank runs beyond 100 frames drop the prefix.
    CtcPrefixBeamSearch search(2, 10);
    const std::vector<float> label = Peak(4, 0.9f);
    search.ProcessFrames(label.data(), kUnits, 1);
    const Frames blanks = Blanks(101, 0.97f);
    for (const auto& row : blanks) search.ProcessFrames(row.data(), kUnits, 1);
    // The label must be gone from every surviving prefix, not just from the best one.
    for (const CtcPrefix& p : search.GetNBest()) EXPECT_NE((std::vector<int32_t>{4}), p.labels);
  }
  {
    // Path beam 1 with two equal prefixes keeps the one that sorts first.
    CtcPrefixBeamSearch search(3, 1);
    std::vector<float> row(kUnits, 0.0f);
    // Exactly equal values make a true tie, so the order of the labels alone decides which prefix
    // stays.
    row[2] = row[1] = 0.5f;
    search.ProcessFrames(row.data(), kUnits, 1);
    ASSERT_EQ(1u, search.GetNBest().size());
    EXPECT_EQ((std::vector<int32_t>{1}), search.GetNBest()[0].labels);
  }
}

// --- the decoders' keyword scores ----------------------------------------------

enum class Kind { kWindow, kPrefix };

struct ScoreCase {
  const char* name;
  Kind kind;
  std::vector<std::vector<int32_t>> labels;
  std::vector<std::pair<int32_t, std::vector<float>>> peaks;  // frame, row
  int32_t frames;
  bool detected;
  float score;
};

// Builds either decoder behind the common interface. The interval and the filter reach only the
// prefix decoder. Graph and scorer are passed as plain pointers and must outlive the decoder.
std::unique_ptr<Decoder> MakeCtcDecoder(Kind kind, KwsrGraph* graph, AcousticModelScorer* scorer,
                                        int32_t max_interval = 100, bool filter = false) {
  if (kind == Kind::kWindow) {
    CtcWinDecoderOptions o;
    o.kws_mode = true;
    return std::unique_ptr<Decoder>(new CtcWinDecoder(o, graph, nullptr, scorer, nullptr));
  }
  CtcPrefixDecoderOptions o;
  o.kws_mode = true;
  o.ctc_max_seg_interval_frms = max_interval;
  o.ctc_prefix_use_filter = filter;
  return std::unique_ptr<Decoder>(new CtcPrefixDecoder(o, graph, nullptr, scorer, nullptr));
}

// Runs one whole utterance in the order the decoders expect: begin, decode, finalize, detect. No
// features are passed, since the scorer already holds the posteriors. The caller must delete each
// result.
std::vector<KeywordResult*> Decode(Decoder* d, int32_t frames) {
  KeywordResultList list;
  d->BeginUtterance();
  d->Decode(nullptr, frames, &list);
  d->FinalizeDecoding();
  d->DetectKeyword(&list, true);
  return std::vector<KeywordResult*>(list.begin(), list.end());
}

class CtcScoreTest : public ::testing::TestWithParam<ScoreCase> {};

TEST_P(CtcScoreTest, KeywordScore) {
  const ScoreCase& c = GetParam();
  std::vector<KeywordParams> keywords;
  // The threshold of 0.3 keeps out alignments that rest on background values of about 0.01.
  for (size_t k = 0; k < c.labels.size(); ++k)
    keywords.push_back(Keyword("kw" + std::to_string(k), 0.3f));
  auto graph = CtcGraph(keywords, c.labels);
  Frames frames = Blanks(c.frames);
  for (const auto& peak : c.peaks) frames[peak.first] = peak.second;
  TableScorer scorer(kUnits, frames);
  auto decoder = MakeCtcDecoder(c.kind, graph.get(), &scorer);
  std::vector<KeywordResult*> results = Decode(decoder.get(), c.frames);
  if (!c.detected) {
    EXPECT_TRUE(results.empty());
  } else {
    ASSERT_FALSE(results.empty());
    EXPECT_EQ("kw0", results[0]->keyword);
    // The expected score is the square root of the product of the label peaks, whatever their
    // number: 0.9 and 0.4 give 0.6, and a single 0.64 gives 0.8.
    EXPECT_NEAR(c.score, results[0]->pam_maxam, 1e-5);
    EXPECT_FLOAT_EQ(results[0]->pam_maxam, results[0]->cc_confidence);
  }
  for (KeywordResult*& r : results) DeleteKeywordResult(&r);
}

// With three labels the root is still a square root: 0.9 x 0.4 x 0.5 = 0.18 gives about 0.42. A
// missing label adds only its background 0.01, so that score falls to about 0.07, under the
// threshold. Peaks at 5 and 105 are 100 frames apart and still join, while 106 is one too far. In
// the last case kw1 would score 0.9 against about 0.85 for kw0, yet kw0 is reported because it is
// listed first.
INSTANTIATE_TEST_SUITE_P(
    Values, CtcScoreTest,
    ::testing::Values(
        ScoreCase{"WindowTwoLabels",
                  Kind::kWindow,
                  {{1, 2}},
                  {{10, Peak(1, 0.9f)}, {20, Peak(2, 0.4f)}},
                  50,
                  true,
                  0.6f},
        ScoreCase{"WindowThreeLabels",
                  Kind::kWindow,
                  {{1, 2, 3}},
                  {{10, Peak(1, 0.9f)}, {20, Peak(2, 0.4f)}, {30, Peak(3, 0.5f)}},
                  50,
                  true,
                  std::sqrt(0.18f)},
        ScoreCase{"WindowMissingLabel",
                  Kind::kWindow,
                  {{1, 2, 3}},
                  {{10, Peak(1, 0.9f)}, {30, Peak(3, 0.5f)}},
                  50,
                  false,
                  0.0f},
        ScoreCase{"PrefixTwoLabels",
                  Kind::kPrefix,
                  {{1, 2}},
                  {{5, Peak(1, 0.9f)}, {10, Peak(2, 0.9f)}},
                  15,
                  true,
                  0.9f},
        ScoreCase{"PrefixOneLabel", Kind::kPrefix, {{3}}, {{5, Peak(3, 0.64f)}}, 10, true, 0.8f},
        ScoreCase{"PrefixLabelsAtMostIntervalApart",
                  Kind::kPrefix,
                  {{1, 2}},
                  {{5, Peak(1, 0.9f)}, {105, Peak(2, 0.9f)}},
                  110,
                  true,
                  0.9f},
        ScoreCase{"PrefixLabelsTooFarApart",
                  Kind::kPrefix,
                  {{1, 2}},
                  {{5, Peak(1, 0.9f)}, {106, Peak(2, 0.9f)}},
                  110,
                  false,
                  0.0f},
        ScoreCase{"PrefixEarlierKeywordWins",
                  Kind::kPrefix,
                  {{2, 3}, {1, 2}},
                  {{5, Peak(1, 0.9f)}, {10, Peak(2, 0.9f)}, {15, Peak(3, 0.81f)}},
                  20,
                  true,
                  std::sqrt(0.9f * 0.81f)}),
    [](const ::testing::TestParamInfo<ScoreCase>& info) { return info.param.name; });

// --- window scheduling -----------------------------------------------------------

// --- how both decoders judge a hit --------------------------------------------

struct JudgeCase {
  const char* name;
  Kind kind;
  float threshold1;
  // Duration limits in seconds. The test's peaks lie 4 frames apart, which is 0.04 s at 10 ms per
  // frame.
  float min_dur;
  float max_dur;
  bool self_define;
  bool detected;
  const char* score_line;  // the score file's last line, "" when it must not reject
};

class CtcJudgeTest : public ::testing::TestWithParam<JudgeCase> {};

// The same two peaks, scoring 0.9, are judged under different limits, so the keyword's parameters
// alone decide the outcome. The score file must name the reason for a rejection.
TEST_P(CtcJudgeTest, ThresholdsAndDurationAndTheScoreFile) {
  const JudgeCase& c = GetParam();
  KeywordParams k = Keyword("kw", c.threshold1);
  k.min_dur = c.min_dur;
  k.max_dur = c.max_dur;
  k.self_define = c.self_define;
  auto graph = CtcGraph({k}, {{1, 2}});
  Frames frames = Blanks(50);
  frames[20] = Peak(1, 0.9f);
  frames[24] = Peak(2, 0.9f);
  TableScorer scorer(kUnits, frames);
  redezur::testing::TempDir dir;
  const std::string score_path = dir.File("scores.txt");
  // Declared outside the block because the results are checked after the decoder is gone.
  std::vector<KeywordResult*> results;
  {
    std::unique_ptr<Decoder> decoder;
    if (c.kind == Kind::kWindow) {
      CtcWinDecoderOptions o;
      // The decoders are built here and not by MakeCtcDecoder, which offers no way to set the
      // debug mode or the score file.
      o.kws_mode = o.debug_mode = true;
      o.am_score_file = score_path;
      decoder.reset(new CtcWinDecoder(o, graph.get(), nullptr, &scorer, nullptr));
    } else {
      CtcPrefixDecoderOptions o;
      o.kws_mode = o.debug_mode = true;
      o.am_score_file = score_path;
      decoder.reset(new CtcPrefixDecoder(o, graph.get(), nullptr, &scorer, nullptr));
    }
    results = Decode(decoder.get(), 50);
  }  // the decoder closes the score file
  const std::string scores = redezur::testing::ReadFile(score_path);
  // The score is written for rejected hits too, so this holds in every case.
  EXPECT_NE(std::string::npos, scores.find("p1_confidence =0.9")) << scores;
  EXPECT_EQ(c.detected, !results.empty());
  if (c.score_line[0] != '\0') {
    const std::string want = std::string(c.score_line) + "\n";
    ASSERT_GE(scores.size(), want.size());
    // Comparing the tail of the file demands that the reason is the very last line, not just
    // present somewhere.
    EXPECT_EQ(want, scores.substr(scores.size() - want.size())) << scores;
  } else {
    EXPECT_EQ(std::string::npos, scores.find("reject")) << scores;
  }
  for (KeywordResult*& r : results) {
    EXPECT_EQ(0, r->credibility);
    EXPECT_NEAR(0.9f, r->pam_maxam, 1e-5);
    DeleteKeywordResult(&r);
  }
}

// A threshold of 0.95 lies above the score of 0.9 and 0.5 below it. The hit of 0.04 s is too long
// for a maximum of 0.01 and too short for a minimum of 5. Both decoders must judge alike, down to
// the wording.
INSTANTIATE_TEST_SUITE_P(
    BothDecoders, CtcJudgeTest,
    ::testing::ValuesIn(std::vector<JudgeCase>{
        {"WindowAccepted", Kind::kWindow, 0.5f, 0.0f, 10.0f, false, true, ""},
        {"WindowBelowThreshold1", Kind::kWindow, 0.95f, 0.0f, 10.0f, false, false,
         "reject by the threshold1"},
        {"WindowTooLong", Kind::kWindow, 0.5f, 0.0f, 0.01f, false, false,
         "detect duration too long, rejected"},
        {"WindowTooShort", Kind::kWindow, 0.5f, 5.0f, 10.0f, false, false,
         "detect duration too short, rejected"},
        // A self-defined keyword passes its expected threshold but still needs threshold1.
        {"WindowSelfDefinedBelowThreshold1", Kind::kWindow, 0.95f, 0.0f, 10.0f, true, false,
         "reject by the threshold1"},
        {"WindowSelfDefined", Kind::kWindow, 0.5f, 0.0f, 10.0f, true, true, ""},
        {"PrefixAccepted", Kind::kPrefix, 0.5f, 0.0f, 10.0f, false, true, ""},
        {"PrefixBelowThreshold1", Kind::kPrefix, 0.95f, 0.0f, 10.0f, false, false,
         "reject by the threshold1"},
        {"PrefixTooLong", Kind::kPrefix, 0.5f, 0.0f, 0.01f, false, false,
         "detect duration too long, rejected"},
        {"PrefixTooShort", Kind::kPrefix, 0.5f, 5.0f, 10.0f, false, false,
         "detect duration too short, rejected"},
        {"PrefixSelfDefinedBelowThreshold1", Kind::kPrefix, 0.95f, 0.0f, 10.0f, true, false,
         "reject by the threshold1"},
        {"PrefixSelfDefined", Kind::kPrefix, 0.5f, 0.0f, 10.0f, true, true, ""},
    }),
    [](const ::testing::TestParamInfo<JudgeCase>& info) { return info.param.name; });

TEST(CtcWinDecoderTest, WindowsAdvanceOneStepPerCallAndTheRingKeeps200Frames) {
  // Any window aligns the labels somewhere; the threshold keeps blanks out.
  auto graph = CtcGraph({Keyword("kw", 0.3f)}, {{1, 2}});
  // Each unit has 0.01 in all 300 frames, so the best score for two labels is 0.01, far below 0.3.
  TableScorer scorer(kUnits, Blanks(300));
  CtcWinDecoderOptions o;
  o.kws_mode = true;
  CtcWinDecoder decoder(o, graph.get(), nullptr, &scorer, nullptr);
  ASSERT_TRUE(decoder.valid());
  KeywordResultList list;
  decoder.BeginUtterance();
  // The value is the index of the last decoded frame, so -1 means none so far.
  EXPECT_EQ(-1, decoder.NumFramesDecoded());
  decoder.Decode(nullptr, 49, &list);
  EXPECT_EQ(0, decoder.window_start());  // no window before 50 frames
  decoder.Decode(nullptr, 1, &list);
  // The 50th frame completes the first window, and its start then moves on by 10 frames.
  EXPECT_EQ(10, decoder.window_start());
  decoder.Decode(nullptr, 30, &list);
  EXPECT_EQ(20, decoder.window_start());  // 30 frames, one step
  decoder.Decode(nullptr, 40, &list);
  // 49 + 1 + 30 + 40 frames make 120, and the last index is 119.
  EXPECT_EQ(119, decoder.NumFramesDecoded());
  decoder.Decode(nullptr, 130, &list);
  // After 250 frames the newest is 249, and a ring of 200 reaches back to 249 - 199 = 50.
  EXPECT_EQ(50, decoder.OldestRingFrame());
  EXPECT_EQ(249, decoder.NumFramesDecoded());
  EXPECT_EQ(249, decoder.NewestRingFrame());
  EXPECT_TRUE(list.empty());  // blanks only: no keyword aligns
  redezur::testing::LogCapture log;
  EXPECT_EQ("", decoder.GetAsrResult());
  EXPECT_TRUE(decoder.GetAlignResult().empty());
  EXPECT_TRUE(log.Contains("wrong function call:CtcWinDecoder::GetAsrResult"));
  EXPECT_TRUE(log.Contains("wrong function call:CtcWinDecoder::GetAlignResult"));
}

TEST(CtcWinDecoderTest, OneLabelKeywordTakesItsMinimumDuration) {
  KeywordParams k = Keyword("kw");
  // A single label has no second peak to measure a length from, so the reported duration comes
  // from this minimum: frame 20 starts at 0.2 s, and adding 0.3 gives the end at 0.5 s. The frame
  // count stays 1.
  k.min_dur = 0.3f;
  auto graph = CtcGraph({k}, {{4}});
  Frames frames = Blanks(50);
  frames[20] = Peak(4, 0.81f);
  TableScorer scorer(kUnits, frames);
  auto decoder = MakeCtcDecoder(Kind::kWindow, graph.get(), &scorer);
  std::vector<KeywordResult*> results = Decode(decoder.get(), 50);
  ASSERT_FALSE(results.empty());
  EXPECT_EQ(1, results[0]->duration_frames);
  EXPECT_FLOAT_EQ(0.3f, results[0]->pduration);
  EXPECT_NEAR(0.2f, results[0]->start_time, 1e-6);
  EXPECT_NEAR(0.5f, results[0]->end_time, 1e-6);
  EXPECT_NEAR(0.9f, results[0]->cc_confidence, 1e-6);
  for (KeywordResult*& r : results) DeleteKeywordResult(&r);
}

TEST(CtcWinDecoderTest, RefusesAWindowLongerThanTheRingAndForeignLabels) {
  redezur::testing::LogCapture log;
  auto graph = CtcGraph({Keyword("kw")}, {{1, 2}});
  TableScorer scorer(kUnits, Blanks(10));
  CtcWinDecoderOptions o;
  // One frame more than the 200 the ring holds. A refused setup shows through valid(), so callers
  // have to ask before decoding.
  o.ctc_frame_len = 201;
  EXPECT_FALSE(CtcWinDecoder(o, graph.get(), nullptr, &scorer, nullptr).valid());
  // Outputs are numbered 0 to 5, so label 6 is the first one outside. Both decoders must refuse
  // it, since the scorer has no value for it.
  auto foreign = CtcGraph({Keyword("kw")}, {{1, kUnits}});
  EXPECT_FALSE(
      CtcWinDecoder(CtcWinDecoderOptions(), foreign.get(), nullptr, &scorer, nullptr).valid());
  EXPECT_FALSE(CtcPrefixDecoder(CtcPrefixDecoderOptions(), foreign.get(), nullptr, &scorer, nullptr)
                   .valid());
  EXPECT_TRUE(log.Contains("outside the 6 outputs"));
}

// --- prefix decoder ----------------------------------------------------------------

TEST(CtcPrefixDecoderTest, FilterKeepsOnlyKeywordLabelsAndKwsModeGates) {
  auto graph = CtcGraph({Keyword("kw")}, {{1, 2}});
  Frames frames = Blanks(20);
  frames[5] = Peak(5, 0.9f);  // no keyword's label
  frames[8] = Peak(1, 0.9f);
  frames[12] = Peak(2, 0.9f);
  TableScorer scorer(kUnits, frames);
  {
    // With the filter on, the peak of unit 5 at frame 5 cannot enter a prefix, and the hit starts
    // at frame 8.
    auto decoder = MakeCtcDecoder(Kind::kPrefix, graph.get(), &scorer, 100, true);
    std::vector<KeywordResult*> results = Decode(decoder.get(), 20);
    ASSERT_EQ(1u, results.size());
    EXPECT_NEAR(0.9f, results[0]->pam_maxam, 1e-5);
    EXPECT_NEAR(0.08f, results[0]->start_time, 1e-6);
    EXPECT_NEAR(0.12f, results[0]->end_time, 1e-6);
    // The duration is the distance between the peaks, 12 - 8, and not the number of frames they
    // span.
    EXPECT_EQ(4, results[0]->duration_frames);
    for (KeywordResult*& r : results) DeleteKeywordResult(&r);
  }
  {
    CtcPrefixDecoderOptions o;  // kws_mode off: the search runs, nothing is reported
    CtcPrefixDecoder decoder(o, graph.get(), nullptr, &scorer, nullptr);
    std::vector<KeywordResult*> results = Decode(&decoder, 20);
    EXPECT_TRUE(results.empty());
    // All 20 frames were searched, the last being index 19, so the empty list comes from the mode
    // and not from skipped input.
    EXPECT_EQ(19, decoder.NumFramesDecoded());
  }
}

}  // namespace
}  // namespace deradudo
