/*
 * Builds small networks node by node, flattens them into the compact form, and checks that form
 * through its accessors, its serialized bytes and outside readers. A linked network is filled
 * first, with node ids set by the caller, then flattened, written to a stream and read back or
 * handed to Python and OpenFst. Damaged bytes and gaining epsilon cycles must be refused with the
 * network left empty. The symbol table is tested the same way from hand-made bytes and from a map.
 * The byte offsets and sizes used here mirror the on-disk layout, so a change of format must
 * change them too.
 */
#include "common/engine_core/kwsr/decoder/wfst.h"

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <memory>
#include <random>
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

// Ids run from 0 to 3 without gaps, which covers the output labels 0, 1 and 3 that BuildSmall puts
// on its arcs.
WfstSymbolTable* Words() {
  return new WfstSymbolTable(
      WfstSymbolTable::Map{{"<eps>", 0}, {"!@!SIL!@!", 1}, {"<SB>", 2}, {"hello", 3}});
}

// 0 -(5:1)-> 1, 1 -(7:3)-> 2, 1 -(0:0)-> 0; 2 final and without arcs.
void BuildSmall(LinkedWfst* linked, Wfst* wfst) {
  LinkedWfstNode* nodes[3];
  for (int i = 0; i < 3; ++i) {
    nodes[i] = linked->AddNode();
    // The id is the node's position in insertion order: the count is 1 after the first AddNode,
    // which gives 0. Arcs and finals of the flattened network are expected to refer to these
    // numbers.
    nodes[i]->id = static_cast<int32_t>(linked->NumNodes()) - 1;
  }
  nodes[2]->is_final = 1;
  // State 1's arc goes in before state 0's on purpose, so that flattening has to regroup arcs by
  // source. The flat order becomes 5:1, 7:3, 0:0, while state 1's two arcs keep their relative
  // order.
  linked->AddArc(nodes[1], nodes[2], 7, 3, -1.25f);
  linked->AddArc(nodes[0], nodes[1], 5, 1, -0.5f);
  linked->AddArc(nodes[1], nodes[0], 0, 0, 0.0f);
  wfst->BuildFromLinkedWfst(*linked, nullptr, Words());
}

// The serialized form doubles as an equality check for whole networks and as the content of the
// files given to the external tools.
std::string Bytes(const Wfst& wfst) {
  std::ostringstream os;
  wfst.Write(os);
  return os.str();
}

TEST(WfstTest, FlattensNodesInOrderAndArcsByInsertion) {
  LinkedWfst linked;
  Wfst wfst;
  BuildSmall(&linked, &wfst);
  EXPECT_EQ(3, linked.NumArcs());
  EXPECT_EQ(1, linked.NumFinals());
  ASSERT_EQ(3, wfst.NumStates());
  ASSERT_EQ(3, wfst.NumArcs());
  EXPECT_EQ(0, wfst.Start());
  struct StateCase {
    int32_t first, num;
  };
  // Each first_arc is the sum of the arc counts before it: 0, then 0 + 1 = 1, then 1 + 2 = 3. For
  // state 2 that is one past the last arc, which is valid because its count is 0.
  const StateCase states[] = {{0, 1}, {1, 2}, {3, 0}};  // no arcs: first = next's first
  for (int s = 0; s < 3; ++s) {
    EXPECT_EQ(states[s].first, wfst.GetState(s).first_arc) << s;
    EXPECT_EQ(states[s].num, wfst.GetState(s).num_arcs) << s;
  }
  EXPECT_EQ(5, wfst.GetArc(0).input_label);
  EXPECT_EQ(7, wfst.GetArc(1).input_label);  // state 1's arcs in insertion order
  EXPECT_EQ(2, wfst.GetArc(1).next_state);
  EXPECT_EQ(0, wfst.GetArc(2).next_state);
  ASSERT_EQ(1, wfst.NumFinals());
  EXPECT_EQ(2, wfst.Finals()[0]);
  EXPECT_EQ(nullptr, wfst.InputSymbols());
  EXPECT_EQ("hello", wfst.OutputSymbols()->Symbol(3));
  linked.Clear();
  EXPECT_EQ(0, linked.NumNodes());
  EXPECT_EQ(0, linked.NumArcs());
}

// The smallest network: one state that is both start and final, with no arcs. The start must still
// be listed among the finals.
TEST(WfstTest, StartNodeAsOnlyFinal) {
  LinkedWfst linked;
  LinkedWfstNode* start = linked.AddNode();
  start->id = 0;
  start->is_final = 1;
  Wfst wfst;
  wfst.BuildFromLinkedWfst(linked, nullptr, nullptr);
  ASSERT_EQ(1, wfst.NumFinals());
  EXPECT_EQ(0, wfst.Finals()[0]);
  EXPECT_EQ(0, wfst.GetState(0).num_arcs);
}

TEST(WfstTest, WriteReadRoundTripWithOnlyOutputTable) {
  LinkedWfst linked;
  Wfst wfst;
  BuildSmall(&linked, &wfst);
  const std::string bytes = Bytes(wfst);
  Wfst back;
  std::istringstream is(bytes);
  // Read returns 0 on success and -1 on refusal; the streams are asserted first because the
  // accessors below index into the result.
  ASSERT_EQ(0, back.Read(is));
  EXPECT_EQ(nullptr, back.InputSymbols());
  ASSERT_NE(nullptr, back.OutputSymbols());
  EXPECT_EQ(wfst.OutputSymbols()->symbols(), back.OutputSymbols()->symbols());
  // Writing the network that was read must give the same bytes, which also covers states, arcs and
  // finals not compared one by one here.
  EXPECT_EQ(bytes, Bytes(back));
  // The same network as the independent writer's fixture.
  std::ifstream fixture(DataPath("kwsr/small.wfst"), std::ios::binary);
  Wfst from_python;
  ASSERT_EQ(0, from_python.Read(fixture));
  // 16 bytes are exactly one arc: two labels, a weight and a next state of 4 bytes each. Only arc
  // 0 is compared this way.
  EXPECT_EQ(0, std::memcmp(&wfst.GetArc(0), &from_python.GetArc(0), 16));
  EXPECT_EQ(-1.25f, from_python.GetArc(1).weight);
  EXPECT_EQ(4, from_python.OutputSymbols()->NumSymbols());
}

TEST(WfstTest, IndependentReaderAndOpenFstAgree) {
  LinkedWfst linked;
  Wfst wfst;
  BuildSmall(&linked, &wfst);
  redezur::testing::TempDir dir;
  const std::string path = dir.File("small.wfst");
  redezur::testing::WriteFile(path, Bytes(wfst));
  std::string out;
  ASSERT_TRUE(PythonFormats("dump-wfst", path, &out)) << out;
  const Json::Value dumped = ParseJson(out);
  EXPECT_EQ(0, dumped["start"].asInt());
  EXPECT_TRUE(dumped["isyms"].isNull());
  EXPECT_EQ("hello", dumped["osyms"][3].asString());
  ASSERT_EQ(3u, dumped["arcs"].size());
  for (Json::ArrayIndex a = 0; a < 3; ++a) {
    const WfstArc& arc = wfst.GetArc(a);
    EXPECT_EQ(arc.input_label, dumped["arcs"][a][0].asInt());
    EXPECT_EQ(arc.output_label, dumped["arcs"][a][1].asInt());
    // Exact float comparison works because the weights -0.5, -1.25 and 0 have exact binary forms
    // and survive the trip through JSON text.
    EXPECT_EQ(arc.weight, dumped["arcs"][a][2].asFloat());
    EXPECT_EQ(arc.next_state, dumped["arcs"][a][3].asInt());
  }
  EXPECT_EQ(2, dumped["finals"][0].asInt());

  // The skip comes after the Python checks, so those still run on a machine without the OpenFst
  // tools.
  if (!redezur::testing::HaveProgram("fstcompile")) GTEST_SKIP() << "libfst-tools not installed";
  std::string info;
  // The shell reports the status of fstinfo, the last command of the pipe, so the counts searched
  // for below also matter as evidence that the earlier steps delivered the network.
  ASSERT_EQ(0,
            redezur::testing::RunCommand({"/bin/sh", "-c",
                                          "/usr/bin/python3 '" + DataPath("kws_formats.py") +
                                              "' fst-text '" + path + "' | fstcompile | fstinfo"},
                                         &info));
  EXPECT_NE(std::string::npos, info.find("# of states                                       3"))
      << info;
  EXPECT_NE(std::string::npos, info.find("# of arcs                                         3"));
  EXPECT_NE(std::string::npos, info.find("# of final states                                 1"));
  // Only the 0:0 arc from state 1 to state 0 counts, since both of its labels are zero.
  EXPECT_NE(std::string::npos, info.find("# of input/output epsilons                        1"));
}

// A larger network of random arcs, every state with at least one arc so
// that fstcompile sees each of them: OpenFst's counts match ours.
TEST(WfstTest, RandomNetworkCountsAgreeWithOpenFst) {
  if (!redezur::testing::HaveProgram("fstcompile")) GTEST_SKIP() << "libfst-tools not installed";
  // The fixed seed keeps the network the same from run to run of one build, so a failure can be
  // repeated.
  std::mt19937 random(29);
  LinkedWfst linked;
  std::vector<LinkedWfstNode*> nodes;
  for (int i = 0; i < 60; ++i) {
    nodes.push_back(linked.AddNode());
    nodes.back()->id = i;
    nodes.back()->is_final = random() % 7 == 0;
  }
  int64_t epsilons = 0;
  for (int i = 0; i < 60; ++i) {
    const int arcs = 1 + static_cast<int>(random() % 5);
    for (int a = 0; a < arcs; ++a) {
      const int32_t in = static_cast<int32_t>(random() % 4);
      const int32_t out = static_cast<int32_t>(random() % 3);
      // fstinfo's input/output epsilons are arcs with both labels zero, so an arc with just one
      // zero label is not counted.
      if (in == 0 && out == 0) ++epsilons;
      // Weights lie between -2 and 0 in steps of 0.25. None is positive, so no epsilon cycle can
      // gain and the build is not refused, however the random arcs connect.
      linked.AddArc(nodes[i], nodes[random() % 60], in, out, -0.25f * (random() % 9));
    }
  }
  Wfst wfst;
  wfst.BuildFromLinkedWfst(linked, nullptr, nullptr);
  redezur::testing::TempDir dir;
  const std::string path = dir.File("random.wfst");
  redezur::testing::WriteFile(path, Bytes(wfst));
  std::string info;
  ASSERT_EQ(0,
            redezur::testing::RunCommand({"/bin/sh", "-c",
                                          "/usr/bin/python3 '" + DataPath("kws_formats.py") +
                                              "' fst-text '" + path + "' | fstcompile | fstinfo"},
                                         &info));
  // Returns the number after the first occurrence of a label; stoll skips the padding between
  // them. A missing label gives -1, which can't equal a count and so fails the comparison.
  auto field = [&](const std::string& name) {
    const size_t at = info.find(name);
    if (at == std::string::npos) return int64_t{-1};
    return static_cast<int64_t>(std::stoll(info.substr(at + name.size())));
  };
  EXPECT_EQ(wfst.NumStates(), field("# of states")) << info;
  EXPECT_EQ(wfst.NumArcs(), field("# of arcs")) << info;
  EXPECT_EQ(wfst.NumFinals(), field("# of final states")) << info;
  EXPECT_EQ(epsilons, field("# of input/output epsilons")) << info;
}

TEST(WfstTest, WrongMagicConsumesOnlyTheMagic) {
  // The magic has the right length but a different last digit. The 40 bytes behind it exceed the
  // 30 that the rest of the header takes, so a position of 13 shows that reading stopped at the
  // magic and not at the end of input.
  std::istringstream is("wfst_bin_v002" + std::string(40, '\0'));
  Wfst wfst;
  EXPECT_EQ(-1, wfst.Read(is));
  EXPECT_EQ(13, is.tellg());
  EXPECT_EQ(0, wfst.NumStates());
}

TEST(WfstTest, TruncatedAndInconsistentNetworksAreRefused) {
  const std::string good = redezur::testing::ReadFile(DataPath("kwsr/small.wfst"));
  ASSERT_FALSE(good.empty());
  std::vector<std::string> bad;
  // Every proper prefix is tried, from the empty string to the file less its last byte, so a cut
  // inside any section must be noticed.
  for (size_t n = 0; n < good.size(); ++n) bad.push_back(good.substr(0, n));
  // Overwrites size bytes in a copy of the good file with the low bytes of value, which relies on
  // a little-endian host. The length stays the same, so a refusal is due to the changed field.
  auto patched = [&](size_t offset, int64_t value, size_t size) {
    std::string s = good;
    s.replace(offset, size, reinterpret_cast<const char*>(&value), size);
    return s;
  };
  // The header takes 13 bytes of magic, 2 flags, a 4-byte start and three 8-byte counts, 43 in
  // all. Three states of 12 bytes follow, so arcs begin at 79, and three arcs of 16 bytes put the
  // first final id at 127.
  const size_t arcs_at = 43 + 12 * 3;
  bad.push_back(patched(15, 3, 4));                 // start beyond the states
  bad.push_back(patched(19, int64_t(1) << 40, 8));  // state count
  bad.push_back(patched(27, -1, 8));                // arc count
  // State 1 keeps its count of 2, so moving its first arc to 2 makes the range end at 4 while
  // there are only 3 arcs.
  bad.push_back(patched(43 + 12, 2, 4));            // state 1's arcs run past the end
  bad.push_back(patched(43 + 16, -1, 4));           // negative arc count
  bad.push_back(patched(arcs_at + 12, 3, 4));       // arc 0 to a missing state
  bad.push_back(patched(arcs_at + 48, 7, 4));       // final id out of range
  for (size_t i = 0; i < bad.size(); ++i) {
    Wfst wfst;
    std::istringstream is(bad[i]);
    redezur::testing::LogCapture log;
    EXPECT_EQ(-1, wfst.Read(is)) << i;
    // A refused read must leave nothing half loaded, neither states nor a symbol table, even when
    // the fault sits near the end of the input.
    EXPECT_EQ(0, wfst.NumStates()) << i;
    EXPECT_EQ(nullptr, wfst.OutputSymbols()) << i;
  }
}

// The network of three states, state 2 final, with the arcs grouped by
// source state, as "wfst_bin_v001" bytes without symbol tables, written
// field by field.
std::string RawNetwork(std::vector<WfstArc> arcs, const std::vector<int32_t>& sources) {
  std::string out = "wfst_bin_v001";
  // Appends the raw bytes of a value, so the argument's type decides the field width. The explicit
  // uint8_t, int32_t and int64_t at the calls are part of the format.
  auto put = [&out](const auto& v) { out.append(reinterpret_cast<const char*>(&v), sizeof v); };
  put(uint8_t{0});
  put(uint8_t{0});
  put(int32_t{0});  // start
  put(int64_t{3});
  put(static_cast<int64_t>(arcs.size()));
  put(int64_t{1});
  int32_t first = 0;
  for (int32_t s = 0; s < 3; ++s) {
    int32_t n = 0;
    for (int32_t from : sources) n += from == s ? 1 : 0;
    // With sources 0 and 1 the states come out as (0, 1), (1, 1), (2, 0), each first index being
    // the sum of the counts before it.
    put(WfstState{first, n, 0});
    first += n;
  }
  // One pass per source state groups the arcs while keeping insertion order inside a group. The
  // builder does the same, which the byte comparison with a built network depends on.
  for (int32_t s = 0; s < 3; ++s) {
    for (size_t i = 0; i < arcs.size(); ++i) {
      if (sources[i] == s) put(arcs[i]);
    }
  }
  put(int32_t{2});
  return out;
}

// The decoder's epsilon pass keeps a token only when it improves, so a
// cycle of epsilon arcs whose weights add up to a gain would never end:
// such a network is refused when it is read and when it is built.
TEST(WfstTest, EpsilonCyclesThatGainAreRefusedAtReadAndBuild) {
  struct Arc {
    int from;
    int to;
    int32_t input;
    float weight;
  };
  struct Case {
    const char* name;
    std::vector<Arc> arcs;
    int expected;
  };
  // The sum around a cycle decides: 0.5 - 0.1 - 0.2 = 0.2 is refused, while exactly 0 and -0.35
  // pass because a token going round does not improve. The cycle behind a chain gains 0.5 but is
  // reached from the start only over a non-epsilon arc, so a search limited to epsilon arcs from
  // state 0 would miss it. The emitting cycle gains 3 per round yet passes, since input label 5
  // takes it out of the epsilon pass.
  const Case cases[] = {
      {"gaining cycle", {{0, 1, 0, 0.5f}, {1, 2, 0, -0.1f}, {2, 0, 0, -0.2f}}, -1},
      {"gaining self loop", {{0, 1, 5, -1.0f}, {1, 1, 0, 0.01f}}, -1},
      {"cycle behind a chain", {{0, 1, 5, 0.0f}, {1, 2, 0, 1.0f}, {2, 1, 0, -0.5f}}, -1},
      {"even cycle", {{0, 1, 0, 0.5f}, {1, 0, 0, -0.5f}}, 0},
      {"losing cycle", {{0, 1, 0, -0.5f}, {1, 2, 0, 0.25f}, {2, 0, 0, -0.1f}}, 0},
      {"gaining chain", {{0, 1, 0, 1.0f}, {1, 2, 0, 1.0f}}, 0},
      {"gaining emitting cycle", {{0, 1, 5, 2.0f}, {1, 0, 0, 1.0f}}, 0},
  };
  for (const Case& c : cases) {
    LinkedWfst linked;
    LinkedWfstNode* nodes[3];
    for (int i = 0; i < 3; ++i) {
      nodes[i] = linked.AddNode();
      nodes[i]->id = i;
    }
    nodes[2]->is_final = 1;
    std::vector<WfstArc> arcs;
    std::vector<int32_t> sources;
    for (const Arc& a : c.arcs) {
      linked.AddArc(nodes[a.from], nodes[a.to], a.input, 0, a.weight);
      arcs.push_back(WfstArc{a.input, 0, a.weight, a.to});
      sources.push_back(a.from);
    }
    redezur::testing::LogCapture log;
    Wfst built;
    EXPECT_EQ(c.expected, built.BuildFromLinkedWfst(linked, nullptr, nullptr)) << c.name;
    EXPECT_EQ(c.expected == 0 ? 3 : 0, built.NumStates()) << c.name;
    // Checking the message as well as the result shows that the network was refused for its cycle
    // and not for some other inconsistency.
    EXPECT_EQ(c.expected != 0, log.Contains("epsilon arcs form a cycle with a positive weight"))
        << c.name << ": " << log.Text();
    const std::string raw = RawNetwork(arcs, sources);
    if (c.expected == 0) {
      EXPECT_EQ(Bytes(built), raw) << c.name;
    }
    std::istringstream is(raw);
    Wfst read;
    // Without clearing, the message logged by the build would satisfy the check meant for the
    // read.
    log.Clear();
    EXPECT_EQ(c.expected, read.Read(is)) << c.name;
    EXPECT_EQ(c.expected == 0 ? 3 : 0, read.NumStates()) << c.name;
    EXPECT_EQ(c.expected != 0, log.Contains("epsilon arcs form a cycle with a positive weight"))
        << c.name << ": " << log.Text();
  }
}

TEST(WfstSymbolTableTest, LaterRepeatWinsAndIdsStay) {
  std::string bytes = "wfst_sym_tab_v000";
  // After the 17-byte magic come an 8-byte count and, for each symbol, a 4-byte length with that
  // many characters and no terminator. A symbol's id is its position.
  const int64_t count = 3;
  bytes.append(reinterpret_cast<const char*>(&count), 8);
  for (const char* s : {"a", "b", "a"}) {
    const int32_t n = 1;
    bytes.append(reinterpret_cast<const char*>(&n), 4);
    bytes += s;
  }
  std::istringstream is(bytes);
  WfstSymbolTable table(is);
  ASSERT_TRUE(table.ok());
  // "a" stands at positions 0 and 2. Lookup by name gives the later one, while lookup by id still
  // finds it at 0.
  EXPECT_EQ(2, table.Find("a")->second);
  EXPECT_EQ(1, table.Find("b")->second);
  EXPECT_EQ(nullptr, table.Find("c"));
  EXPECT_EQ("a", table.Symbol(0));
  EXPECT_EQ("", table.Symbol(-1));
  EXPECT_EQ("", table.Symbol(3));
  std::ostringstream os;
  table.WriteBinary(os);
  // All three entries are written back, so the repeat has to survive in the table even though only
  // two distinct names exist.
  EXPECT_EQ(bytes, os.str());
}

// Unlike a network, a symbol table with a foreign magic is still parsed; the magic here has the
// usual length, so the fields behind it stay aligned.
TEST(WfstSymbolTableTest, WrongMagicIsLoggedAndReadingGoesOn) {
  std::string bytes = "wfst_sym_tab_v999";
  const int64_t count = 1;
  const int32_t n = 2;
  bytes.append(reinterpret_cast<const char*>(&count), 8);
  bytes.append(reinterpret_cast<const char*>(&n), 4);
  bytes += "xy";
  redezur::testing::LogCapture log;
  std::istringstream is(bytes);
  WfstSymbolTable table(is);
  EXPECT_TRUE(log.Contains("invalid wfst symbol table"));
  EXPECT_EQ("xy", table.Symbol(0));
  // Dropping the last byte leaves one character where the length field promises two, and this does
  // clear ok().
  std::istringstream cut(bytes.substr(0, bytes.size() - 1));
  EXPECT_FALSE(WfstSymbolTable(cut).ok());
}

// Two entries allow the ids 0 and 1. The entry with id 5 gets no slot in the id lookup and leaves
// id 1 without a name, but finding it by name still returns 5.
TEST(WfstSymbolTableTest, MapWithIdOutOfRangeIsLogged) {
  redezur::testing::LogCapture log;
  WfstSymbolTable table(WfstSymbolTable::Map{{"a", 0}, {"b", 5}});
  EXPECT_TRUE(log.Contains("ill-formed wfst symbol input"));
  EXPECT_EQ(2, table.NumSymbols());
  EXPECT_EQ("a", table.Symbol(0));
  EXPECT_EQ("", table.Symbol(1));
  EXPECT_EQ(5, table.Find("b")->second);
}

}  // namespace
}  // namespace deradudo
