#include "common/engine_core/kwsr/decoder/graph_builder.h"

#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "common/engine_core/base/engine_status_code.h"
#include "common/engine_core/kwsr/decoder/kwsr_test_util.h"
#include "common/engine_core/kwsr/decoder/openfst_util.h"
#include "testing/base/log_capture.h"
#include "testing/base/temp_dir.h"

namespace deradudo {
namespace {

using testing::DataPath;
using testing::FstPath;

// Phones of the fixtures: 1 sil, 2 a, 3 b, 4 c; every phone a three-state
// left-to-right HMM whose state k stays with probability kSelf[k].
constexpr double kSelf[3] = {0.75, 0.5, 0.6};
constexpr float kScale = 0.1f;
constexpr int32_t kSil = 1, kA = 2, kB = 3, kC = 4;

std::unique_ptr<GraphBuilder> MonoBuilder() {
  return std::unique_ptr<GraphBuilder>(new GraphBuilder(
      DataPath("lex/lexicon.txt"), DataPath("lex/phones.txt"), DataPath("kaldi/mono"), kScale));
}

std::unique_ptr<GraphBuilder> TriBuilder() {
  return std::unique_ptr<GraphBuilder>(new GraphBuilder(
      DataPath("lex/lexicon.txt"), DataPath("lex/phones.txt"), DataPath("kaldi/tri"), kScale));
}

std::unique_ptr<KwsrGraph> Build(GraphBuilder* builder, const std::string& keywords,
                                 const std::string& fillers = "", const std::string& mode = "",
                                 const std::string& filler_mode = "",
                                 const std::string& exclusive = "") {
  std::istringstream k(keywords), f(fillers);
  GraphBuilderOptions options;
  options.keyword_cdphone_ext_opt = mode;
  options.fillers_cdphone_ext = filler_mode;
  return std::unique_ptr<KwsrGraph>(builder->Build(k, f, exclusive, options));
}

// Transition state of (phone, HMM state) in the context-independent model:
// triples sorted by phone and state, two transitions each (self-loop first).
int32_t MonoState(int32_t phone, int32_t k) { return (phone - 1) * 3 + k + 1; }
// The triphone model splits the first state of a by its right neighbour
// (b or c: pdf 12), which adds one transition state after (a, 0, pdf 3).
int32_t TriState(int32_t phone, int32_t k, int32_t right) {
  if (phone == kSil) return k + 1;
  if (phone == kA) return k == 0 ? ((right == kB || right == kC) ? 5 : 4) : 5 + k;
  return (phone - 1) * 3 + k + 2;
}

struct PhoneFrames {
  int32_t state_of[3];  // transition state per HMM state
  int32_t frames[3];    // frames spent in each HMM state
};

// Transition ids of a phone sequence, and the graph weight of their path
// (shares of the spread boost on the entering arcs, the per-arc boost on
// every arc, the scaled log probabilities).
struct Expected {
  std::vector<int32_t> tids;
  double weight = 0.0;
};

void AddPhone(const PhoneFrames& p, double share_per_state, double arc_boost, Expected* e) {
  for (int k = 0; k < 3; ++k) {
    const int32_t ts = p.state_of[k];
    e->tids.push_back(2 * ts);  // the state's forward transition enters it
    e->weight += share_per_state + arc_boost + kScale * std::log(1.0 - kSelf[k]);
    for (int32_t m = 1; m < p.frames[k]; ++m) {
      e->tids.push_back(2 * ts - 1);
      e->weight += arc_boost + kScale * std::log(kSelf[k]);
    }
  }
}

PhoneFrames Mono(int32_t phone, int32_t f0 = 1, int32_t f1 = 1, int32_t f2 = 1) {
  return {{MonoState(phone, 0), MonoState(phone, 1), MonoState(phone, 2)}, {f0, f1, f2}};
}

PhoneFrames Tri(int32_t phone, int32_t right, int32_t f0 = 1, int32_t f1 = 1, int32_t f2 = 1) {
  return {{TriState(phone, 0, right), TriState(phone, 1, right), TriState(phone, 2, right)},
          {f0, f1, f2}};
}

// The builder's graph composed with a linear acceptor of the transition ids
// by OpenFst: every path that accepts exactly them, and the shortest one.
std::vector<FstPath> ComposeWithOpenFst(const KwsrGraph& graph, const std::vector<int32_t>& tids,
                                        FstPath* shortest) {
  redezur::testing::TempDir dir;
  const std::string g = dir.File("g.kwsgraph");
  EXPECT_EQ(0, graph.Write(g));
  std::string text;
  EXPECT_TRUE(testing::PythonFormats("fst-text", g, &text));
  redezur::testing::WriteFile(dir.File("g.txt"), text);
  redezur::testing::WriteFile(dir.File("a.txt"), testing::LinearAcceptorText(tids));
  const std::string d = dir.path();
  std::string printed;
  EXPECT_TRUE(testing::RunShell("cd " + d +
                                    " && fstcompile a.txt a.fst && fstcompile g.txt | "
                                    "fstarcsort --sort_type=ilabel > g.fst && "
                                    "fstcompose a.fst g.fst | fstconnect > c.fst && "
                                    "fstprint c.fst",
                                &printed));
  std::string best;
  EXPECT_TRUE(testing::RunShell("cd " + d + " && fstshortestpath c.fst | fstprint", &best));
  std::vector<FstPath> one = testing::PrintedPaths(best);
  *shortest = one.empty() ? FstPath() : one[0];
  return testing::PrintedPaths(printed);
}

struct ComposeCase {
  const char* name;
  const char* keywords;
  const char* fillers;
  bool triphone;
  std::vector<std::vector<PhoneFrames>> words;  // phones of each word on the path
  std::vector<double> spreads;                  // spread boost of each word
  double arc_boost;
  std::vector<int32_t> outputs;  // expected word ids
};

class GraphComposeTest : public ::testing::TestWithParam<ComposeCase> {};

TEST_P(GraphComposeTest, LinearAcceptorYieldsExactlyTheKeyword) {
  const ComposeCase& c = GetParam();
  auto builder = c.triphone ? TriBuilder() : MonoBuilder();
  auto graph = c.triphone ? Build(builder.get(), c.keywords, c.fillers, "APPROX_CDPHONE_EXT",
                                  "SILCONTEXT_HYP_EXT")
                          : Build(builder.get(), c.keywords, c.fillers);
  ASSERT_NE(nullptr, graph);
  Expected e;
  for (size_t w = 0; w < c.words.size(); ++w) {
    const double share = c.spreads[w] / (3.0 * c.words[w].size());
    for (const PhoneFrames& p : c.words[w]) AddPhone(p, share, c.arc_boost, &e);
  }
  FstPath shortest;
  const std::vector<FstPath> paths = ComposeWithOpenFst(*graph, e.tids, &shortest);
  ASSERT_EQ(1u, paths.size());
  EXPECT_EQ(c.outputs, paths[0].outputs);
  EXPECT_EQ(e.tids, paths[0].inputs);
  EXPECT_NEAR(e.weight, paths[0].weight, 1e-4);
  EXPECT_EQ(c.outputs, shortest.outputs);
  EXPECT_NEAR(e.weight, shortest.weight, 1e-4);
}

const char kTwoKeywords[] =
    R"({"word_list": [{"name": "ba"}, {"name": "cab", "lm_boost": 0.6, "am_boost": -0.1}]})";

INSTANTIATE_TEST_SUITE_P(
    Cases, GraphComposeTest,
    ::testing::Values(
        ComposeCase{
            "OneFramePerState", kTwoKeywords, "", false, {{Mono(kB), Mono(kA)}}, {0.0}, 0.0, {3}},
        ComposeCase{"SelfLoops",
                    kTwoKeywords,
                    "",
                    false,
                    {{Mono(kB, 3, 1, 2), Mono(kA, 1, 4, 1)}},
                    {0.0},
                    0.0,
                    {3}},
        ComposeCase{"BoostsSpreadOverStates",
                    kTwoKeywords,
                    "",
                    false,
                    {{Mono(kC, 2), Mono(kA), Mono(kB, 1, 1, 3)}},
                    {0.6},
                    -0.1,
                    {4}},
        ComposeCase{"SilenceThenKeyword",
                    kTwoKeywords,
                    "",
                    false,
                    {{Mono(kSil, 2)}, {Mono(kB), Mono(kA)}},
                    {0.0, 0.0},
                    0.0,
                    {1, 3}},
        ComposeCase{"FillerLoop",
                    kTwoKeywords,
                    R"({"word_list": [{"name": "ab"}]})",
                    false,
                    {{Mono(kC)}, {Mono(kB), Mono(kA)}},
                    {0.0, 0.0},
                    0.0,
                    {5, 3}},
        ComposeCase{"TwoWordsCloseWithSentenceBoundary",
                    R"({"word_list": [{"name": "ba cab"}]})",
                    "",
                    false,
                    {{Mono(kB), Mono(kA)}, {Mono(kC), Mono(kA), Mono(kB)}},
                    {0.0, 0.0},
                    0.0,
                    {2, 3}},
        // a before b takes the pdf of its right context; b before sil does not.
        ComposeCase{"TriphoneContextOfNeighbours",
                    R"({"word_list": [{"name": "ab"}]})",
                    "",
                    true,
                    {{Tri(kA, kB), Tri(kB, kSil, 2)}},
                    {0.0},
                    0.0,
                    {3}},
        // A filler in silence-context mode: [sil c a] [c a b] [a b sil].
        ComposeCase{"TriphoneFillerPaddedWithSilence",
                    R"({"word_list": [{"name": "ba"}]})",
                    R"({"word_list": [{"name": "cab"}]})",
                    true,
                    {{Tri(kC, kA), Tri(kA, kB), Tri(kB, kSil)}, {Tri(kB, kA), Tri(kA, kSil)}},
                    {0.0, 0.0},
                    0.0,
                    {4, 3}},
        ComposeCase{"TriphoneSilenceContext",
                    R"({"word_list": [{"name": "ba"}]})",
                    "",
                    true,
                    {{Tri(kB, kA), Tri(kA, kSil)}},
                    {0.0},
                    0.0,
                    {3}}),
    [](const ::testing::TestParamInfo<ComposeCase>& info) { return info.param.name; });

TEST(GraphBuilderTest, SequenceOfNoKeywordHasNoPath) {
  auto builder = MonoBuilder();
  auto graph = Build(builder.get(), kTwoKeywords);
  ASSERT_NE(nullptr, graph);
  Expected e;
  AddPhone(Mono(kA), 0.0, 0.0, &e);
  AddPhone(Mono(kB), 0.0, 0.0, &e);  // "ab" is no keyword here
  FstPath shortest;
  EXPECT_TRUE(ComposeWithOpenFst(*graph, e.tids, &shortest).empty());
}

TEST(GraphBuilderTest, EmptyKeywordListKeepsSilenceLoopAndEndState) {
  auto builder = MonoBuilder();
  auto graph = Build(builder.get(), R"({"word_list": []})");
  ASSERT_NE(nullptr, graph);
  const Wfst& w = *graph->GetWfst();
  // start, three silence states, keyword end.
  EXPECT_EQ(5, w.NumStates());
  EXPECT_EQ(3 + 3 + 1 + 1, w.NumArcs());
  EXPECT_EQ(3, graph->last_filler_state());
  EXPECT_EQ(4, graph->keyword_end_state());
  EXPECT_EQ(1, w.NumFinals());
  EXPECT_EQ(0, w.Finals()[0]);
  EXPECT_TRUE(graph->filler_phones().empty());
  EXPECT_EQ(kSil, graph->sil_phone());
  const WfstState& end = w.GetState(4);
  ASSERT_EQ(1, end.num_arcs);
  const WfstArc& back = w.GetArc(end.first_arc);
  EXPECT_EQ(0, back.next_state);
  EXPECT_EQ(0, back.input_label);
  EXPECT_EQ(0, back.output_label);
}

TEST(GraphBuilderTest, WordTableAndAuxiliaryTables) {
  auto builder = MonoBuilder();
  auto graph =
      Build(builder.get(), R"({"word_list": [{"name": "ba"}, {"name": "ab"}, {"name": "ba"}]})",
            R"({"word_list": [{"name": "ab"}, {"name": "cab"}]})", "", "", "sil:a*:zz");
  ASSERT_NE(nullptr, graph);
  const WfstSymbolTable& words = *graph->GetWfst()->OutputSymbols();
  EXPECT_EQ((std::vector<std::string>{"<eps>", "!@!SIL!@!", "<SB>", "ba", "ab", "cab"}),
            words.symbols());
  // A repeated name shares the first id.
  EXPECT_EQ((std::vector<int32_t>{-1, -1, -1, 2, 1, -1}), graph->word_to_keyword());
  EXPECT_EQ((std::vector<uint16_t>{1, 2, 3, 4}), graph->filler_phones());
  EXPECT_EQ((std::vector<uint16_t>{1, 2}), graph->exclusive_phones());
  // First pdf of every phone of every pronunciation in lexicon order ("ab":
  // c, then a b, then a b sil), repeats kept.
  EXPECT_EQ((std::vector<std::vector<int32_t>>{{6, 3}, {9, 3, 6, 3, 6, 0}, {6, 3}}),
            graph->keyword_first_pdfs());
  ASSERT_EQ(3u, graph->keywords().size());
  EXPECT_EQ("ab", graph->keywords()[1].name);
}

TEST(GraphBuilderTest, ExclusivePhonePatterns) {
  auto builder = MonoBuilder();
  struct Case {
    const char* text;
    std::vector<uint16_t> ids;
  };
  const Case cases[] = {{"sil:a*:zz", {1, 2}}, {"*", {1, 2, 3, 4}}, {"c:b:c", {3, 4}}, {"::", {}},
                        {"i*", {1}},           {"unknown", {}}};
  for (const Case& c : cases) {
    EXPECT_EQ(c.ids, builder->ParseExclusivePhones(c.text)) << c.text;
  }
}

TEST(GraphBuilderTest, ContextModeTexts) {
  struct Case {
    const char* text;
    CdPhoneExtMode mode;
  };
  const Case cases[] = {
      {"SILCONTEXT_HYP_EXT", kSilContextHypExt}, {"APPROX_CDPHONE_EXT", kApproxCdPhoneExt},
      {"FULLCONTEXT_EXT", kFullContextExt},      {"approx_cdphone_ext", kCdPhoneExtNone},
      {"APPROX_CDPHONE_EXT ", kCdPhoneExtNone},  {"", kCdPhoneExtNone}};
  for (const Case& c : cases) EXPECT_EQ(c.mode, ParseCdPhoneExtMode(c.text)) << c.text;
}

TEST(GraphBuilderTest, NameNormalisation) {
  struct Case {
    const char* name;
    const char* normalised;
  };
  const Case cases[] = {{"ba", "ba"},
                        {"ab1", "a b 1"},
                        {"\xe4\xbd\xa0\xe5\xa5\xbd\xe5\x95\x8a\xe5\x91\x80",
                         "\xe4\xbd\xa0 \xe5\xa5\xbd \xe5\x95\x8a \xe5\x91\x80"},
                        {"a,b!", "a b"},
                        {"ba cab", "ba cab"},
                        // Kana dropped leaves one piece: the name stays.
                        {"\xe3\x82\xa2\xe5\xa5\xbd", "\xe3\x82\xa2\xe5\xa5\xbd"}};
  for (const Case& c : cases) {
    std::vector<KeywordParams> params(1);
    params[0].name = c.name;
    GraphBuilder::NormalizeKeywordNames(&params);
    EXPECT_EQ(c.normalised, params[0].name) << c.name;
  }
}

TEST(GraphBuilderTest, ApproxContextPathsPerPronunciation) {
  auto builder = TriBuilder();
  // A main keyword's right context is every id below the highest phone:
  // 0 .. 3. "ab" has the pronunciations (a b), (a b sil) and (c).
  auto graph = Build(builder.get(), R"({"word_list": [{"name": "ab", "is_main": true}]})", "",
                     "APPROX_CDPHONE_EXT", "SILCONTEXT_HYP_EXT");
  ASSERT_NE(nullptr, graph);
  const Wfst& w = *graph->GetWfst();
  int closing = 0;
  for (int64_t i = 0; i < w.NumArcs(); ++i) {
    if (w.GetArc(i).output_label == 3) {
      EXPECT_EQ(graph->keyword_end_state(), w.GetArc(i).next_state);
      ++closing;
    }
  }
  // (a b): one path per right context; (a b sil): the main path and three
  // alternative last phones; (c): one path per right context.
  EXPECT_EQ(4 + 4 + 4, closing);
  // The keyword mode skips the first pdfs on a new builder.
  EXPECT_TRUE(graph->keyword_first_pdfs().empty());
}

TEST(GraphBuilderTest, FailuresGiveNoGraph) {
  redezur::testing::LogCapture log;
  auto builder = MonoBuilder();
  EXPECT_EQ(nullptr, Build(builder.get(), "{\"word_list\": ["));
  EXPECT_TRUE(log.Contains("Failed parsing keyword/filler Json"));
  EXPECT_EQ(nullptr, Build(builder.get(), R"({"words": []})"));
  EXPECT_TRUE(log.Contains("Expecting a list in keyword/filler Json"));
  EXPECT_EQ(nullptr, Build(builder.get(), R"({"word_list": []})", "not json"));
  GraphBuilder no_model(DataPath("lex/lexicon.txt"), DataPath("lex/phones.txt"),
                        DataPath("kaldi/missing"), kScale);
  EXPECT_EQ(nullptr, no_model.acoustic_model());
  EXPECT_EQ(nullptr, Build(&no_model, kTwoKeywords));
  EXPECT_TRUE(log.Contains("am pointer invalid, return directly"));
}

// A builder without its phone set or lexicon would compile every keyword
// into a path that never ends: the load result says which file is wrong,
// read from files and from streams (pack entries) alike.
TEST(GraphBuilderTest, PhoneTableAndLexiconMustLoad) {
  const std::string phones = redezur::testing::ReadFile(DataPath("lex/phones.txt"));
  const std::string lexicon = redezur::testing::ReadFile(DataPath("lex/lexicon.txt"));
  struct Case {
    const char* name;
    const char* phones;   // null: no such file
    const char* lexicon;  // null: no such file
    const char* failure;  // with "$" for the file's name; null: loaded
  };
  const Case cases[] = {
      {"Both", "", "", nullptr},
      {"NoPhoneTable", nullptr, "", "phone table $ cannot be read"},
      {"EmptyPhoneTable", "# only a comment\n", "", "phone table $ holds no phonetic symbol"},
      {"NoLexicon", "", nullptr, "lexicon $ cannot be read"},
      {"LexiconOfComments", "", "## nothing\n\n<s> sil\n", "lexicon $ holds no pronunciation"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    redezur::testing::TempDir dir;
    const std::string phone_path = dir.File("phones.txt");
    const std::string lexicon_path = dir.File("lexicon.txt");
    if (c.phones != nullptr) redezur::testing::WriteFile(phone_path, *c.phones ? c.phones : phones);
    if (c.lexicon != nullptr) {
      redezur::testing::WriteFile(lexicon_path, *c.lexicon ? c.lexicon : lexicon);
    }
    auto expand = [&c](const std::string& name) {
      std::string text = c.failure;
      return text.replace(text.find('$'), 1, name);
    };
    redezur::testing::LogCapture log;
    GraphBuilder from_files(lexicon_path, phone_path, DataPath("kaldi/mono"), kScale);
    if (c.failure == nullptr) {
      EXPECT_EQ(0, from_files.load_status());
      EXPECT_NE(nullptr, Build(&from_files, kTwoKeywords));
      continue;
    }
    const bool phones_file = std::string(c.failure).rfind("phone", 0) == 0;
    EXPECT_EQ(kStatusReadFailed, from_files.load_status());
    EXPECT_EQ(expand(phones_file ? phone_path : lexicon_path), from_files.load_failure());
    EXPECT_TRUE(log.Contains(from_files.load_failure())) << log.Text();
    if (c.phones == nullptr || c.lexicon == nullptr) continue;  // no stream of a missing file
    std::istringstream lex(*c.lexicon ? c.lexicon : lexicon);
    std::istringstream phone_set(*c.phones ? c.phones : phones);
    std::ifstream tree(DataPath("kaldi/mono.tree"), std::ios::binary);
    std::ifstream model(DataPath("kaldi/mono.mdl"), std::ios::binary);
    GraphBuilder from_streams(lex, phone_set, tree, model, kScale, "lex.txt", "phones.txt");
    EXPECT_EQ(kStatusReadFailed, from_streams.load_status());
    EXPECT_EQ(expand(phones_file ? "phones.txt" : "lex.txt"), from_streams.load_failure());
  }
}

// A value of the wrong type fails the list, as the list reader's own
// callers see it; an entry without a usable name is only skipped.
TEST(GraphBuilderTest, MistypedKeywordValuesFailTheList) {
  struct Case {
    const char* name;
    const char* keywords;
    const char* fillers;
    bool builds;
  };
  const Case cases[] = {
      {"threshold text", R"({"word_list": [{"name": "ba", "threshold1": "high"}]})", "", false},
      {"boost array", R"({"word_list": [{"name": "ba"}, {"name": "ab", "lm_boost": [1]}]})", "",
       false},
      {"flag object", R"({"word_list": [{"name": "ba", "is_main": {}}]})", "", false},
      {"filler value", R"({"word_list": [{"name": "ba"}]})",
       R"({"word_list": [{"name": "ab", "am_boost": "x"}]})", false},
      {"nameless entry", R"({"word_list": [{"nome": "ab"}, {"name": "ba"}]})", "", true},
      {"numeric threshold", R"({"word_list": [{"name": "ba", "threshold1": -3}]})", "", true},
  };
  auto builder = MonoBuilder();
  for (const Case& c : cases) {
    redezur::testing::LogCapture log;
    auto graph = Build(builder.get(), c.keywords, c.fillers);
    EXPECT_EQ(c.builds, graph != nullptr) << c.name << ": " << log.Text();
    EXPECT_EQ(!c.builds, log.Contains("bad keyword entry")) << c.name << ": " << log.Text();
    if (graph) {
      ASSERT_EQ(1u, graph->keywords().size()) << c.name;
      EXPECT_EQ("ba", graph->keywords()[0].name) << c.name;
    }
  }
}

TEST(GraphBuilderTest, FullContextModeIsRefused) {
  redezur::testing::LogCapture log;
  auto builder = MonoBuilder();
  auto graph = Build(builder.get(), R"({"word_list": [{"name": "ba"}]})", "", "FULLCONTEXT_EXT");
  ASSERT_NE(nullptr, graph);
  EXPECT_TRUE(log.Contains("not support the full context ext"));
  for (int64_t i = 0; i < graph->GetWfst()->NumArcs(); ++i) {
    EXPECT_NE(3, graph->GetWfst()->GetArc(i).output_label);
  }
}

TEST(GraphBuilderTest, StreamConstructorMatchesFiles) {
  std::ifstream lex(DataPath("lex/lexicon.txt")), phones(DataPath("lex/phones.txt"));
  std::ifstream tree(DataPath("kaldi/mono.tree"), std::ios::binary);
  std::ifstream model(DataPath("kaldi/mono.mdl"), std::ios::binary);
  GraphBuilder from_streams(lex, phones, tree, model, kScale);
  auto a = Build(&from_streams, kTwoKeywords);
  auto builder = MonoBuilder();
  auto b = Build(builder.get(), kTwoKeywords);
  ASSERT_NE(nullptr, a);
  ASSERT_NE(nullptr, b);
  std::ostringstream wa, wb;
  a->GetWfst()->Write(wa);
  b->GetWfst()->Write(wb);
  EXPECT_EQ(wb.str(), wa.str());
}

}  // namespace
}  // namespace deradudo
