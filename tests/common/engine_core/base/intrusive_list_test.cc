#include "common/engine_core/base/intrusive_list.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <vector>

namespace deradudo {
namespace {

// An element on two lists at once, as the graph builder's arcs are.
struct Arc {
  int id = 0;
  IntrusiveListNode out_link;
  IntrusiveListNode in_link;
};

std::vector<int> Ids(const IntrusiveList<Arc>& list) {
  std::vector<int> ids;
  for (Arc* a = list.Front(); a != nullptr; a = list.Next(a)) ids.push_back(a->id);
  return ids;
}

TEST(IntrusiveListTest, PushRemoveMoveAndClear) {
  Arc arcs[4];
  for (int i = 0; i < 4; ++i) arcs[i].id = i;
  IntrusiveList<Arc> out(offsetof(Arc, out_link));
  IntrusiveList<Arc> in(offsetof(Arc, in_link));
  EXPECT_TRUE(out.Empty());
  EXPECT_EQ(nullptr, out.Front());
  for (Arc& a : arcs) out.PushBack(&a);
  in.PushBack(&arcs[2]);
  in.PushBack(&arcs[0]);
  EXPECT_EQ((std::vector<int>{0, 1, 2, 3}), Ids(out));
  EXPECT_EQ((std::vector<int>{2, 0}), Ids(in));

  out.PushBack(&arcs[1]);  // already there: moves to the end
  EXPECT_EQ((std::vector<int>{0, 2, 3, 1}), Ids(out));
  EXPECT_EQ(4, out.Size());
  out.Remove(&arcs[2]);
  out.Remove(&arcs[2]);  // not linked any more: nothing
  EXPECT_EQ((std::vector<int>{0, 3, 1}), Ids(out));
  EXPECT_EQ(3, out.Size());
  EXPECT_EQ((std::vector<int>{2, 0}), Ids(in));  // the other list is untouched

  // A link unlinked by itself leaves its neighbours joined.
  arcs[3].out_link.Unlink();
  EXPECT_FALSE(arcs[3].out_link.IsLinked());
  EXPECT_EQ((std::vector<int>{0, 1}), Ids(out));
  EXPECT_EQ(arcs[0].out_link.next(), &arcs[1].out_link);
  EXPECT_EQ(arcs[1].out_link.previous(), &arcs[0].out_link);

  out.Clear();
  EXPECT_TRUE(out.Empty());
  EXPECT_EQ(0, out.Size());
  for (const Arc& a : arcs) EXPECT_FALSE(a.out_link.IsLinked());
  EXPECT_TRUE(arcs[0].in_link.IsLinked());
}

TEST(IntrusiveListTest, CopiesStartUnlinkedAndAListUnlinksOnDestruction) {
  Arc a;
  Arc copy;
  {
    IntrusiveList<Arc> list(offsetof(Arc, out_link));
    list.PushBack(&a);
    copy = a;
    Arc constructed(a);
    EXPECT_FALSE(copy.out_link.IsLinked());
    EXPECT_FALSE(constructed.out_link.IsLinked());
    EXPECT_EQ(1, list.Size());
  }
  EXPECT_FALSE(a.out_link.IsLinked());
}

}  // namespace
}  // namespace deradudo
