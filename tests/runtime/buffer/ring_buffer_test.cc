/*
 * Checks RingBuffer by writing numbered bytes, reading them back and comparing them with a plain
 * vector that models what should be left. The overflow cases run one script over a table: move the
 * positions on, fill partly, clear the captured log, do the write under test, then drain. The
 * other tests cover requests for more than is held, timestamps derived from byte counts, emptying
 * through Reset or a second Init, and one writer thread against one reader.
 */
#include "runtime/buffer/ring_buffer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <thread>
#include <vector>

#include "redezur/log.h"
#include "testing/base/log_capture.h"

namespace redezur {
namespace {

// Bytes numbered from a running counter so every byte's origin is known.
std::vector<char> Pattern(int count, int* counter) {
  std::vector<char> bytes(static_cast<size_t>(count));
  for (char& b : bytes) {
    // The mask keeps values in 0 to 127, the same whether char is signed or not. They repeat after
    // 128 bytes, more than a ring of 100 can hold, so in the overflow cases no two held bytes are
    // equal.
    b = static_cast<char>((*counter)++ & 0x7f);
  }
  return bytes;
}

struct OverflowCase {
  const char* name;
  int size;
  int consumed_first;  // written and read before, so later writes wrap
  int held;
  int write;
  int expect_written;
  int expect_held;
  const char* expect_log;  // nullptr: none expected
};

class RingBufferOverflowTest : public ::testing::TestWithParam<OverflowCase> {
 protected:
  void SetUp() override { logsdk::Log::SetLevel(logsdk::Log::kVerbose); }
};

TEST_P(RingBufferOverflowTest, KeepsNewestBytes) {
  const OverflowCase& c = GetParam();
  testing::LogCapture capture;
  RingBuffer ring;
  ASSERT_EQ(0, ring.Init("mic", c.size, 16000));
  int counter = 0;
  std::vector<char> sink(static_cast<size_t>(c.size));
  // Reading back what was just written leaves the ring empty with its positions moved on. After a
  // skip of 20, the next 60 and 50 bytes run up to offset 130 in a ring of 100, so the second
  // write crosses the end.
  if (c.consumed_first > 0) {
    std::vector<char> skip = Pattern(c.consumed_first, &counter);
    ASSERT_EQ(c.consumed_first, ring.Write(skip.data(), c.consumed_first));
    ASSERT_EQ(c.consumed_first, ring.Read(sink.data(), c.consumed_first));
  }
  std::vector<char> all;  // every byte offered after the skip, in order
  if (c.held > 0) {
    std::vector<char> first = Pattern(c.held, &counter);
    ASSERT_EQ(c.held, ring.Write(first.data(), c.held));
    all.insert(all.end(), first.begin(), first.end());
  }
  // Forgets messages from the preparing writes, so that only the write under test can satisfy
  // expect_log.
  capture.Clear();
  std::vector<char> second = Pattern(c.write, &counter);
  EXPECT_EQ(c.expect_written, ring.Write(second.data(), c.write));
  // A refused write must leave no trace, so its bytes stay out of the model too.
  if (c.expect_written > 0) {
    all.insert(all.end(), second.begin(), second.end());
  }
  EXPECT_EQ(c.expect_held, ring.GetFilledSize());
  EXPECT_EQ(c.expect_held == 0, ring.IsEmpty());
  if (c.expect_log != nullptr) {
    EXPECT_TRUE(capture.Contains(c.expect_log)) << capture.Text();
  }
  // What is held is exactly the newest expect_held bytes offered.
  ASSERT_GE(all.size(), static_cast<size_t>(c.expect_held));
  std::vector<char> held(static_cast<size_t>(c.expect_held));
  if (c.expect_held > 0) {
    ASSERT_EQ(c.expect_held, ring.Read(held.data(), c.expect_held));
  }
  EXPECT_EQ(std::vector<char>(all.end() - c.expect_held, all.end()), held);
  EXPECT_TRUE(ring.IsEmpty());
  EXPECT_FALSE(capture.Contains("mem pollution happened"));
}

// The rows fit one rule: a write shorter than the free space drops nothing; otherwise write - free
// + 2 bytes go, but no more than are held. With 60 held, 40 are free: writing 39 leaves 99,
// writing 40 drops 2 and leaves 98, writing 50 drops 12. Writing 99 would drop 61, so all 60 go.
// The fullest result is 99, and writes of 100 or more are refused.
INSTANTIATE_TEST_SUITE_P(
    Cases, RingBufferOverflowTest,
    ::testing::Values(
        // 100 holding 60, write 50: 12 oldest dropped, 98 held.
        OverflowCase{"DropsOldest", 100, 0, 60, 50, 50, 98, nullptr},
        OverflowCase{"DropsOldestWrapped", 100, 20, 60, 50, 50, 98,
                     "ringbufferWriteLocked wrap around"},
        OverflowCase{"FitsWithoutDrop", 100, 0, 60, 39, 39, 99, nullptr},
        OverflowCase{"FreeEqualsLength", 100, 0, 60, 40, 40, 98, nullptr},
        OverflowCase{"SizeRefused", 100, 0, 60, 100, 0, 60,
                     "you are trying to write data larger than ring buffer."},
        OverflowCase{"LargerRefused", 100, 30, 60, 150, 0, 60,
                     "you are trying to write data larger than ring buffer."},
        // size - 1 into a non-empty ring empties it first.
        OverflowCase{"SizeMinusOneNonEmpty", 100, 0, 60, 99, 99, 99, nullptr},
        OverflowCase{"SizeMinusOneWrapped", 100, 55, 1, 99, 99, 99, nullptr},
        OverflowCase{"SizeMinusOneEmpty", 100, 10, 0, 99, 99, 99, nullptr},
        OverflowCase{"ZeroLength", 100, 0, 60, 0, 0, 60, "illegal input 0 !!!"}),
    [](const ::testing::TestParamInfo<OverflowCase>& info) { return info.param.name; });

// Read, Peek and Discard are all or nothing: asking for 10 of 9 bytes yields 0 and moves nothing.
TEST(RingBufferTest, ShortReadPeekDiscardChangeNothing) {
  RingBuffer ring;
  ASSERT_EQ(0, ring.Init("short", 64, 16000));
  int counter = 0;
  std::vector<char> data = Pattern(9, &counter);
  ASSERT_EQ(9, ring.Write(data.data(), 9));
  char out[16] = {};
  EXPECT_EQ(0, ring.Read(out, 10));
  EXPECT_EQ(0, ring.Peek(out, 10));
  EXPECT_EQ(0, ring.Discard(10));
  EXPECT_EQ(9, ring.GetFilledSize());
  EXPECT_EQ(4, ring.Peek(out, 4));
  EXPECT_EQ(9, ring.GetFilledSize());
  EXPECT_EQ(std::vector<char>(data.begin(), data.begin() + 4), std::vector<char>(out, out + 4));
  // 3 discarded and 6 read make up the 9 written, so the Peek before took nothing.
  EXPECT_EQ(3, ring.Discard(3));
  EXPECT_EQ(6, ring.Read(out, 6));
  EXPECT_EQ(std::vector<char>(data.begin() + 3, data.end()), std::vector<char>(out, out + 6));
}

// Times come from byte counts: at 16000 Hz with 2 bytes a sample, 1 ms is 32 bytes. The 3200 bytes
// written give an end of 100, and the 320 + 640 bytes taken give a start of 30.
TEST(RingBufferTest, TimestampsFollowBytes) {
  RingBuffer ring;
  ASSERT_EQ(0, ring.Init("ts", 8000, 16000));
  std::vector<char> audio(3200);
  ASSERT_EQ(3200, ring.Write(audio.data(), 3200));
  EXPECT_EQ(100, ring.GetEndTs());
  EXPECT_EQ(0, ring.GetStartTs());
  std::vector<char> out(320);
  ASSERT_EQ(320, ring.Read(out.data(), 320));
  EXPECT_EQ(10, ring.GetStartTs());
  ASSERT_EQ(640, ring.Discard(640));
  EXPECT_EQ(30, ring.GetStartTs());
  // Bytes dropped by an overflowing write count as discarded.
  std::vector<char> more(6000);
  ASSERT_EQ(6000, ring.Write(more.data(), 6000));
  EXPECT_EQ(100 + 187, ring.GetEndTs());  // 6000 / 2 / 16
  EXPECT_EQ(7998, ring.GetFilledSize());
  // 3200 - 960 - 2238 dropped: start time covers 3200 + 6000 - 7998 bytes.
  EXPECT_EQ((3200 + 6000 - 7998) / 2 / 16, ring.GetStartTs());

  // Below 1000 Hz durations are 0; a rate below 1 becomes 16000.
  RingBuffer slow;
  ASSERT_EQ(0, slow.Init("slow", 100, 999));
  ASSERT_EQ(50, slow.Write(audio.data(), 50));
  EXPECT_EQ(0, slow.GetEndTs());
  RingBuffer defaulted;
  ASSERT_EQ(0, defaulted.Init("default", 100, 0));
  EXPECT_EQ(320, defaulted.BytesForMs(10));
}

// Samples per ms are rounded down before multiplying: 44100 Hz counts as 44, so 10 ms is 44 * 10 *
// 2 = 880 bytes, not 882.
TEST(RingBufferTest, BytesForMs) {
  struct Case {
    int rate;
    int ms;
    int bytes;
  };
  for (const Case& c :
       {Case{16000, 10, 320}, Case{8000, 20, 320}, Case{44100, 10, 880}, Case{16000, 0, 0}}) {
    RingBuffer ring;
    ASSERT_EQ(0, ring.Init("b", 16, c.rate));
    EXPECT_EQ(c.bytes, ring.BytesForMs(c.ms)) << c.rate << " " << c.ms;
  }
}

TEST(RingBufferTest, ResetAndReinitEmptyTheRing) {
  logsdk::Log::SetLevel(logsdk::Log::kVerbose);
  testing::LogCapture capture;
  RingBuffer ring;
  ASSERT_EQ(0, ring.Init("reset", 100, 16000));
  std::vector<char> data(40, 7);
  ASSERT_EQ(40, ring.Write(data.data(), 40));
  ring.Reset();
  EXPECT_TRUE(capture.Contains("reset reset ringbuffer with fill size 40bytes, lose these data."));
  EXPECT_TRUE(ring.IsEmpty());
  EXPECT_EQ(0, ring.GetEndTs());
  ring.Reset();
  EXPECT_TRUE(capture.Contains("reset empty reset ringbuffer."));
  // 40 bytes last 1 ms after rounding down, so the end timestamp is 1. If it were 0, the check
  // after Init could not tell a kept value from a cleared one.
  ASSERT_EQ(40, ring.Write(data.data(), 40));
  // Init keeps the end timestamp but empties the ring.
  int64_t end = ring.GetEndTs();
  ASSERT_EQ(0, ring.Init("reset", 200, 16000));
  EXPECT_TRUE(ring.IsEmpty());
  EXPECT_EQ(end, ring.GetEndTs());
  EXPECT_EQ(0, ring.GetStartTs());
  EXPECT_EQ(199, ring.Write(std::vector<char>(199).data(), 199));
}

// A reset after writes that went round the ring, and after ones that did
// not: what comes next reads back whole, from a ring that starts again.
TEST(RingBufferTest, WritesAfterAResetReadBackWhole) {
  testing::LogCapture quiet;
  for (int before : {0, 30, 99, 150, 250}) {
    SCOPED_TRACE(before);
    RingBuffer ring;
    ASSERT_EQ(0, ring.Init("again", 100, 16000));
    std::vector<char> junk(60, 'x');
    // 250 goes in as four chunks of 60 and one of 10. Each is discarded at once, so the ring stays
    // nearly empty while its position passes the end twice.
    for (int left = before; left > 0; left -= 60) {
      ASSERT_EQ(std::min(60, left), ring.Write(junk.data(), std::min(60, left)));
      ring.Discard(std::min(60, left));
    }
    ring.Reset();
    ASSERT_TRUE(ring.IsEmpty());
    std::vector<char> pattern(99);
    for (size_t i = 0; i < pattern.size(); ++i) pattern[i] = static_cast<char>('a' + i % 26);
    ASSERT_EQ(99, ring.Write(pattern.data(), 99));
    std::vector<char> out(99, 0);
    ASSERT_EQ(99, ring.Read(out.data(), 99));
    EXPECT_EQ(out, pattern);
  }
}

TEST(RingBufferTest, UseBeforeInitAndAfterReleaseIsHarmless) {
  RingBuffer ring;
  char byte[4] = {};
  EXPECT_EQ(0, ring.Write(byte, 4));
  EXPECT_EQ(0, ring.Read(byte, 4));
  EXPECT_EQ(0, ring.GetFilledSize());
  ASSERT_EQ(0, ring.Init("r", 16, 16000));
  ASSERT_EQ(4, ring.Write(byte, 4));
  ring.Release();
  EXPECT_EQ(0, ring.Write(byte, 4));
  EXPECT_EQ(0, ring.Read(byte, 4));
  EXPECT_TRUE(ring.IsEmpty());
  EXPECT_EQ(0, ring.Write(nullptr, 4));
  EXPECT_EQ(0, ring.Read(nullptr, 4));
}

TEST(RingBufferTest, WriterAndReaderThreadsKeepOrder) {
  logsdk::Log::SetLevel(logsdk::Log::kInfo);  // keep the wrap-around lines out
  RingBuffer ring;
  ASSERT_EQ(0, ring.Init("threads", 1000, 16000));
  constexpr int kChunks = 20000;
  constexpr int kChunk = 37;
  std::atomic<bool> failed{false};
  std::thread writer([&] {
    int counter = 0;
    for (int i = 0; i < kChunks; ++i) {
      std::vector<char> chunk = Pattern(kChunk, &counter);
      // Leave room so nothing is ever dropped.
      while (ring.GetFilledSize() > 1000 - kChunk - 3) std::this_thread::yield();
      // The wait lets a chunk in only at 960 bytes or fewer, so the fill peaks at 997. Its answer
      // cannot go stale, because this thread alone adds bytes and the reader only lowers the fill.
      if (ring.Write(chunk.data(), kChunk) != kChunk) failed = true;
    }
  });
  int expected = 0;
  char out[kChunk];
  for (int got = 0; got < kChunks && !failed;) {
    // Until 37 bytes are there, Read returns 0 and takes nothing, so the reader can retry without
    // losing its place.
    if (ring.Read(out, kChunk) == kChunk) {
      for (char b : out) {
        if (b != static_cast<char>(expected++ & 0x7f)) failed = true;
      }
      ++got;
    } else {
      std::this_thread::yield();
    }
  }
  writer.join();
  logsdk::Log::SetLevel(logsdk::Log::kVerbose);
  EXPECT_FALSE(failed);
  EXPECT_TRUE(ring.IsEmpty());
}

}  // namespace
}  // namespace redezur
