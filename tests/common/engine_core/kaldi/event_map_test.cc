/*
 * Builds the binary form of context-dependency trees by hand, reads it back and checks the
 * answers, limits and error messages of the event maps inside. An event is a set of key and value
 * pairs: keys from 0 up are positions in the phone window, and key -1 is the pdf class. Constant
 * maps answer directly, table maps index by a key's value, and split maps choose between two
 * children by set membership. Later tests build maps in memory and check writing, pruning, copying
 * and renumbering.
 */
#include "common/engine_core/kaldi/event_map.h"

#include <gtest/gtest.h>

#include <limits>
#include <memory>
#include <sstream>
#include <string>

#include "common/engine_core/kaldi/context_dependency.h"
#include "common/engine_core/kaldi/integer_value_set.h"
#include "common/engine_core/kaldi/kaldi_test_util.h"
#include "testing/base/log_capture.h"

namespace deradudo {
namespace kaldi {
namespace {

using testing::ErrorOf;
using testing::I32;
using testing::IntVec;
using testing::Tok;

// Writes an unsigned 32-bit value the way table sizes are stored: a marker byte, then four bytes
// in host order. The marker 0xfc is 252, the value the reader names when it finds the signed
// marker 4 instead.
std::string U32(uint32_t v) {
  std::string out(1, '\xfc');
  out.append(reinterpret_cast<const char*>(&v), 4);
  return out;
}

// Wraps a map in a tree of context width 3 with central position 1, so windows passed to Compute
// need three phones.
std::string Tree(const std::string& map_bytes) {
  return Tok("ContextDependency") + I32(3) + I32(1) + Tok("ToPdf") + map_bytes +
         Tok("EndContextDependency");
}

std::unique_ptr<ContextDependency> ReadTree(const std::string& bytes) {
  std::unique_ptr<ContextDependency> tree(new ContextDependency());
  std::istringstream is(bytes);
  tree->Read(is, true);
  return tree;
}

TEST(EventMapTest, ConstantAnswersEveryWindowAndClass) {
  auto tree = ReadTree(Tree(Tok("CE") + I32(7)));
  // Starts at a value that is not a possible answer here, so an output left untouched would show
  // up.
  int32_t pdf = -5;
  EXPECT_TRUE(tree->Compute({1, 2, 3}, 0, &pdf));
  EXPECT_EQ(7, pdf);
  EXPECT_TRUE(tree->Compute({4, 4, 4}, 2, &pdf));
  EXPECT_EQ(7, pdf);
  // The pdf count is the largest leaf plus one.
  EXPECT_EQ(8, tree->NumPdfs());
}

TEST(EventMapTest, TableOnPdfClassAnswersByClass) {
  // Entries 10, NULL, 12 selected by the pdf class (key -1).
  auto tree = ReadTree(Tree(Tok("TE") + I32(-1) + U32(3) + Tok("(") + Tok("CE") + I32(10) +
                            Tok("NULL") + Tok("CE") + I32(12) + Tok(")")));
  struct Case {
    int32_t pdf_class;
    bool found;
    int32_t pdf;
  };
  // Class 1 reaches the NULL entry, class 3 is past the end and -1 is below the start. In these
  // cases pdf must change from 99 to -1, so a failed lookup leaves no stale value behind.
  for (const Case& c : {Case{0, true, 10}, Case{1, false, -1}, Case{2, true, 12},
                        Case{3, false, -1}, Case{-1, false, -1}}) {
    int32_t pdf = 99;
    EXPECT_EQ(c.found, tree->Compute({1, 2, 3}, c.pdf_class, &pdf)) << c.pdf_class;
    EXPECT_EQ(c.pdf, pdf) << c.pdf_class;
  }
  EXPECT_EQ(13, tree->NumPdfs());
}

TEST(EventMapTest, SplitOnRightNeighbour) {
  // Key 2 is the right neighbour in a three-phone window. The first child answers when the phone
  // is in the set, the second when it is not: 6 gives 1 and 8 gives 2.
  auto tree = ReadTree(Tree(Tok("SE") + I32(2) + IntVec({5, 6, 7}) + Tok("{") + Tok("CE") + I32(1) +
                            Tok("CE") + I32(2) + Tok("}")));
  int32_t pdf = 0;
  ASSERT_TRUE(tree->Compute({9, 9, 6}, 0, &pdf));
  EXPECT_EQ(1, pdf);
  ASSERT_TRUE(tree->Compute({9, 9, 8}, 0, &pdf));
  EXPECT_EQ(2, pdf);
  EXPECT_FALSE(tree->Compute({9, 9}, 0, &pdf));  // wrong window length
}

TEST(EventMapTest, IntegerValueSetShapes) {
  // Pairs a member list with the lookup form expected for it and with values to probe. The out
  // lists hold neighbours just beyond the ends and, where there are gaps, values inside them.
  struct Case {
    std::vector<int32_t> members;
    bool contiguous;
    bool quick;
    std::vector<int32_t> in;
    std::vector<int32_t> out;
  };
  // In order: an unbroken range, two members far apart, a close set with gaps, and the empty set.
  // At most one of the two flags is set in each.
  const Case cases[] = {
      {{5, 6, 7}, true, false, {5, 6, 7}, {4, 8}},
      {{1, 100}, false, false, {1, 100}, {0, 2, 50, 101}},
      {{3, 5, 9}, false, true, {3, 5, 9}, {2, 4, 8, 10}},
      {{}, false, false, {}, {0, 1}},
  };
  for (const Case& c : cases) {
    IntegerValueSet set(c.members);
    EXPECT_EQ(c.contiguous, set.contiguous());
    EXPECT_EQ(c.quick, set.quick());
    for (int32_t v : c.in) EXPECT_TRUE(set.Count(v)) << v;
    for (int32_t v : c.out) EXPECT_FALSE(set.Count(v)) << v;
  }
  // A damaged file's unsorted members still give a usable set.
  IntegerValueSet unsorted({9, 3, 5, 3});
  // 4 lies between the members 3 and 5, so a set wrongly taken for an unbroken range would be
  // caught here.
  EXPECT_TRUE(unsorted.Count(5));
  EXPECT_FALSE(unsorted.Count(4));
}

TEST(EventMapTest, MaxResultOfOnlyNullLeavesWarnsAndGivesNoPdfs) {
  // Two levels of tables without a single constant: the reader accepts NULL table entries, so such
  // a tree loads without error and shows its emptiness only when the maximum is asked for.
  const std::string null_table =
      Tok("TE") + I32(1) + U32(2) + Tok("(") + Tok("NULL") + Tok("NULL") + Tok(")");
  auto tree =
      ReadTree(Tree(Tok("TE") + I32(-1) + U32(2) + Tok("(") + null_table + null_table + Tok(")")));
  ::testing::internal::CaptureStderr();
  redezur::testing::LogCapture log;
  EXPECT_EQ(std::numeric_limits<int32_t>::min(), tree->ToPdfMap()->MaxResult());
  // The minimum-integer result must not be turned into a count by adding one; an empty tree has
  // zero pdfs.
  EXPECT_EQ(0, tree->NumPdfs());
  EXPECT_EQ("", ::testing::internal::GetCapturedStderr());
  const std::string err = log.Text();
  EXPECT_NE(std::string::npos, err.find("EventMap::MaxResult(), empty result")) << err;
}

TEST(EventMapTest, ReadErrorsNameTheirCause) {
  struct Case {
    std::string bytes;
    std::string message;
  };
  // Each input breaks one rule. A NULL child is refused in a split although a table may hold one.
  // The table of 1000 entries passes the size limit of 65536 but ends after its first entry, so it
  // fails while reading entries, whereas 70000 is refused on its size alone. A central position
  // must be below the width, so 3 of 3 fails.
  const Case cases[] = {
      {Tree(std::string(1, '\x07')), "was not expecting character [character 7], at file position"},
      {Tree("X"), "was not expecting character 'X'"},
      {Tree(Tok("SE") + I32(0) + IntVec({1}) + Tok("{") + Tok("NULL") + Tok("CE") + I32(1) +
            Tok("}")),
       "SplitEventMap::Read, NULL pointers."},
      {Tok("ContextDependency") + I32(3) + I32(1) + Tok("ToPdx") + Tok("CE") + I32(1),
       "Got unexpected token ToPdx reading context-dependency object."},
      {Tree(Tok("TE") + I32(0) + std::string(1, '\x04') + std::string(4, '\0')),
       "did not get expected integer type, 4 vs. 252"},
      {Tree(Tok("TE") + I32(0) + U32(1000) + Tok("(") + Tok("CE") + I32(1)), "ERROR ("},
      {Tree(Tok("TE") + I32(0) + U32(70000) + Tok("(")), "table size 70000 above 65536"},
      {Tok("ContextDependency") + I32(3) + I32(3) + Tok("ToPdf"), "central position 3"},
      // Every lookup builds, and every graph path walks, a window this long.
      {Tok("ContextDependency") + I32(3604227) + I32(1) + Tok("ToPdf"),
       "Invalid context width 3604227 and central position 1"},
      {Tok("ContextDependency") + I32(ContextDependency::kMaxContextWidth + 1) + I32(1) +
           Tok("ToPdf"),
       "Invalid context width 17"},
      // The pdf count (largest leaf plus one) would overflow, or stand for
      // more pdfs than any model has: a decoder would size its tables by it.
      {Tree(Tok("TE") + I32(-1) + U32(2) + Tok("(") + Tok("CE") + I32(4) + Tok("CE") +
            I32(2147483647) + Tok(")")),
       "ContextDependency::Read, leaf 2147483647 is above the largest pdf id 1048575"},
      {Tree(Tok("CE") + I32(1 << 28)),
       "ContextDependency::Read, leaf 268435456 is above the largest pdf id 1048575"},
      {Tree(Tok("CE") + I32(ContextDependency::kMaxPdfs)), "is above the largest pdf id"},
  };
  for (const Case& c : cases) {
    ContextDependency tree;
    std::istringstream is(c.bytes);
    // Read throws, ErrorOf returns the message, and a substring match leaves room for surrounding
    // text such as source positions.
    EXPECT_NE(std::string::npos, ErrorOf([&] { tree.Read(is, true); }).find(c.message))
        << c.message;
    // A failed read must leave no map behind, not even a partly read one.
    EXPECT_EQ(nullptr, tree.ToPdfMap());
  }
}

// Accepts the values just inside the limits: leaf 1048575, giving 1048576 pdfs, and a window of 16
// phones with its centre at 8. One more of either is refused in the test above.
TEST(EventMapTest, LargestLeafAndWidestWindowAreRead) {
  auto tree = ReadTree(Tree(Tok("CE") + I32(ContextDependency::kMaxPdfs - 1)));
  ASSERT_NE(nullptr, tree->ToPdfMap());
  EXPECT_EQ(ContextDependency::kMaxPdfs, tree->NumPdfs());
  ContextDependency wide;
  std::istringstream is(Tok("ContextDependency") + I32(ContextDependency::kMaxContextWidth) +
                        I32(8) + Tok("ToPdf") + Tok("CE") + I32(2) + Tok("EndContextDependency"));
  wide.Read(is, true);
  EXPECT_EQ(ContextDependency::kMaxContextWidth, wide.ContextWidth());
  int32_t pdf = -1;
  EXPECT_TRUE(wide.Compute(std::vector<int32_t>(ContextDependency::kMaxContextWidth, 1), 0, &pdf));
  EXPECT_EQ(2, pdf);
}

TEST(EventMapTest, DeepNestingIsRefusedNotOverflowed) {
  std::string nested;
  // Every level is a one-entry table, and each is closed properly, so depth is the only ground for
  // refusal. The reader must stop at its own limit before the call stack runs out.
  const int depth = EventMap::kMaxDepth + 10;
  for (int i = 0; i < depth; ++i) nested += Tok("TE") + I32(0) + U32(1) + Tok("(");
  nested += Tok("CE") + I32(0);
  for (int i = 0; i < depth; ++i) nested += Tok(")");
  ContextDependency tree;
  std::istringstream is(Tree(nested));
  EXPECT_NE(std::string::npos, ErrorOf([&] { tree.Read(is, true); }).find("deeper than"));
}

TEST(EventMapTest, ToLengthSectionIsReadAndDroppedOnWrite) {
  ContextDependency tree;
  std::istringstream is(Tok("ContextDependency") + I32(3) + I32(1) + Tok("ToLength") + Tok("CE") +
                        I32(3) + Tok("ToPdf") + Tok("CE") + I32(7) + Tok("EndContextDependency"));
  tree.Read(is, true);
  // The count comes from the ToPdf leaf 7, not from the ToLength leaf 3.
  EXPECT_EQ(8, tree.NumPdfs());
  std::ostringstream os;
  tree.Write(os, true);
  EXPECT_EQ(Tree(Tok("CE") + I32(7)), os.str());
}

// A tree with every kind: table on the class, split on the left phone.
std::unique_ptr<EventMap> MixedTree() {
  // Class 0 goes to the split, class 1 has no entry and class 2 answers 5. In the split, left
  // phones 1 and 2 answer 3 and others answer -1.
  std::vector<EventMap*> table = {
      new SplitEventMap(0, {1, 2}, new ConstantEventMap(3), new ConstantEventMap(-1)), nullptr,
      new ConstantEventMap(5)};
  return std::unique_ptr<EventMap>(new TableEventMap(-1, table));
}

TEST(EventMapTest, WriteReadRoundTripKeepsBytes) {
  for (bool binary : {true, false}) {
    auto tree = MixedTree();
    std::ostringstream first;
    tree->Write(first, binary);
    // Compares two written forms instead of walking the maps, so the NULL entry and the negative
    // leaf are covered in both binary and text form.
    std::istringstream is(first.str());
    std::unique_ptr<EventMap> back(EventMap::Read(is, binary));
    ASSERT_NE(nullptr, back);
    std::ostringstream second;
    back->Write(second, binary);
    EXPECT_EQ(first.str(), second.str()) << binary;
  }
}

TEST(EventMapTest, MultiMapPruneCopyAndMapValues) {
  auto tree = MixedTree();
  std::vector<EventAnswerType> all;
  // With no key known, every branch is followed, giving both split leaves and then the table's 5.
  // The NULL entry adds nothing.
  tree->MultiMap(EventType(), &all);
  EXPECT_EQ((std::vector<EventAnswerType>{3, -1, 5}), all);
  std::vector<EventAnswerType> class0;
  // The class picks the split, but the left phone is unknown, so both of its leaves are returned.
  tree->MultiMap({{-1, 0}}, &class0);
  EXPECT_EQ((std::vector<EventAnswerType>{3, -1}), class0);

  // Pruning drops the -1 leaf: the split collapses to its yes branch.
  std::unique_ptr<EventMap> pruned(tree->Prune());
  std::vector<EventAnswerType> left;
  pruned->MultiMap(EventType(), &left);
  EXPECT_EQ((std::vector<EventAnswerType>{3, 5}), left);
  // When no leaf survives, pruning gives a null pointer and not an empty map.
  std::unique_ptr<EventMap> nothing(ConstantEventMap(-1).Prune());
  EXPECT_EQ(nullptr, nothing);

  // Copy with replacement leaves swaps answer 3 for a constant 42.
  ConstantEventMap leaf(42);
  // The vector is indexed by the old answer. Only slot 3 is filled; -1 and 5 fall outside its four
  // slots and keep their own leaves. The replacement lives on the stack, so the new tree must hold
  // a copy of it and not the object itself.
  std::vector<EventMap*> leaves(4, nullptr);
  leaves[3] = &leaf;
  std::unique_ptr<EventMap> copied(tree->Copy(leaves));
  EventAnswerType answer = 0;
  ASSERT_TRUE(copied->Map({{-1, 0}, {0, 1}}, &answer));
  EXPECT_EQ(42, answer);

  // Renumbering the class key moves the table entries.
  std::unique_ptr<EventMap> moved(tree->MapValues({-1}, {{0, 2}, {2, 0}}));
  ASSERT_TRUE(moved->Map({{-1, 0}}, &answer));
  EXPECT_EQ(5, answer);
  EXPECT_NE(std::string::npos, ErrorOf([&] {
                                 // The result is deleted so that a call that failed to throw would
                                 // not leak. Classes 0 and 2 both have entries and cannot share
                                 // slot 1.
                                 delete tree->MapValues({-1}, {{0, 1}, {2, 1}});
                               }).find("Multiple values map to the same point"));
  EXPECT_NE(std::string::npos, ErrorOf([&] {
                                 delete tree->MapValues({-1}, {{0, 1}});
                               }).find("Could not map value 2"));
  EXPECT_NE(std::string::npos, ErrorOf([&] {
                                 // The split's set {1, 2} is renumbered as well, so leaving out
                                 // phone 2 is an error.
                                 delete tree->MapValues({0}, {{1, 1}});
                               }).find("Value 2, for key 0"));
}

}  // namespace
}  // namespace kaldi
}  // namespace deradudo
