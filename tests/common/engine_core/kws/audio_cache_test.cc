// The spotter's audio cache (numbered 20-ms frames in a ring) and the
// queue that hands audio to its recognition thread.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <numeric>
#include <string>
#include <thread>
#include <vector>

#include "common/engine_core/kws/audio_list.h"
#include "common/engine_core/kws/data_base.h"
#include "common/engine_core/kws/sdk_common.h"
#include "testing/base/log_capture.h"

namespace voredurera {
namespace {

// Values wrap after 255. Bytes 640 apart differ by 128, as 640 is 2 * 256 + 128, so a frame taken
// from the wrong place shows up in a comparison.
std::vector<uint8_t> Ramp(size_t n, uint8_t first = 0) {
  std::vector<uint8_t> v(n);
  std::iota(v.begin(), v.end(), first);
  return v;
}

struct Frame {
  int32_t index;
  int32_t samples;
  std::vector<uint8_t> bytes;
};

// The bytes are copied inside the callback because the ring may reuse a frame's memory once the
// walk is over; the copies stay valid while another thread adds audio.
std::vector<Frame> Frames(const AudioList& list) {
  std::vector<Frame> out;
  list.ForEachFrame([&](const SdkCommon& f) {
    const uint8_t* b = reinterpret_cast<const uint8_t*>(f.samples);
    out.push_back({f.index, f.sample_count, std::vector<uint8_t>(b, b + f.Bytes())});
  });
  return out;
}

TEST(AudioListTest, WholeFramesJoinAndTheRestWaitsStaged) {
  AudioList list(640, 10);
  const std::vector<uint8_t> audio = Ramp(1280, 7);
  // 1000 bytes are one frame of 640 and 360 staged bytes. The next 280 fill the staging to exactly
  // 640, which completes the second frame and leaves nothing waiting.
  list.AddAudio(audio.data(), 1000, 0.0f);
  EXPECT_EQ(list.Size(), 1);
  EXPECT_EQ(list.StagedBytes(), 360);
  list.AddAudio(audio.data() + 1000, 280, 0.0f);
  ASSERT_EQ(list.Size(), 2);
  EXPECT_EQ(list.StagedBytes(), 0);
  const std::vector<Frame> frames = Frames(list);
  // The second frame is the staged bytes and the new ones, in order.
  EXPECT_EQ(frames[1].index, 1);
  // A sample takes two bytes, so 640 bytes are 320 samples.
  EXPECT_EQ(frames[1].samples, 320);
  EXPECT_EQ(frames[1].bytes, std::vector<uint8_t>(audio.begin() + 640, audio.end()));
  // A piece that stays below a frame only grows the staging.
  list.AddAudio(audio.data(), 100, 0.0f);
  list.AddAudio(audio.data(), 100, 0.0f);
  EXPECT_EQ(list.Size(), 2);
  EXPECT_EQ(list.StagedBytes(), 200);
}

TEST(AudioListTest, AFullCacheDropsTheOldestAndKeepsCounting) {
  // With room for two frames, five additions leave numbers 3 and 4. The numbers follow the count
  // of added frames, not the position in the ring.
  AudioList list(640, 2);
  for (uint8_t i = 0; i < 5; ++i) {
    const std::vector<uint8_t> frame(640, i);
    list.AddAudio(frame.data(), 640, 0.0f);
  }
  const std::vector<Frame> frames = Frames(list);
  ASSERT_EQ(frames.size(), 2u);
  EXPECT_EQ(frames[0].index, 3);
  EXPECT_EQ(frames[1].index, 4);
  EXPECT_EQ(frames[0].bytes, std::vector<uint8_t>(640, 3));
  EXPECT_EQ(frames[1].bytes, std::vector<uint8_t>(640, 4));
  EXPECT_EQ(list.FramesAdded(), 5);
  list.Clear();
  EXPECT_EQ(list.Size(), 0);
  EXPECT_EQ(list.FramesAdded(), 0);
  const std::vector<uint8_t> frame(640, 9);
  list.AddAudio(frame.data(), 640, 0.0f);
  EXPECT_EQ(Frames(list).at(0).index, 0) << "numbers start again after Clear";
}

TEST(AudioListTest, ResetForgetsTheStagedBytes) {
  AudioList list(640, 4);
  const std::vector<uint8_t> audio = Ramp(1000);
  list.AddAudio(audio.data(), 1000, 0.0f);
  list.Reset();
  EXPECT_EQ(list.Size(), 0);
  EXPECT_EQ(list.StagedBytes(), 0);
  // Had the 360 staged bytes survived, this frame would begin with audio[640], which is 128,
  // instead of audio[0], which is 0.
  list.AddAudio(audio.data(), 640, 0.0f);
  EXPECT_EQ(Frames(list).at(0).bytes, std::vector<uint8_t>(audio.begin(), audio.begin() + 640));
}

// One thread adds while another walks: the walk never sees a frame whose
// memory the ring has handed out again (ThreadSanitizer and the byte check).
TEST(AudioListTest, WalkingWhileAddingSeesWholeFrames) {
  AudioList list(640, 3);
  std::thread producer([&] {
    for (int i = 0; i < 3000; ++i) {
      // Each frame is filled with the low byte of its number, so a walker can check the content
      // against the index alone: frame 300 holds 44 throughout.
      const std::vector<uint8_t> frame(640, static_cast<uint8_t>(i));
      list.AddAudio(frame.data(), 640, 0.0f);
    }
  });
  int walks = 0;
  while (walks < 2000) {
    for (const Frame& f : Frames(list)) {
      ASSERT_EQ(f.bytes, std::vector<uint8_t>(640, static_cast<uint8_t>(f.index)));
    }
    ++walks;
  }
  // The total is final only once the producer has finished, so the join has to come before the
  // count is read.
  producer.join();
  EXPECT_EQ(list.FramesAdded(), 3000);
}

TEST(SdkCommonTest, SettersRefuseWhatWouldBreakTheFrame) {
  redezur::testing::LogCapture logs;
  SdkCommon frame;
  frame.Init();
  for (int channel : {16, -1}) {
    frame.SetVadProb(channel, 0.5f);
    EXPECT_TRUE(logs.Contains("try set vad prob to illegal channel id " + std::to_string(channel)));
  }
  // The refused calls must leave the 1.0 that Init gave each channel.
  for (float p : frame.vad_prob) EXPECT_EQ(p, 1.0f);
  frame.LoadSamples("ab", 2);
  EXPECT_TRUE(logs.Contains("try load sample to empty buffer pointer"));
  // From here the frame owns its buffer, so its sample count is fixed at 320 and SetSampleCount
  // may only log. Destroy then has to reset the pointer.
  frame.owns_buffer = true;
  frame.samples = new int16_t[4];
  frame.SetSampleCount(7);
  EXPECT_EQ(frame.sample_count, 320);
  EXPECT_TRUE(logs.Contains("not support setting when use inside buffer, 72"));
  frame.Destroy();
  EXPECT_EQ(frame.samples, nullptr);
}

TEST(DataBaseTest, ReadWithDropWalksBlocksAndRemovesReadOnes) {
  deradudo::DataBase<char> queue;
  const std::vector<uint8_t> a = Ramp(320, 0);
  // Starting at 100 makes the seam visible, since a ramp running on from the first block would
  // continue with 64.
  const std::vector<uint8_t> b = Ramp(480, 100);
  EXPECT_EQ(queue.Push(nullptr, 4), -1);
  EXPECT_EQ(queue.Push(a.data(), 0), -1);
  ASSERT_EQ(queue.Push(a.data(), 320), 0);
  ASSERT_EQ(queue.Push(b.data(), 480), 0);
  EXPECT_EQ(queue.NumBytes(), 800);
  std::vector<char> out(640);
  int32_t block = 0;
  int32_t offset = 0;
  // The read takes all 320 bytes of the first block and 320 of the second. The first block is then
  // dropped, so the cursor's block number goes back to 0 while its offset stays at 320 in the
  // block that remains.
  EXPECT_EQ(queue.Read(out.data(), 640, &block, &offset, true), 640);
  EXPECT_EQ(queue.NumBlocks(), 1);
  EXPECT_EQ(block, 0);
  EXPECT_EQ(offset, 320);
  EXPECT_EQ(0, memcmp(out.data(), a.data(), 320));
  EXPECT_EQ(0, memcmp(out.data() + 320, b.data(), 320));
  // Only 480 - 320 = 160 bytes are left; Read returns what there is instead of waiting or failing.
  EXPECT_EQ(queue.Read(out.data(), 640, &block, &offset, true), 160);
  EXPECT_EQ(0, memcmp(out.data(), b.data() + 320, 160));
  EXPECT_EQ(queue.NumBlocks(), 0);
  EXPECT_EQ(queue.Read(out.data(), 640, &block, &offset, true), 0);
}

TEST(DataBaseTest, ReadExactIsAllOrNothing) {
  deradudo::DataBase<char> queue;
  const std::vector<uint8_t> a = Ramp(60);
  queue.Push(a.data(), 60);
  std::vector<char> out(100);
  int32_t block = 0;
  int32_t offset = 0;
  // Only 60 of 100 bytes are there, so nothing is copied out, the cursor stays put and the queue
  // keeps its bytes.
  EXPECT_EQ(queue.ReadExact(out.data(), 100, &block, &offset, true), 0);
  EXPECT_EQ(block, 0);
  EXPECT_EQ(offset, 0);
  EXPECT_EQ(queue.NumBytes(), 60);
  queue.Push(a.data(), 60);
  // With 120 bytes queued, the read takes 60 from the first block and 40 from the second, hence
  // the offset of 40.
  EXPECT_EQ(queue.ReadExact(out.data(), 100, &block, &offset, true), 100);
  EXPECT_EQ(queue.NumBlocks(), 1) << "the first block was read whole and dropped";
  EXPECT_EQ(offset, 40);
  int32_t negative = -1;
  int32_t zero = 0;
  // A negative block number yields 0 bytes even though the queue still holds unread data.
  EXPECT_EQ(queue.Read(out.data(), 10, &negative, &zero, false), 0);
  queue.Clear();
  EXPECT_EQ(queue.NumBytes(), 0);
}

}  // namespace
}  // namespace voredurera
