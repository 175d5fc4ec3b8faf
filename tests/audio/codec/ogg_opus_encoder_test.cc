/*
 * Drives OggOpusEncoder with synthetic PCM and takes its output apart again, down to page fields
 * and header bytes. Encoded bytes reach a Sink through the callback given to Create; ParseOggPages
 * then yields granules, sequence numbers and flags, and OggPackets the packets. Create has to
 * succeed before Encode works, and the first accepted block brings out two header pages and one
 * frame of silence ahead of itself. Many expected numbers follow from a 100 ms block at 16 kHz
 * mono: 1600 samples, 3200 bytes, 4800 granule units, since granules count at 48 kHz whatever the
 * input rate.
 */
#include "audio/codec/ogg_opus_encoder.h"

#include <gtest/gtest.h>
#include <opus/opus.h>

#include <cstring>
#include <string>
#include <vector>

#include "testing/audio/codec_test_util.h"

namespace redezur {
namespace {

using testing::OggPackets;
using testing::OggPageInfo;
using testing::ParseOggPages;

// Collects what the writer hands out, one entry per callback call.
struct Sink {
  std::string bytes;
  int calls = 0;
  // Static so that it fits the plain function pointer; the Sink travels in user and must stay
  // alive while the encoder can still write. Returning n reports the whole piece as taken, and a
  // smaller count makes Encode fail.
  static int Write(const unsigned char* data, int n, void* user) {
    auto* self = static_cast<Sink*>(user);
    self->bytes.append(reinterpret_cast<const char*>(data), static_cast<size_t>(n));
    ++self->calls;
    return n;
  }
};

// Square wave of amplitude 8000 as interleaved little-endian 16-bit samples, flipping sign every
// 20 values. In mono at 16 kHz a period is 40 samples, or 400 Hz. The counter runs over values,
// not sample frames, so with two channels each one flips after 10 frames.
std::vector<unsigned char> Tone(int samples, int channels = 1) {
  std::vector<unsigned char> pcm(static_cast<size_t>(samples) * channels * 2);
  for (int i = 0; i < samples * channels; ++i) {
    const int16_t v = static_cast<int16_t>(8000 * ((i / 20) % 2 ? 1 : -1));
    // Low byte first: -8000 is 0xE0C0 and is stored as C0 E0.
    pcm[2 * i] = static_cast<unsigned char>(v & 0xFF);
    pcm[2 * i + 1] = static_cast<unsigned char>((v >> 8) & 0xFF);
  }
  return pcm;
}

// Bytes go through unsigned char before widening, because a signed char of 0x80 or more would
// smear ones over the upper bits. The rate 16000 is stored as 80 3E 00 00 and would be misread
// without that cast. The caller makes sure that at + 4 lies within the string.
uint32_t Le32(const std::string& s, size_t at) {
  uint32_t v = 0;
  for (int i = 0; i < 4; ++i)
    v |= static_cast<uint32_t>(static_cast<unsigned char>(s[at + i])) << (8 * i);
  return v;
}

TEST(OggOpusEncoderTest, FirstBlockBringsHeadersSilenceAndTheBlock) {
  OggOpusEncoder enc;
  Sink sink;
  ASSERT_EQ(0, enc.Create(&Sink::Write, &sink, 16000, 1));
  EXPECT_EQ(3200, enc.GetFrameSampleBytes());
  const auto block = Tone(1600);
  ASSERT_EQ(0, enc.Encode(block.data(), static_cast<int>(block.size()), false));
  // Identification, comment, the leading silence and the block itself; each
  // page as header and body.
  EXPECT_EQ(8, sink.calls);
  const auto pages = ParseOggPages(sink.bytes);
  ASSERT_EQ(4u, pages.size());
  EXPECT_TRUE(pages[0].bos);
  EXPECT_EQ(0, pages[0].granule);
  EXPECT_EQ(0, pages[1].granule);
  // The silence occupies one frame of its own: 1600 samples * 48000 / 16000 = 4800. The block then
  // ends at 9600. Header pages carry no audio and stay at 0.
  EXPECT_EQ(4800, pages[2].granule);
  EXPECT_EQ(9600, pages[3].granule);
  for (size_t i = 0; i < pages.size(); ++i) {
    EXPECT_EQ(0, pages[i].serial);
    EXPECT_EQ(static_cast<long>(i), pages[i].sequence);
    EXPECT_EQ(1, pages[i].packets_completed);
  }

  const auto packets = OggPackets(sink.bytes);
  ASSERT_EQ(4u, packets.size());
  const std::string& head = packets[0];
  ASSERT_EQ(19u, head.size());
  EXPECT_EQ("OpusHead", head.substr(0, 8));
  EXPECT_EQ(1, head[8]);
  EXPECT_EQ(1, head[9]);
  // Pre-skip is a 16-bit little-endian count of 48 kHz samples that a player drops at the start.
  const int preskip =
      static_cast<unsigned char>(head[10]) | (static_cast<unsigned char>(head[11]) << 8);
  EXPECT_EQ(enc.preskip(), preskip);
  EXPECT_GT(preskip, 0);
  EXPECT_EQ(16000u, Le32(head, 12));
  EXPECT_EQ(0, head[16]);
  EXPECT_EQ(0, head[17]);
  EXPECT_EQ(0, head[18]);

  const std::string& tags = packets[1];
  ASSERT_GE(tags.size(), 16u);
  EXPECT_EQ("OpusTags", tags.substr(0, 8));
  // The tag packet is a chain of length-prefixed strings, so each offset depends on the vendor
  // length: vendor text at 12, comment count at 12 + vendor_len, length of the first comment at 16
  // + vendor_len, its text at 20 + vendor_len.
  const uint32_t vendor_len = Le32(tags, 8);
  EXPECT_EQ(std::string(opus_get_version_string()), tags.substr(12, vendor_len));
  EXPECT_EQ(1u, Le32(tags, 12 + vendor_len));
  const uint32_t comment_len = Le32(tags, 16 + vendor_len);
  EXPECT_EQ("ENCODE=opusenc from opus-tools of Mervane Quenla 1.3.5",
            tags.substr(20 + vendor_len, comment_len));

  // Later blocks: one page each.
  sink.calls = 0;
  sink.bytes.clear();
  ASSERT_EQ(0, enc.Encode(block.data(), static_cast<int>(block.size()), false));
  EXPECT_EQ(2, sink.calls);
  const auto next = ParseOggPages(sink.bytes);
  ASSERT_EQ(1u, next.size());
  // Third frame of the stream, 3 * 4800; sequence numbers run on from the four pages already
  // written.
  EXPECT_EQ(14400, next[0].granule);
  EXPECT_EQ(4, next[0].sequence);
}

TEST(OggOpusEncoderTest, FirstBlockOfWrongSizeWritesNothingThenStreamStarts) {
  OggOpusEncoder enc;
  Sink sink;
  ASSERT_EQ(0, enc.Create(&Sink::Write, &sink, 16000, 1));
  // 1000 samples are 62.5 ms, which is no Opus frame length. The refusal must leave the stream
  // unstarted, so that the next good block still brings the headers.
  const auto shorter = Tone(1000);
  EXPECT_EQ(kOggOpusEncodeFailed,
            enc.Encode(shorter.data(), static_cast<int>(shorter.size()), false));
  EXPECT_TRUE(sink.bytes.empty());
  const auto block = Tone(1600);
  ASSERT_EQ(0, enc.Encode(block.data(), static_cast<int>(block.size()), false));
  const auto pages = ParseOggPages(sink.bytes);
  ASSERT_GE(pages.size(), 3u);
  EXPECT_TRUE(pages[0].bos);
  EXPECT_FALSE(pages.back().eos);
}

// Destroy reports an error when there is nothing to destroy, and after a successful Destroy the
// encoder is back in the state it had before Create.
TEST(OggOpusEncoderTest, NotCreatedAndDestroyCodes) {
  OggOpusEncoder enc;
  const auto block = Tone(1600);
  EXPECT_EQ(kOggOpusNotCreated, enc.Encode(block.data(), 3200, false));
  EXPECT_EQ(kOggOpusNotCreated, enc.Destroy());
  Sink sink;
  ASSERT_EQ(0, enc.Create(&Sink::Write, &sink, 16000, 1));
  EXPECT_EQ(0, enc.Destroy());
  EXPECT_EQ(kOggOpusNotCreated, enc.Encode(block.data(), 3200, false));
}

TEST(OggOpusEncoderTest, UnsupportedRateIsRefused) {
  OggOpusEncoder enc;
  Sink sink;
  // Opus takes 8, 12, 16, 24 and 48 kHz only. A failed Create must not leave a half-built encoder,
  // which the Encode call below checks.
  EXPECT_EQ(kOggOpusCreateFailed, enc.Create(&Sink::Write, &sink, 44100, 1));
  const auto block = Tone(4410);
  EXPECT_EQ(kOggOpusNotCreated, enc.Encode(block.data(), static_cast<int>(block.size()), false));
}

// One mono setup: input rate, frame length in bytes to request, and the return code wanted from
// SetFrameSampleBytes.
struct FrameCase {
  int rate;
  int bytes;
  int expected;
};

class OggOpusFrameBytesTest : public ::testing::TestWithParam<FrameCase> {};

TEST_P(OggOpusFrameBytesTest, AcceptsOnlyOpusFrameLengths) {
  const FrameCase c = GetParam();
  OggOpusEncoder enc;
  Sink sink;
  ASSERT_EQ(0, enc.Create(&Sink::Write, &sink, c.rate, 1));
  EXPECT_EQ(c.rate / 10 * 2, enc.GetFrameSampleBytes());
  EXPECT_EQ(c.expected, enc.SetFrameSampleBytes(c.bytes));
  // Refused lengths end here; what follows needs the new length to be in force.
  if (c.expected != 0) return;
  EXPECT_EQ(c.bytes, enc.GetFrameSampleBytes());
  // The new frame length encodes: headers, silence, block.
  const auto block = Tone(c.bytes / 2);
  ASSERT_EQ(0, enc.Encode(block.data(), c.bytes, false));
  ASSERT_EQ(0, enc.Encode(block.data(), c.bytes, false));
  const auto pages = ParseOggPages(sink.bytes);
  ASSERT_EQ(5u, pages.size());
  // Frame length in 48 kHz units: 320 bytes at 16 kHz are 160 samples, so the step is 480. Page 2
  // is the silence and page 4 the second block, hence one and three steps.
  const int64_t step = static_cast<int64_t>(c.bytes / 2) * 48000 / c.rate;
  EXPECT_EQ(step, pages[2].granule);
  EXPECT_EQ(3 * step, pages[4].granule);
}

// In milliseconds, the accepted lengths at 16 kHz are 10, 20, 40, 60, 100 and 120, and the refused
// ones 30, 80 and 3.125. At 8 kHz, 320 and 1920 bytes are 20 and 120 ms, and 480 is 30. At 48 kHz,
// 1920 and 11520 are again 20 and 120 ms, while 3200 bytes, fine at 16 kHz, are 33.3.
INSTANTIATE_TEST_SUITE_P(
    Rates, OggOpusFrameBytesTest,
    ::testing::Values(FrameCase{16000, 320, 0}, FrameCase{16000, 640, 0}, FrameCase{16000, 1280, 0},
                      FrameCase{16000, 1920, 0}, FrameCase{16000, 3200, 0},
                      FrameCase{16000, 3840, 0}, FrameCase{16000, 960, kOggOpusBadFrameBytes},
                      FrameCase{16000, 2560, kOggOpusBadFrameBytes},
                      FrameCase{16000, 100, kOggOpusBadFrameBytes}, FrameCase{8000, 320, 0},
                      FrameCase{8000, 1920, 0}, FrameCase{8000, 480, kOggOpusBadFrameBytes},
                      FrameCase{48000, 1920, 0}, FrameCase{48000, 11520, 0},
                      FrameCase{48000, 3200, kOggOpusBadFrameBytes}),
    [](const ::testing::TestParamInfo<FrameCase>& info) {
      return std::to_string(info.param.rate) + "Hz_" + std::to_string(info.param.bytes) + "_bytes";
    });

TEST(OggOpusEncoderTest, DefaultFrameIsHundredMillisecondsAtEveryRate) {
  // The granule is the same at each rate because the sample count and the factor to 48 kHz cancel
  // out: 800 * 6 at 8 kHz, 2400 * 2 at 24 kHz.
  for (int rate : {8000, 12000, 16000, 24000, 48000}) {
    OggOpusEncoder enc;
    Sink sink;
    ASSERT_EQ(0, enc.Create(&Sink::Write, &sink, rate, 1)) << rate;
    ASSERT_EQ(rate / 10 * 2, enc.GetFrameSampleBytes()) << rate;
    const auto block = Tone(rate / 10);
    ASSERT_EQ(0, enc.Encode(block.data(), static_cast<int>(block.size()), false)) << rate;
    const auto pages = ParseOggPages(sink.bytes);
    ASSERT_EQ(4u, pages.size()) << rate;
    EXPECT_EQ(4800, pages[2].granule) << rate;
  }
}

TEST(OggOpusEncoderTest, ResetStartsNewStreamAndGranulesContinue) {
  OggOpusEncoder enc;
  Sink sink;
  ASSERT_EQ(0, enc.Create(&Sink::Write, &sink, 16000, 1));
  const auto block = Tone(1600);
  ASSERT_EQ(0, enc.Encode(block.data(), 3200, false));
  ASSERT_EQ(0, enc.Encode(block.data(), 3200, false));
  // Taken before Reset, so a page written by Reset itself would show up as a fifth one below.
  const size_t first_stream = sink.bytes.size();
  EXPECT_EQ(0, enc.Reset());
  ASSERT_EQ(0, enc.Encode(block.data(), 3200, false));
  const auto pages = ParseOggPages(sink.bytes.substr(first_stream));
  ASSERT_EQ(4u, pages.size());
  EXPECT_TRUE(pages[0].bos);
  EXPECT_EQ(0, pages[0].sequence);
  EXPECT_EQ(0, pages[0].serial);
  const auto packets = OggPackets(sink.bytes.substr(first_stream));
  ASSERT_EQ(4u, packets.size());
  EXPECT_EQ("OpusHead", packets[0].substr(0, 8));
  EXPECT_EQ("OpusTags", packets[1].substr(0, 8));
  // Silence and then the block: the first block after a restart is encoded.
  EXPECT_EQ(4 * 4800, pages[2].granule);
  EXPECT_EQ(5 * 4800, pages[3].granule);
}

TEST(OggOpusEncoderTest, FinishEndsStreamWithEndGranule) {
  OggOpusEncoder enc;
  Sink sink;
  ASSERT_EQ(0, enc.Create(&Sink::Write, &sink, 16000, 1));
  const auto block = Tone(1600);
  ASSERT_EQ(0, enc.Encode(block.data(), 3200, false));
  ASSERT_EQ(0, enc.Encode(block.data(), 3200, true));
  const auto pages = ParseOggPages(sink.bytes);
  ASSERT_FALSE(pages.empty());
  EXPECT_TRUE(pages.back().eos);
  // Three frames of input (silence and two blocks) at 48 kHz plus pre-skip.
  EXPECT_EQ(3 * 4800 + enc.preskip(), pages.back().granule);
}

TEST(OggOpusEncoderTest, ShortBlockIsPaddedToWholeTwentyMilliseconds) {
  OggOpusEncoder enc;
  Sink sink;
  ASSERT_EQ(0, enc.Create(&Sink::Write, &sink, 16000, 1));
  const auto block = Tone(1600);
  ASSERT_EQ(0, enc.Encode(block.data(), 3200, false));
  const size_t before = sink.bytes.size();
  // 700 samples are 43.75 ms. Unlike an odd-sized first block, a short one is accepted once the
  // stream runs; the next multiple of 320 samples (20 ms at 16 kHz) is 960. Five packets in total
  // show that the tail became a single packet.
  const auto tail = Tone(700);
  ASSERT_EQ(0, enc.Encode(tail.data(), static_cast<int>(tail.size()), false));
  const auto packets = OggPackets(sink.bytes);
  ASSERT_EQ(5u, packets.size());
  const std::string& last = packets.back();
  const int samples =
      opus_packet_get_nb_samples(reinterpret_cast<const unsigned char*>(last.data()),
                                 static_cast<opus_int32>(last.size()), 16000);
  EXPECT_EQ(0, samples % 320);
  EXPECT_GE(samples, 700);
  EXPECT_LT(before, sink.bytes.size());
}

// The pending buffer works without Create and hands bytes out in the order they came in. Bad
// arguments give -1 on append but 0 on take, and a refused take consumes nothing: the first real
// one still starts at byte 1. Asking for more than is left returns what there is.
TEST(OggOpusEncoderTest, PendingOutputMovesOutInPieces) {
  OggOpusEncoder enc;
  const unsigned char data[] = {1, 2, 3, 4, 5};
  EXPECT_EQ(-1, enc.AppendOutput(nullptr, 3));
  EXPECT_EQ(-1, enc.AppendOutput(data, 0));
  EXPECT_EQ(5, enc.AppendOutput(data, 5));
  EXPECT_EQ(5, enc.PendingBytes());
  unsigned char out[8] = {};
  EXPECT_EQ(0, enc.TakeOutput(nullptr, 8));
  EXPECT_EQ(0, enc.TakeOutput(out, 0));
  EXPECT_EQ(2, enc.TakeOutput(out, 2));
  EXPECT_EQ(1, out[0]);
  EXPECT_EQ(2, out[1]);
  EXPECT_EQ(3, enc.PendingBytes());
  EXPECT_EQ(3, enc.TakeOutput(out, 8));
  EXPECT_EQ(3, out[0]);
  EXPECT_EQ(5, out[2]);
  EXPECT_EQ(0, enc.PendingBytes());
}

TEST(OggOpusEncoderTest, CallbackRefusingAPageFailsTheCall) {
  OggOpusEncoder enc;
  // Reports one byte fewer than offered, so no piece counts as fully written. The headers go out
  // during the first Encode, which is therefore the call that fails, not Create.
  auto refuse = [](const unsigned char*, int n, void*) { return n > 1 ? n - 1 : 0; };
  ASSERT_EQ(0, enc.Create(refuse, nullptr, 16000, 1));
  const auto block = Tone(1600);
  EXPECT_EQ(kOggOpusEncodeFailed, enc.Encode(block.data(), 3200, false));
}

TEST(OggOpusEncoderTest, StereoUsesMappingFamilyOne) {
  OggOpusEncoder enc;
  Sink sink;
  ASSERT_EQ(0, enc.Create(&Sink::Write, &sink, 16000, 2));
  EXPECT_EQ(6400, enc.GetFrameSampleBytes());
  const auto block = Tone(1600, 2);
  ASSERT_EQ(0, enc.Encode(block.data(), 6400, false));
  const auto packets = OggPackets(sink.bytes);
  ASSERT_GE(packets.size(), 3u);
  // Mapping family 1 adds a table to the 19-byte header: stream count, coupled count and one entry
  // per channel, 19 + 2 + 2 = 23. Two streams with none coupled means each channel is coded as its
  // own mono stream, mapped 0 and 1.
  ASSERT_EQ(23u, packets[0].size());
  EXPECT_EQ(2, packets[0][9]);
  EXPECT_EQ(1, packets[0][18]);
  EXPECT_EQ(2, packets[0][19]);
  EXPECT_EQ(0, packets[0][20]);
  EXPECT_EQ(0, packets[0][21]);
  EXPECT_EQ(1, packets[0][22]);
}

}  // namespace
}  // namespace redezur
