#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <set>
#include <vector>

#include "common/engine_core/base/block_mem_pool.h"
#include "common/engine_core/base/circular_mem_pool.h"
#include "testing/base/log_capture.h"

namespace deradudo {
namespace {

using redezur::testing::LogCapture;

intptr_t Addr(const void* p) { return reinterpret_cast<intptr_t>(p); }

TEST(BlockMemPoolTest, HandsOutEachChunkFromItsLastBlock) {
  struct Case {
    int32_t requested;
    int32_t mode;
    int32_t spacing;
  };
  const Case cases[] = {{4, BlockMemPool::kFreeList, 8},     {8, BlockMemPool::kFreeList, 8},
                        {9, BlockMemPool::kFreeList, 9},     {72, BlockMemPool::kFreeList, 72},
                        {4, BlockMemPool::kPointerStack, 4}, {72, BlockMemPool::kPointerStack, 72}};
  for (const Case& c : cases) {
    BlockMemPool pool(c.requested, 16, c.mode);
    EXPECT_EQ(0, pool.chunk_count());
    EXPECT_EQ(c.requested, pool.requested_size());
    EXPECT_EQ(c.spacing, pool.block_size());
    std::vector<void*> blocks;
    for (int i = 0; i < 16; ++i) blocks.push_back(pool.Alloc());
    EXPECT_EQ(1, pool.chunk_count()) << c.requested;
    // Last block first, then toward the chunk's start.
    for (int i = 1; i < 16; ++i) {
      EXPECT_EQ(-c.spacing, Addr(blocks[i]) - Addr(blocks[i - 1])) << c.requested << " " << i;
    }
    // Blocks are writable over their whole size without disturbing others.
    for (size_t i = 0; i < blocks.size(); ++i) {
      memset(blocks[i], static_cast<int>(i), static_cast<size_t>(pool.block_size()));
    }
    for (size_t i = 0; i < blocks.size(); ++i) {
      EXPECT_EQ(static_cast<char>(i), static_cast<char*>(blocks[i])[pool.block_size() - 1]);
    }
    void* next_chunk = pool.Alloc();
    EXPECT_EQ(2, pool.chunk_count());
    EXPECT_EQ(32, pool.capacity());
    EXPECT_EQ(15, pool.free_blocks());
    EXPECT_EQ(17, pool.used_blocks());
    EXPECT_EQ(0u, std::set<void*>(blocks.begin(), blocks.end()).count(next_chunk));

    // A freed block is the next one handed out, most recent first.
    pool.Free(blocks[3]);
    pool.Free(blocks[7]);
    EXPECT_EQ(blocks[7], pool.Alloc());
    EXPECT_EQ(blocks[3], pool.Alloc());
    EXPECT_EQ(19, pool.alloc_count());
    EXPECT_EQ(2, pool.free_count());
    EXPECT_EQ(17, pool.used_blocks());
  }
}

TEST(BlockMemPoolTest, ManyBlocksStayDistinct) {
  for (int32_t mode : {BlockMemPool::kFreeList, BlockMemPool::kPointerStack}) {
    BlockMemPool pool(72, 64, mode);
    std::set<void*> seen;
    std::vector<void*> held;
    for (int i = 0; i < 1000; ++i) {
      held.push_back(pool.Alloc());
      seen.insert(held.back());
    }
    EXPECT_EQ(1000u, seen.size());
    for (void* p : held) pool.Free(p);
    EXPECT_EQ(0, pool.used_blocks());
    EXPECT_EQ(pool.capacity(), pool.free_blocks());
    // Taking them all again grows nothing.
    const int32_t chunks = pool.chunk_count();
    for (int i = 0; i < 1000; ++i) EXPECT_EQ(1u, seen.count(pool.Alloc()));
    EXPECT_EQ(chunks, pool.chunk_count());
  }
  BlockMemPool no_blocks(72, 0, BlockMemPool::kFreeList);
  EXPECT_THROW(no_blocks.Alloc(), std::bad_alloc);
}

TEST(CircularMemPoolTest, RunsWrapAndTheRingFills) {
  CircularMemPool pool(100);
  uint8_t* a = pool.Alloc(60);
  uint8_t* b = pool.Alloc(40);
  ASSERT_NE(nullptr, a);
  EXPECT_EQ(a + 60, b);
  EXPECT_EQ(a, pool.write_position());  // wrapped to the start: full
  EXPECT_FALSE(pool.empty());
  EXPECT_EQ(nullptr, pool.Alloc(1));
  pool.Free(a, 60);
  EXPECT_EQ(a, pool.Alloc(60));
  pool.Reset();
  EXPECT_TRUE(pool.empty());
  EXPECT_EQ(a, pool.Alloc(100));
  EXPECT_EQ(nullptr, pool.Alloc(1));
  pool.Reset();
  EXPECT_EQ(nullptr, pool.Alloc(101));
  EXPECT_EQ(nullptr, pool.Alloc(0));
  EXPECT_EQ(nullptr, pool.Alloc(-5));
  EXPECT_TRUE(pool.empty());
}

TEST(CircularMemPoolTest, SkippedTailAndOutOfOrderFrees) {
  LogCapture capture;
  CircularMemPool pool(100);
  uint8_t* r0 = pool.Alloc(30);
  uint8_t* r30 = pool.Alloc(30);
  uint8_t* r60 = pool.Alloc(30);
  ASSERT_EQ(r0 + 60, r60);
  pool.Free(r0, 30);
  // Ten tail bytes are too few: the run starts over at the beginning.
  EXPECT_EQ(r0, pool.Alloc(30));
  EXPECT_EQ(nullptr, pool.Alloc(1));
  pool.Free(r30, 30);
  pool.Free(r60, 30);
  EXPECT_TRUE(capture.Pieces().empty()) << capture.Text();
  EXPECT_EQ(r0 + 90, pool.read_position());
  // The oldest run is at the start, but the read position still counts the
  // skipped tail: both warnings, and it ends 20 bytes in.
  pool.Free(r0, 30);
  EXPECT_TRUE(capture.Contains("free ptr ")) << capture.Text();
  EXPECT_TRUE(capture.Contains(" not equal with current read ptr ")) << capture.Text();
  EXPECT_TRUE(capture.Contains("actually free buffer should be continus")) << capture.Text();
  EXPECT_EQ(r0 + 20, pool.read_position());
  EXPECT_FALSE(pool.empty());
  // Releasing more than is held empties the ring.
  pool.Free(r0 + 20, 50);
  EXPECT_TRUE(pool.empty());
}

TEST(CircularMemPoolTest, FreeOfAnotherRunReleasesTheOldest) {
  LogCapture capture;
  CircularMemPool pool(100);
  uint8_t* first = pool.Alloc(20);
  uint8_t* second = pool.Alloc(20);
  pool.Free(second, 20);
  EXPECT_TRUE(capture.Contains("not equal with current read ptr")) << capture.Text();
  EXPECT_EQ(second, pool.read_position());
  EXPECT_NE(first, pool.read_position());
  pool.Free(second, 20);
  EXPECT_TRUE(pool.empty());
  // Empty with both positions near the end: a run that fits still comes.
  pool.Alloc(50);
  pool.Alloc(40);
  pool.Free(pool.read_position(), 50);
  pool.Free(pool.read_position(), 40);
  ASSERT_TRUE(pool.empty());
  EXPECT_EQ(first, pool.Alloc(95));
}

}  // namespace
}  // namespace deradudo
