#include "runtime/buffer/block_ring_buffer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <thread>
#include <vector>

#include "testing/base/log_capture.h"

namespace redezur {
namespace {

// A read of an empty buffer leaves the caller's timestamp alone.
constexpr uint64_t kUntouched = 12345;

struct WriteOp {
  int length;
  uint64_t timestamp;
  int expect;  // return value
};

struct ReadOp {
  int length;
  int expect;
  uint64_t timestamp;
  int stream_offset;  // where in the stream of all bytes written the data starts
};

struct BlockCase {
  const char* name;
  bool resident;
  int limit;
  int element_size;
  int element_count;
  std::vector<WriteOp> writes;
  int filled_after_writes;
  std::vector<ReadOp> reads;
  const char* log = nullptr;  // a line the writes must log
};

class BlockRingBufferCaseTest : public ::testing::TestWithParam<BlockCase> {};

// Every written byte carries (its position in the stream of all bytes written) mod 251.
TEST_P(BlockRingBufferCaseTest, HoldsNewestAudioWithTimestamps) {
  const BlockCase& c = GetParam();
  testing::LogCapture quiet;
  BlockRingBuffer ring;
  ASSERT_EQ(0, ring.Init("case", c.limit, 16000, c.resident, c.element_size, c.element_count));
  int position = 0;
  for (const WriteOp& w : c.writes) {
    std::vector<uint8_t> data(static_cast<size_t>(w.length));
    for (uint8_t& b : data) b = static_cast<uint8_t>(position++ % 251);
    EXPECT_EQ(w.expect, ring.Write(data.data(), w.length, w.timestamp));
  }
  EXPECT_EQ(c.filled_after_writes, ring.GetFilledSize());
  if (c.log != nullptr) {
    EXPECT_TRUE(quiet.Contains(c.log)) << c.log;
  } else {
    EXPECT_FALSE(quiet.Contains("dropped the oldest")) << "nothing was dropped";
  }
  int left = c.filled_after_writes;
  for (size_t i = 0; i < c.reads.size(); ++i) {
    const ReadOp& r = c.reads[i];
    std::vector<uint8_t> out(static_cast<size_t>(r.length), 0xEE);
    uint64_t ts = kUntouched;
    ASSERT_EQ(r.expect, ring.Read(out.data(), r.length, &ts)) << "read " << i;
    EXPECT_EQ(r.timestamp, ts) << "read " << i;
    for (int k = 0; k < r.expect; ++k) {
      ASSERT_EQ(static_cast<uint8_t>((r.stream_offset + k) % 251), out[static_cast<size_t>(k)])
          << "read " << i << " byte " << k;
    }
    left -= r.expect;
    EXPECT_EQ(left, ring.GetFilledSize()) << "read " << i;
  }
}

// At 16000 Hz 100 bytes last 3 ms, 60 bytes 1 ms, 200 bytes 6 ms.
INSTANTIATE_TEST_SUITE_P(
    Cases, BlockRingBufferCaseTest,
    ::testing::Values(
        // 4 blocks of 100 holding 3 full ones, then 150: oldest emptied, pool
        // compacted, new data in one and a half blocks.
        BlockCase{"ResidentOverflowCompacts",
                  true,
                  0,
                  100,
                  4,
                  {{100, 1000, 100}, {100, 2000, 100}, {100, 3000, 100}, {150, 5000, 150}},
                  350,
                  {{100, 100, 2000, 100},
                   {100, 100, 3000, 200},
                   {100, 100, 5000, 300},
                   {100, 50, 5003, 400},
                   {100, 0, kUntouched, 0}},
                  "case ringbuffer full, dropped the oldest 100bytes."},
        BlockCase{"ResidentPartialReadAdvancesTimestamp",
                  true,
                  0,
                  100,
                  4,
                  {{150, 1000, 150}},
                  150,
                  {{60, 60, 1000, 0}, {100, 90, 1001, 60}}},
        BlockCase{"ResidentSpillsAcrossWholePool",
                  true,
                  0,
                  100,
                  4,
                  {{400, 10, 400}, {100, 50, 100}},
                  400,
                  {{250, 250, 13, 100}, {500, 150, 20, 350}},
                  "case ringbuffer full, dropped the oldest 100bytes."},
        // Writes smaller than a block share blocks: the pool holds its full
        // size, not one write per block.
        BlockCase{"ResidentSmallWritesShareBlocks",
                  true,
                  0,
                  100,
                  4,
                  {{40, 100, 40},
                   {40, 200, 40},
                   {40, 300, 40},
                   {40, 400, 40},
                   {40, 500, 40},
                   {40, 600, 40},
                   {40, 700, 40},
                   {40, 800, 40},
                   {40, 900, 40},
                   {40, 1000, 40}},
                  400,
                  {{150, 150, 100, 0}, {250, 250, 301, 150}}},
        // The eleventh write of 40 finds the pool full: the oldest block goes.
        BlockCase{"ResidentSmallWritesOverflowDropsOldestBlock",
                  true,
                  0,
                  100,
                  4,
                  {{40, 100, 40},
                   {40, 200, 40},
                   {40, 300, 40},
                   {40, 400, 40},
                   {40, 500, 40},
                   {40, 600, 40},
                   {40, 700, 40},
                   {40, 800, 40},
                   {40, 900, 40},
                   {40, 1000, 40},
                   {40, 1100, 40}},
                  340,
                  {{400, 340, 300, 100}},
                  "case ringbuffer full, dropped the oldest 100bytes."},
        BlockCase{"ResidentAboveLimitRefused",
                  true,
                  123456,  // replaced by 4 x 100
                  100,
                  4,
                  {{401, 10, 0}, {200, 20, 200}},
                  200,
                  {{500, 200, 20, 401}}},
        BlockCase{"ResidentReadAfterOverflowOfPartlyReadBlock",
                  true,
                  0,
                  100,
                  2,
                  {{100, 100, 100}, {100, 200, 100}, {50, 300, 50}},
                  150,
                  {{200, 150, 200, 100}},
                  "case ringbuffer full, dropped the oldest 100bytes."},
        // Limit 1000 holding 900, then 300: 200 dropped from the front.
        BlockCase{"GrowingDropsFromFront",
                  false,
                  1000,
                  0,
                  0,
                  {{900, 1000, 900}, {300, 2000, 300}},
                  1000,
                  {{1000, 1000, 1006, 200}}},
        BlockCase{"GrowingDropsWholeBlocks",
                  false,
                  1000,
                  0,
                  0,
                  {{300, 100, 300}, {300, 200, 300}, {300, 300, 300}, {700, 400, 700}},
                  1000,
                  {{500, 500, 300, 600}, {500, 500, 406, 1100}}},
        // Read of 500 from 300 held gives 300 and the first byte's time.
        BlockCase{"GrowingShortRead",
                  false,
                  1000,
                  0,
                  0,
                  {{100, 70, 100}, {200, 90, 200}},
                  300,
                  {{500, 300, 70, 0}, {10, 0, kUntouched, 0}}},
        BlockCase{"GrowingAboveLimitRefused",
                  false,
                  1000,
                  0,
                  0,
                  {{1001, 1, 0}, {1000, 2, 1000}},
                  1000,
                  {{1000, 1000, 2, 1001}}},
        // The first block with a non-zero time gives the output time.
        BlockCase{"ZeroTimestampSkipped",
                  false,
                  1000,
                  0,
                  0,
                  {{100, 0, 100}, {100, 77, 100}},
                  200,
                  {{200, 200, 77, 0}}}),
    [](const ::testing::TestParamInfo<BlockCase>& info) { return info.param.name; });

TEST(BlockRingBufferTest, InitRejectsEmptyResidentPool) {
  testing::LogCapture capture;
  BlockRingBuffer ring;
  EXPECT_EQ(-53, ring.Init("mic", 0, 16000, true, 100, 0));
  EXPECT_TRUE(capture.Contains("mic invalide params!!"));
  EXPECT_EQ(-53, ring.Init("mic", 0, 16000, true, 0, 4));
  EXPECT_EQ(0, ring.Init("mic", 1000, 16000, false, 0, 0));
  EXPECT_EQ(0, ring.Init("mic", 0, 0, true, 10, 3));
  EXPECT_TRUE(capture.Contains("mic(")) << capture.Text();
  EXPECT_TRUE(
      capture.Contains("resident memory(true), limit size 0bytes, element size 10bytes "
                       "and count 3, with sample_rate(16000)"))
      << capture.Text();
}

TEST(BlockRingBufferTest, IllegalInputRefused) {
  testing::LogCapture capture;
  BlockRingBuffer ring;
  ASSERT_EQ(0, ring.Init("bad", 100, 16000, false, 0, 0));
  char data[8] = {};
  uint64_t ts = 0;
  EXPECT_EQ(0, ring.Write(nullptr, 8, 1));
  EXPECT_TRUE(capture.Contains("illegal input buf !!!"));
  EXPECT_EQ(0, ring.Write(data, 0, 1));
  EXPECT_TRUE(capture.Contains("illegal input 0 !!!"));
  EXPECT_EQ(0, ring.Write(data, 101, 1));
  EXPECT_TRUE(capture.Contains("ring buffer limit size(100bytes) less than buf_in(101bytes)."));
  EXPECT_EQ(8, ring.Write(data, 8, 1));
  EXPECT_EQ(0, ring.Read(nullptr, 8, &ts));
  EXPECT_EQ(0, ring.Read(data, 0, &ts));
  EXPECT_EQ(8, ring.GetFilledSize());
  EXPECT_EQ(8, ring.Read(data, 8, nullptr));
  EXPECT_TRUE(ring.IsEmpty());
}

TEST(BlockRingBufferTest, ResetKeepsPoolReleaseDropsIt) {
  struct Mode {
    bool resident;
    int limit, size, count;
  };
  for (const Mode& m : {Mode{true, 0, 100, 4}, Mode{false, 400, 0, 0}}) {
    SCOPED_TRACE(m.resident ? "resident" : "growing");
    testing::LogCapture quiet;
    BlockRingBuffer ring;
    ASSERT_EQ(0, ring.Init("r", m.limit, 16000, m.resident, m.size, m.count));
    std::vector<uint8_t> data(300, 5);
    ASSERT_EQ(300, ring.Write(data.data(), 300, 9));
    ring.Reset();
    EXPECT_TRUE(ring.IsEmpty());
    uint64_t ts = 1;
    EXPECT_EQ(0, ring.Read(data.data(), 300, &ts));
    // After a reset the full capacity is usable again.
    ASSERT_EQ(300, ring.Write(data.data(), 300, 11));
    ASSERT_EQ(100, ring.Write(data.data(), 100, 21));
    EXPECT_EQ(400, ring.GetFilledSize());
    ASSERT_EQ(400, ring.Read(data.data(), 300, &ts) + ring.Read(data.data(), 300, &ts));
    ring.Release();
    EXPECT_EQ(0, ring.Write(data.data(), 10, 1));
    EXPECT_EQ(0, ring.Read(data.data(), 10, &ts));
  }
}

// Reads that empty blocks move the pool's blocks around; after a reset every
// block has bytes of its own again, and what is written reads back whole.
TEST(BlockRingBufferTest, AResetAfterBlocksMovedKeepsEveryBlockApart) {
  testing::LogCapture quiet;
  BlockRingBuffer ring;
  ASSERT_EQ(0, ring.Init("moved", 0, 16000, true, 100, 4));
  std::vector<uint8_t> bytes(400);
  uint64_t ts = 0;
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    // Three blocks written, the oldest taken, two more: blocks trade places.
    for (int i = 0; i < 3; ++i) ASSERT_EQ(100, ring.Write(bytes.data(), 100, 1 + i));
    ASSERT_EQ(100, ring.Read(bytes.data(), 100, &ts));
    ASSERT_EQ(150, ring.Write(bytes.data(), 150, 9));
    ASSERT_EQ(50, ring.Read(bytes.data(), 50, &ts));
    ring.Reset();
    ASSERT_TRUE(ring.IsEmpty());
    std::vector<uint8_t> pattern(400);
    for (size_t i = 0; i < pattern.size(); ++i) pattern[i] = static_cast<uint8_t>(i * 7 + round);
    ASSERT_EQ(250, ring.Write(pattern.data(), 250, 100));
    ASSERT_EQ(150, ring.Write(pattern.data() + 250, 150, 200));
    std::vector<uint8_t> out(400, 0);
    ASSERT_EQ(400, ring.Read(out.data(), 400, &ts));
    EXPECT_EQ(100u, ts);
    EXPECT_EQ(out, pattern);
  }
}

TEST(BlockRingBufferTest, WriterAndReaderThreadsKeepOrder) {
  testing::LogCapture quiet;
  BlockRingBuffer ring;
  ASSERT_EQ(0, ring.Init("threads", 0, 16000, true, 64, 32));
  constexpr int kChunks = 20000;
  constexpr int kChunk = 50;
  std::atomic<bool> failed{false};
  std::thread writer([&] {
    uint8_t counter = 0;
    for (int i = 0; i < kChunks; ++i) {
      uint8_t chunk[kChunk];
      for (uint8_t& b : chunk) b = counter++;
      // Each chunk takes one block; keep one spare so nothing is dropped.
      while (ring.GetFilledSize() > 30 * kChunk) std::this_thread::yield();
      if (ring.Write(chunk, kChunk, 1 + static_cast<uint64_t>(i)) != kChunk) failed = true;
    }
  });
  uint8_t expected = 0;
  int got = 0;
  while (got < kChunks * kChunk && !failed) {
    uint8_t out[kChunk];
    uint64_t ts = 0;
    int n = ring.Read(out, kChunk, &ts);
    if (n == 0) {
      std::this_thread::yield();
      continue;
    }
    for (int k = 0; k < n; ++k) {
      if (out[k] != expected++) failed = true;
    }
    got += n;
  }
  writer.join();
  EXPECT_FALSE(failed);
  EXPECT_TRUE(ring.IsEmpty());
}

// WriteIfRoom takes a write whole or not at all: where Write would drop
// the oldest audio it refuses, and what it refuses leaves the ring as it was.
struct RoomCase {
  const char* name;
  bool resident;
  int first_write;  // filled before the attempt
  int read;         // then read from the front
  int attempt;
  int expect;  // WriteIfRoom's answer
};

TEST(BlockRingBufferRoomTest, WriteIfRoomNeverDropsOlderAudio) {
  // 1000 bytes; resident: 10 blocks of 100.
  const RoomCase cases[] = {
      {"growing, fits exactly", false, 600, 0, 400, 400},
      {"growing, one byte too many", false, 600, 0, 401, 0},
      {"growing, room made by a read", false, 1000, 300, 300, 300},
      {"resident, fits in the free blocks", true, 550, 0, 450, 450},
      {"resident, one byte too many", true, 550, 0, 451, 0},
      // A block read in part frees nothing until it is read whole.
      {"resident, a part-read block is no room", true, 1000, 50, 50, 0},
      {"resident, a whole block read is room", true, 1000, 100, 100, 100},
      {"more than the ring", false, 0, 0, 1001, 0},
  };
  for (const RoomCase& c : cases) {
    SCOPED_TRACE(c.name);
    testing::LogCapture quiet;
    BlockRingBuffer ring;
    ASSERT_EQ(0, ring.Init("room", 1000, 16000, c.resident, 100, 10));
    std::vector<uint8_t> data(1001);
    for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i % 251);
    if (c.first_write > 0) {
      ASSERT_EQ(c.first_write, ring.Write(data.data(), c.first_write, 0));
    }
    std::vector<uint8_t> sink(1000);
    uint64_t ts = 0;
    if (c.read > 0) {
      ASSERT_EQ(c.read, ring.Read(sink.data(), c.read, &ts));
    }
    const int before = ring.GetFilledSize();
    EXPECT_EQ(c.expect, ring.WriteIfRoom(data.data(), c.attempt, 0));
    EXPECT_EQ(before + c.expect, ring.GetFilledSize());
    // Nothing older was dropped: the front is still the first unread byte.
    if (before > 0) {
      ASSERT_EQ(1, ring.Read(sink.data(), 1, &ts));
      EXPECT_EQ(static_cast<uint8_t>(c.read % 251), sink[0]);
    }
    EXPECT_FALSE(quiet.Contains("dropped the oldest"));
  }
}

}  // namespace
}  // namespace redezur
