/*
 * Checks the keyword graph around its network: the map from words to keywords, writing and reading
 * the graph file, filling in thresholds, and updating keyword parameters from JSON. MakeGraph
 * builds a small four-state graph in memory, and the tests change that graph in place, so each
 * threshold case starts from a fresh one. Files are checked against prepared data and against a
 * separate Python reader as well as by a round trip. A failed read must leave the old graph whole,
 * while a failed parameter update keeps the entries already applied.
 */
#include "common/engine_core/kwsr/decoder/kwsr_graph.h"

#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "common/engine_core/kwsr/decoder/kwsr_test_util.h"
#include "common/engine_core/kwsr/decoder/linked_wfst.h"
#include "testing/base/log_capture.h"
#include "testing/base/temp_dir.h"

namespace deradudo {
namespace {

using testing::DataPath;
using testing::ParseJson;
using testing::PythonFormats;

// A threshold of 0 counts as not set, so the default arguments give a keyword whose thresholds the
// graph fills in.
KeywordParams Keyword(const std::string& name, float t1 = 0.0f, float t2 = 0.0f) {
  KeywordParams k;
  k.name = name;
  k.threshold1 = t1;
  k.threshold2 = t2;
  return k;
}

// start 0, silence 1, keyword end 2, one keyword state 3.
std::unique_ptr<KwsrGraph> MakeGraph(const std::vector<KeywordParams>& keywords,
                                     const std::vector<uint16_t>& filler,
                                     const std::vector<uint16_t>& exclusive) {
  LinkedWfst linked;
  LinkedWfstNode* n[4];
  for (int i = 0; i < 4; ++i) {
    n[i] = linked.AddNode();
    // The ids must match the state numbers given to the KwsrGraph constructor below, where 1 is
    // the silence entry and 2 the keyword end.
    n[i]->id = i;
  }
  n[2]->is_final = 1;
  linked.AddArc(n[0], n[1], 1, 1, -0.1f);
  linked.AddArc(n[0], n[3], 9, 3, -2.0f);
  linked.AddArc(n[3], n[2], 11, 0, -0.5f);
  linked.AddArc(n[2], n[0], 0, 0, 0.0f);
  std::unique_ptr<Wfst> wfst(new Wfst());
  WfstSymbolTable::Map words{{"<eps>", 0}, {"!@!SIL!@!", 1}, {"<SB>", 2}};
  // The next id is the current table size, so the first keyword gets 3. A repeated name is not
  // inserted again and uses up no id.
  for (const KeywordParams& k : keywords) words.emplace(k.name, static_cast<int32_t>(words.size()));
  wfst->BuildFromLinkedWfst(linked, nullptr, new WfstSymbolTable(words));
  // release() gives up ownership, so the network is no longer freed by the unique_ptr here.
  return std::unique_ptr<KwsrGraph>(
      new KwsrGraph(wfst.release(), 1, 2, 1, filler, exclusive, keywords));
}

TEST(KwsrGraphTest, WordToKeywordFollowsTheWordTable) {
  auto graph = MakeGraph({Keyword("hi"), Keyword("yo"), Keyword("hi")}, {}, {});
  EXPECT_EQ(1, graph->sil_entry_state());
  // Indexed by word id. Ids 0 to 2 are no keywords, id 3 is "hi" and id 4 is "yo". "hi" is listed
  // at 0 and 2, and the later position wins.
  EXPECT_EQ((std::vector<int32_t>{-1, -1, -1, 2, 1}), graph->word_to_keyword());
}

TEST(KwsrGraphTest, WriteReadRoundTripIntoABuiltGraph) {
  auto graph = MakeGraph({Keyword("hi")}, {7}, {});
  redezur::testing::TempDir dir;
  const std::string path = dir.File("sub/g.kwsgraph");
  ASSERT_EQ(0, graph->Write(path));
  // Differs from the written graph in its filler and exclusive phones, so values left over from
  // before the read would show up.
  auto other = MakeGraph({Keyword("other")}, {1, 2, 3}, {4, 5});
  other->keyword_first_pdfs() = {{4, 5}};
  ASSERT_EQ(0, other->Read(path));
  EXPECT_EQ((std::vector<uint16_t>{7}), other->filler_phones());
  EXPECT_TRUE(other->exclusive_phones().empty());
  EXPECT_EQ(2, other->keyword_end_state());
  EXPECT_EQ(1, other->sil_phone());
  // Members the file does not carry stay.
  EXPECT_EQ("other", other->keywords()[0].name);
  EXPECT_EQ((std::vector<std::vector<int32_t>>{{4, 5}}), other->keyword_first_pdfs());
  std::ostringstream a, b;
  graph->GetWfst()->Write(a);
  other->GetWfst()->Write(b);
  EXPECT_EQ(a.str(), b.str());

  std::string out;
  // A mistake made alike by Write and Read would pass the round trip, but not a second reader of
  // the format.
  ASSERT_TRUE(PythonFormats("dump-graph", path, &out)) << out;
  const Json::Value dumped = ParseJson(out);
  EXPECT_EQ(2, dumped["keyword_end_state"].asInt());
  EXPECT_EQ(7, dumped["filler_phones"][0].asInt());
  EXPECT_EQ(0u, dumped["exclusive_phones"].size());
  EXPECT_EQ("hi", dumped["wfst"]["osyms"][3].asString());
  EXPECT_EQ(4u, dumped["wfst"]["arcs"].size());
}

TEST(KwsrGraphTest, ReadsTheIndependentWritersGraphs) {
  // The starting phones differ from those in the files, which shows whether a read replaced them
  // or left them alone.
  auto graph = MakeGraph({Keyword("hello")}, {9}, {8});
  ASSERT_EQ(0, graph->Read(DataPath("kwsr/small.kwsgraph")));
  EXPECT_EQ((std::vector<uint16_t>{2, 3}), graph->filler_phones());
  EXPECT_EQ((std::vector<uint16_t>{4}), graph->exclusive_phones());
  EXPECT_EQ(3, graph->GetWfst()->NumStates());
  // Without section flags both vectors stay as they were.
  auto bare = MakeGraph({Keyword("hello")}, {9}, {8});
  ASSERT_EQ(0, bare->Read(DataPath("kwsr/noflags.kwsgraph")));
  EXPECT_EQ((std::vector<uint16_t>{9}), bare->filler_phones());
  EXPECT_EQ((std::vector<uint16_t>{8}), bare->exclusive_phones());
  EXPECT_EQ(-1.25f, bare->GetWfst()->GetArc(1).weight);
}

TEST(KwsrGraphTest, FailedReadsLeaveTheGraphAsItWas) {
  const std::string good = redezur::testing::ReadFile(DataPath("kwsr/small.kwsgraph"));
  ASSERT_FALSE(good.empty());
  redezur::testing::TempDir dir;
  // The new header is 17 bytes long like the part it replaces, so the rest of the file keeps its
  // offsets.
  std::vector<std::string> bad = {"kwsgraph_bin_v002" + good.substr(17)};
  // Cuts the file at each possible length, from empty to one byte short.
  for (size_t n = 0; n < good.size(); ++n) bad.push_back(good.substr(0, n));
  std::string far_end = good;
  const int32_t end_state = 3;  // the network has 3 states
  // Overwrites the keyword end state. The states are numbered 0 to 2, so 3 is the first value out
  // of range.
  far_end.replace(19, 4, reinterpret_cast<const char*>(&end_state), 4);
  bad.push_back(far_end);
  redezur::testing::LogCapture log;
  auto graph = MakeGraph({Keyword("hi")}, {7}, {6});
  EXPECT_EQ(-1, graph->Read(dir.File("missing")));
  for (size_t i = 0; i < bad.size(); ++i) {
    redezur::testing::WriteFile(dir.File("bad"), bad[i]);
    EXPECT_EQ(-1, graph->Read(dir.File("bad"))) << i;
    EXPECT_EQ((std::vector<uint16_t>{7}), graph->filler_phones()) << i;
    // The graph from MakeGraph has 4 states and the one in the file 3, so a network swapped in too
    // early would be noticed.
    EXPECT_EQ(4, graph->GetWfst()->NumStates()) << i;
  }
  EXPECT_EQ(-1, graph->Write(dir.path()));
}

struct ThresholdCase {
  float before1, before2;
  float after1, after2;
};

TEST(KwsrGraphTest, DefaultWfstThresholds) {
  // The default is filled in first and the range is checked afterwards. 0.2 is above the range of
  // threshold1 and 150 above that of threshold2, so they become -0.15 and 20 and not the defaults
  // passed in.
  const ThresholdCase cases[] = {
      {0.0f, 0.0f, -0.3f, 30.0f},     // unset take the defaults
      {0.2f, 150.0f, -0.15f, 20.0f},  // set but out of range: the fallbacks
      {-0.5f, 50.0f, -0.5f, 50.0f},   // set and in range stay
  };
  for (const ThresholdCase& c : cases) {
    auto graph = MakeGraph({Keyword("k", c.before1, c.before2)}, {}, {});
    EXPECT_EQ(0, graph->SetDefaultWfstThresholds(-0.3f, 30.0f));
    EXPECT_FLOAT_EQ(c.after1, graph->keywords()[0].threshold1);
    EXPECT_FLOAT_EQ(c.after2, graph->keywords()[0].threshold2);
  }
  auto zero = MakeGraph({Keyword("k")}, {}, {});
  // Defaults of 0 leave the thresholds at 0, which the range check then replaces with the
  // fallbacks.
  zero->SetDefaultWfstThresholds(0.0f, 0.0f);
  EXPECT_FLOAT_EQ(-0.15f, zero->keywords()[0].threshold1);
  EXPECT_FLOAT_EQ(20.0f, zero->keywords()[0].threshold2);
  auto nan = MakeGraph({Keyword("k")}, {}, {});
  // The NaN for threshold1 turns into 0, which the range check then replaces with -0.15, while 100
  // is still a valid threshold2 and stays.
  nan->SetDefaultWfstThresholds(std::nanf(""), std::nanf(""));  // upper bounds: 0 and 100
  EXPECT_FLOAT_EQ(-0.15f, nan->keywords()[0].threshold1);
  EXPECT_FLOAT_EQ(100.0f, nan->keywords()[0].threshold2);
  auto clamped = MakeGraph({Keyword("k")}, {}, {});
  // Defaults out of range are clamped to the nearest bound, unlike a keyword's own values, which
  // go to the fallbacks.
  clamped->SetDefaultWfstThresholds(-4.0f, 400.0f);
  EXPECT_FLOAT_EQ(-1.0f, clamped->keywords()[0].threshold1);
  EXPECT_FLOAT_EQ(100.0f, clamped->keywords()[0].threshold2);
}

TEST(KwsrGraphTest, DefaultUnitThresholds) {
  // Here the range is positive. An unset threshold takes the default, while 1.5 and -2 are out of
  // range and become 0.01 and 1.
  const ThresholdCase cases[] = {
      {0.0f, 0.0f, 0.5f, 0.8f},
      {1.5f, -2.0f, 0.01f, 1.0f},
      {0.3f, 0.9f, 0.3f, 0.9f},
  };
  for (const ThresholdCase& c : cases) {
    auto graph = MakeGraph({Keyword("k", c.before1, c.before2)}, {}, {});
    EXPECT_EQ(0, graph->SetDefaultUnitThresholds(0.5f, 0.8f));
    EXPECT_FLOAT_EQ(c.after1, graph->keywords()[0].threshold1);
    EXPECT_FLOAT_EQ(c.after2, graph->keywords()[0].threshold2);
  }
}

TEST(KwsrGraphTest, ThresholdsFromAverage) {
  // Values that are unset or out of range don't count: threshold1 averages -0.2 and -0.4 to -0.3,
  // and threshold2 averages 10 and 30 to 20. The offsets 0.1 and 5 are then added, giving -0.2 and
  // 25.
  const std::vector<KeywordParams> base = {Keyword("a", -0.2f, 10.0f), Keyword("b", -0.4f, 150.0f),
                                           Keyword("c", 0.0f, 30.0f)};
  auto graph = MakeGraph({Keyword("k"), Keyword("set", 0.7f, 300.0f)}, {}, {});
  EXPECT_EQ(0, graph->SetThresholdsFromAverage(base, 0.1f, 5.0f));
  EXPECT_FLOAT_EQ(-0.2f, graph->keywords()[0].threshold1);
  EXPECT_FLOAT_EQ(25.0f, graph->keywords()[0].threshold2);
  EXPECT_FLOAT_EQ(0.7f, graph->keywords()[1].threshold1);  // set values are not checked
  EXPECT_FLOAT_EQ(300.0f, graph->keywords()[1].threshold2);

  auto empty_base = MakeGraph({Keyword("k")}, {}, {});
  // An empty base has no average (NaN), and the thresholds end at the upper bounds 0 and 100. No
  // fallback to -0.15 follows here.
  empty_base->SetThresholdsFromAverage({}, 0.1f, 5.0f);
  EXPECT_EQ(0.0f, empty_base->keywords()[0].threshold1);
  EXPECT_EQ(100.0f, empty_base->keywords()[0].threshold2);
  EXPECT_TRUE(std::isnan(AverageThreshold1({})));
  EXPECT_TRUE(std::isnan(AverageThreshold2({Keyword("x", 0.5f, 0.0f)})));
}

TEST(KwsrGraphTest, ResetKeywordListParamsMatchesByNameWithoutBlanks) {
  // Blanks are removed from both names before they are compared, so one or two spaces make no
  // difference, but the graph keeps its own spelling. The entry "nobody" matches no keyword and is
  // ignored without an error.
  auto graph = MakeGraph({Keyword("hey you"), Keyword("你 好"), Keyword("other")}, {}, {});
  redezur::testing::LogCapture log;
  EXPECT_EQ(0, graph->ResetKeywordListParams(
                   R"({"word_list":[{"name":"hey  you","threshold1":-0.4,"type":"main"},
                       {"name":"你好","threshold2":44},{"name":"nobody","threshold1":-0.9}]})"));
  auto& k = graph->keywords();
  EXPECT_EQ("hey you", k[0].name);
  EXPECT_FLOAT_EQ(-0.4f, k[0].threshold1);
  EXPECT_EQ("main", k[0].type);
  EXPECT_FLOAT_EQ(44.0f, k[1].threshold2);
  EXPECT_EQ(0.0f, k[2].threshold1);
  EXPECT_TRUE(log.Contains("set keywords name: hey  you compare heyyou with heyyou")) << log.Text();
}

TEST(KwsrGraphTest, ResetKeywordListParamsFailures) {
  struct Case {
    const char* json;
    const char* log;
  };
  // An entry without a name is a failure here, whereas ReadJson skips it and still returns 0.
  const Case cases[] = {
      {"{", "Failed parsing keyword/filler Json"},
      {R"({"word_list":3})", "Expecting a list in keyword/filler Json {\"word_list\":3}"},
      {R"({"word_list":[{"name":"k","threshold1":-0.3},{"lm_boost":1}]})", "wrong keyword format"},
      {R"({"word_list":[{"name":"k","threshold1":-0.3},{"name":"k","lm_boost":"x"}]})",
       "bad keyword entry"},
  };
  for (const Case& c : cases) {
    auto graph = MakeGraph({Keyword("k")}, {}, {});
    redezur::testing::LogCapture log;
    EXPECT_EQ(2, graph->ResetKeywordListParams(c.json)) << c.json;
    EXPECT_TRUE(log.Contains(c.log)) << c.json << "\n" << log.Text();
  }
  // Entries before the failing one stay applied.
  auto graph = MakeGraph({Keyword("k")}, {}, {});
  graph->ResetKeywordListParams(R"({"word_list":[{"name":"k","threshold1":-0.3},{}]})");
  EXPECT_FLOAT_EQ(-0.3f, graph->keywords()[0].threshold1);
}

}  // namespace
}  // namespace deradudo
