/*
 * Checks the Opus decoders on raw packets, on packets with a length prefix and on Ogg streams,
 * with most of the weight on the output bound. Packets come from plain libopus and streams from
 * libogg, so the input does not depend on the project's own encoder except in the restart test.
 * Output goes into a buffer with a guard area behind it, or into a vector that the decoder sizes
 * itself. Sizes are in bytes of 16-bit mono samples: 20 ms at 16 kHz is 320 samples or 640 bytes.
 * A decoder keeps its stream state between calls, so chunks must be passed in order.
 */
#include "audio/codec/audio_decoder.h"

#include <gtest/gtest.h>
#include <ogg/ogg.h>
#include <opus/opus.h>

#include <cmath>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "audio/codec/audio_encoder.h"
#include "audio/codec/ogg_opus_decoder.h"
#include "audio/codec/opus_header.h"
#include "testing/audio/codec_test_util.h"
#include "testing/base/case_name.h"
#include "testing/base/log_capture.h"

namespace redezur {
namespace {

using testing::RandomBytes;

std::vector<int16_t> SineSamples(int samples, int rate, double hz = 440) {
  std::vector<int16_t> pcm(static_cast<size_t>(samples));
  for (int i = 0; i < samples; ++i) {
    // The peak of 12000 stays well inside int16_t, so the cast cannot overflow.
    pcm[i] = static_cast<int16_t>(12000 * std::sin(2 * M_PI * hz * i / rate));
  }
  return pcm;
}

// One Opus packet of `ms` milliseconds made by plain libopus.
std::string RawPacket(int rate, int ms) {
  int err = 0;
  OpusEncoder* enc = opus_encoder_create(rate, 1, OPUS_APPLICATION_VOIP, &err);
  // Samples in the packet, 16000 * 20 / 1000 = 320. Opus accepts only certain frame lengths, so ms
  // must be one of them, such as 20, 40, 60 or 120.
  const int frame = rate * ms / 1000;
  const auto pcm = SineSamples(frame, rate);
  unsigned char out[4000];
  const int n = opus_encode(enc, pcm.data(), frame, out, sizeof(out));
  opus_encoder_destroy(enc);
  // A failed encode gives an empty string, which the callers that depend on the packet assert
  // against.
  return n > 0 ? std::string(reinterpret_cast<char*>(out), n) : std::string();
}

// An Ogg Opus stream built with libogg: headers, then pages of the given
// packets (packets_per_page each).
std::string BuildStream(int rate, const std::vector<std::string>& packets, int packets_per_page,
                        int serial = 7) {
  ogg_stream_state os;
  ogg_stream_init(&os, serial);
  std::string out;
  // With flush set, libogg closes a page even when it is far from full; without it, pages come out
  // only once enough data has gathered. The calls below all flush, because the tests need to
  // decide where a page ends.
  auto drain = [&](bool flush) {
    ogg_page og;
    while (flush ? ogg_stream_flush(&os, &og) : ogg_stream_pageout(&os, &og)) {
      out.append(reinterpret_cast<char*>(og.header), og.header_len);
      out.append(reinterpret_cast<char*>(og.body), og.body_len);
    }
  };
  OpusHeader h;
  h.channels = 1;
  h.input_sample_rate = rate;
  unsigned char head[kOpusHeadMaxBytes];
  ogg_packet op{};
  op.packet = head;
  op.bytes = WriteOpusHead(h, head, sizeof(head));
  op.b_o_s = 1;
  ogg_stream_packetin(&os, &op);
  // Ogg Opus wants the identification header alone on the first page and the audio to start on a
  // fresh page after the comment header, hence a flush after each of the two.
  drain(true);
  // The length is given because the text contains zero bytes and would otherwise end at the first
  // one. Behind the eight letters stand an empty vendor string and a comment count of zero, four
  // bytes each.
  std::string tags("OpusTags\0\0\0\0\0\0\0\0", 16);
  op = ogg_packet{};
  op.packet = reinterpret_cast<unsigned char*>(&tags[0]);
  op.bytes = static_cast<long>(tags.size());
  op.packetno = 1;
  ogg_stream_packetin(&os, &op);
  drain(true);
  int64_t granule = 0;
  for (size_t i = 0; i < packets.size(); ++i) {
    op = ogg_packet{};
    // The cast only satisfies libogg's non-const field: ogg_stream_packetin copies the bytes and
    // does not write to them.
    op.packet = reinterpret_cast<unsigned char*>(const_cast<char*>(packets[i].data()));
    op.bytes = static_cast<long>(packets[i].size());
    // Granule positions in Ogg Opus count at 48 kHz whatever the input rate, where 960 is 20 ms.
    // The same step is used for each packet.
    granule += 960;
    op.granulepos = granule;
    // The two headers were packets 0 and 1.
    op.packetno = 2 + static_cast<long>(i);
    op.e_o_s = i + 1 == packets.size();
    ogg_stream_packetin(&os, &op);
    // The last packet also closes its page, so a group may be short: five packets at two per page
    // give pages of 2, 2 and 1. packets_per_page must not be zero.
    if ((i + 1) % packets_per_page == 0 || i + 1 == packets.size()) drain(true);
  }
  ogg_stream_clear(&os);
  return out;
}

// The pointer is good only while the string lives and is not changed.
const unsigned char* U(const std::string& s) {
  return reinterpret_cast<const unsigned char*>(s.data());
}

// An output buffer of exactly `capacity` bytes on the heap (so ASan sees an
// overrun) followed by a guard area checked by hand.
struct Output {
  // The guard is 64 bytes of 0xEE. An overrun that lands in it is seen unless it happens to write
  // that same value.
  explicit Output(size_t capacity) : size(capacity), bytes(new unsigned char[capacity + 64]) {
    std::memset(bytes.get(), 0xEE, capacity + 64);
  }
  bool GuardIntact() const {
    for (size_t i = size; i < size + 64; ++i) {
      if (bytes[i] != 0xEE) return false;
    }
    return true;
  }
  size_t size;
  std::unique_ptr<unsigned char[]> bytes;
};

TEST(AudioDecoderTest, CreateAndErrors) {
  AudioDecoder dec;
  int err = 0;
  unsigned char in[4] = {1, 2, 3, 4};
  unsigned char out[64];
  // Before a decoder exists both calls report it as missing. Once one exists, a null or empty
  // argument gives 0 instead, as the end of this test checks.
  EXPECT_EQ(kAudioDecoderMissing, dec.AudioDecoding(in, 4, out, sizeof(out)));
  EXPECT_EQ(kAudioDecoderMissing, dec.DestroyAudioDecoder());
  // "pcm" counts as success but creates no decoder, so the type stays at none.
  EXPECT_EQ(0, dec.TryCreateAudioDecoder("pcm", 1, 16000, &err));
  EXPECT_EQ(kAudioCodecNone, dec.type());
  EXPECT_EQ(kAudioCodecBadRate, dec.TryCreateAudioDecoder("opu", 1, 0, &err));
  EXPECT_EQ(kAudioCodecBadRate, dec.TryCreateAudioDecoder("opus", 1, -5, &err));
  // Cleared first, so that the value checked below must come from this call. 44100 is positive but
  // not a rate libopus supports, and its own error code is passed out through err.
  err = 0;
  EXPECT_EQ(kAudioCodecBadRate, dec.TryCreateAudioDecoder("raw-opus", 1, 44100, &err));
  EXPECT_EQ(OPUS_BAD_ARG, err);
  EXPECT_EQ(kAudioCodecNone, dec.type());
  EXPECT_EQ(kAudioCodecBadRate, dec.TryCreateAudioDecoder("opus", 1, 44100, &err));
  for (int rate : {8000, 16000, 48000}) {
    for (const char* f : {"opu", "opu2", "raw-opus", "opus"}) {
      // Recreate is called while the decoder of the previous round still exists, so each round
      // also replaces a live decoder, often by one of another format.
      EXPECT_EQ(0, dec.RecreateAudioDecoder(f, 1, rate, &err)) << f << rate;
      // 120 ms is the longest an Opus packet can last: at 16 kHz 1920 samples, or 3840 bytes.
      EXPECT_EQ(rate * 120 / 1000 * 2, dec.MaxPacketPcmBytes());
    }
  }
  EXPECT_EQ(0, dec.AudioDecoding(nullptr, 4, out, sizeof(out)));
  EXPECT_EQ(0, dec.AudioDecoding(in, 0, out, sizeof(out)));
  EXPECT_EQ(0, dec.AudioDecoding(in, 4, nullptr, sizeof(out)));
  EXPECT_EQ(0, dec.DestroyAudioDecoder());
}

TEST(AudioDecoderTest, OpuIgnoresItsLengthByte) {
  AudioDecoder dec;
  int err = 0;
  ASSERT_EQ(0, dec.TryCreateAudioDecoder("opu", 1, 16000, &err));
  const std::string packet = RawPacket(16000, 20);
  ASSERT_FALSE(packet.empty());
  // If the length byte were obeyed, only 3 bytes of the packet would reach the decoder and the
  // full 640 bytes could not come out.
  const std::string chunk = std::string(1, '\x03') + packet;  // a wrong length byte
  Output out(640);
  EXPECT_EQ(640, dec.AudioDecoding(U(chunk), static_cast<int>(chunk.size()), out.bytes.get(), 640));
  EXPECT_TRUE(out.GuardIntact());
}

// Every format: a packet longer than the output's room is never written
// past the capacity; with capacity 0 the output holds 120 ms per packet.
struct BoundCase {
  const char* format;
  int packet_ms;
  int capacity;  // bytes; 0: sized for 120 ms per packet
  int expected;  // bytes written, or a negative code
};

// gtest finds this by argument type and prints it for a failing case instead of the raw bytes of
// the struct.
void PrintTo(const BoundCase& c, std::ostream* os) {
  *os << c.format << " " << c.packet_ms << "ms cap " << c.capacity;
}

class DecodeBoundTest : public ::testing::TestWithParam<BoundCase> {};

TEST_P(DecodeBoundTest, NeverWritesPastTheOutput) {
  const BoundCase c = GetParam();
  AudioDecoder dec;
  int err = 0;
  ASSERT_EQ(0, dec.TryCreateAudioDecoder(c.format, 1, 16000, &err));
  const std::string packet = RawPacket(16000, c.packet_ms);
  ASSERT_FALSE(packet.empty());
  std::string chunk;
  const std::string format = c.format;
  // One length byte in front. It wraps for packets over 255 bytes, which does no harm because the
  // decoder ignores it.
  if (format == "opu") chunk = std::string(1, static_cast<char>(packet.size())) + packet;
  if (format == "opu2") {
    // Two length bytes, the low one first.
    chunk = std::string(1, static_cast<char>(packet.size() & 0xFF)) +
            std::string(1, static_cast<char>(packet.size() >> 8)) + packet;
  }
  if (format == "raw-opus") chunk = packet;
  int packets = 1;
  if (format == "opus") {
    // All three packets share one page, so they become available together in a single call.
    chunk = BuildStream(16000, {packet, packet, packet}, 3);
    packets = 3;
  }
  // With capacity 0 the decoder is told no limit, so the caller must have room for the longest
  // possible packets: 3840 bytes for a raw format, 3 * 3840 = 11520 for the Ogg page.
  const size_t room = c.capacity > 0 ? static_cast<size_t>(c.capacity)
                                     : static_cast<size_t>(dec.MaxPacketPcmBytes()) * packets;
  Output out(room);
  const int got =
      dec.AudioDecoding(U(chunk), static_cast<int>(chunk.size()), out.bytes.get(), c.capacity);
  EXPECT_EQ(c.expected, got);
  EXPECT_TRUE(out.GuardIntact());
}

// The two kinds differ when the room is short. A raw packet of 640 bytes fails as a whole at 639,
// while the Ogg decoder cuts its output: three packets of 640 make 1920, of which a capacity of
// 1000 gets 1000, and a capacity of 1 gets half a sample.
INSTANTIATE_TEST_SUITE_P(
    Formats, DecodeBoundTest,
    ::testing::Values(
        // Raw: the frame limit is the capacity; too small is the library's error.
        BoundCase{"opu", 20, 640, 640}, BoundCase{"opu", 20, 639, OPUS_BUFFER_TOO_SMALL},
        BoundCase{"opu", 60, 1000, OPUS_BUFFER_TOO_SMALL}, BoundCase{"opu", 120, 0, 3840},
        BoundCase{"opu2", 40, 1280, 1280}, BoundCase{"opu2", 120, 0, 3840},
        BoundCase{"raw-opus", 20, 100, OPUS_BUFFER_TOO_SMALL},
        BoundCase{"raw-opus", 120, 3840, 3840}, BoundCase{"raw-opus", 120, 0, 3840},
        // Ogg: filled exactly to the limit; capacity 0 holds 120 ms per packet.
        BoundCase{"opus", 20, 1000, 1000}, BoundCase{"opus", 20, 1920, 1920},
        BoundCase{"opus", 20, 1, 1}, BoundCase{"opus", 120, 0, 3 * 3840},
        BoundCase{"opus", 60, 10000, 3 * 1920}),
    [](const ::testing::TestParamInfo<BoundCase>& info) {
      return redezur::testing::CaseName(
          info.index, std::string(info.param.format) + "_" + std::to_string(info.param.packet_ms) +
                          "ms_cap_" + std::to_string(info.param.capacity));
    });

TEST(OggOpusDecoderTest, SeveralPacketsOfAPageComeOutInOneCall) {
  OggOpusDecoder dec;
  ASSERT_EQ(0, dec.Create(16000, 1));
  const std::string packet = RawPacket(16000, 20);
  const std::string stream = BuildStream(16000, std::vector<std::string>(5, packet), 5);
  const auto pages = testing::ParseOggPages(stream);
  // One page for each header and one for the audio, so the five packets all sit in pages[2].
  ASSERT_EQ(3u, pages.size());
  EXPECT_EQ(5, pages[2].packets_completed);
  Output out(5 * 640);
  EXPECT_EQ(5 * 640,
            dec.Decode(U(stream), static_cast<int>(stream.size()), out.bytes.get(), 5 * 640));
  EXPECT_TRUE(out.GuardIntact());
}

TEST(OggOpusDecoderTest, ChunkEndingInsideAPageWaitsForTheRest) {
  OggOpusDecoder dec;
  ASSERT_EQ(0, dec.Create(16000, 1));
  const std::string packet = RawPacket(16000, 20);
  const std::string stream = BuildStream(16000, std::vector<std::string>(4, packet), 1);
  const auto pages = testing::ParseOggPages(stream);
  ASSERT_EQ(6u, pages.size());
  // Headers, two audio pages and half of the third.
  size_t cut = 0;
  // Pages 0 to 3 are the two headers and the first two audio pages.
  for (int i = 0; i < 4; ++i) cut += pages[i].bytes;
  cut += pages[4].bytes / 2;
  Output out(8 * 640);
  // Only the two complete pages decode. The decoder has to keep the half page itself, because the
  // next call passes just the bytes after the cut; they complete the third packet and bring the
  // fourth, again 2 * 640.
  EXPECT_EQ(2 * 640, dec.Decode(U(stream), static_cast<int>(cut), out.bytes.get(), 8 * 640));
  EXPECT_EQ(2 * 640, dec.Decode(U(stream) + cut, static_cast<int>(stream.size() - cut),
                                out.bytes.get(), 8 * 640));
}

TEST(OggOpusDecoderTest, SkipsOtherStreamsUntilOpusHead) {
  OggOpusDecoder dec;
  ASSERT_EQ(0, dec.Create(16000, 1));
  // A foreign beginning-of-stream page first.
  ogg_stream_state os;
  // The serial number differs from the 7 that BuildStream uses, so the two streams cannot be taken
  // for one.
  ogg_stream_init(&os, 99);
  unsigned char foreign[30] = "\x01vorbis-like header";
  ogg_packet op{};
  op.packet = foreign;
  op.bytes = sizeof(foreign);
  // Marked as the beginning of a stream, so the decoder has to look at the content to see that it
  // is not Opus.
  op.b_o_s = 1;
  ogg_stream_packetin(&os, &op);
  ogg_page og;
  std::string stream;
  while (ogg_stream_flush(&os, &og)) {
    stream.append(reinterpret_cast<char*>(og.header), og.header_len);
    stream.append(reinterpret_cast<char*>(og.body), og.body_len);
  }
  ogg_stream_clear(&os);
  // The capture must exist before the decode whose message it is to hold.
  testing::LogCapture log;
  Output out(640);
  EXPECT_EQ(0, dec.Decode(U(stream), static_cast<int>(stream.size()), out.bytes.get(), 640));
  EXPECT_TRUE(log.Contains("Skipped page."));
  const std::string opus = BuildStream(16000, {RawPacket(16000, 20)}, 1);
  // The same decoder then takes up the Opus stream, so a skipped page must not leave it bound to
  // the foreign serial number.
  EXPECT_EQ(640, dec.Decode(U(opus), static_cast<int>(opus.size()), out.bytes.get(), 640));
}

TEST(OggOpusDecoderTest, RestartedStreamsDecodeWithoutFeedingHeadersAsAudio) {
  // What the uplink writes across soft restarts, read as one byte stream.
  AudioEncoder enc;
  int err = 0;
  ASSERT_EQ(0, enc.TryCreateAudioEncoder("opus", 1, 16000, &err));
  // 1600 samples are 100 ms, which is 3200 bytes for each block fed to the encoder below.
  const auto tone = SineSamples(1600, 16000);
  std::string stream;
  std::vector<unsigned char> buf(8000);
  for (int utterance = 0; utterance < 3; ++utterance) {
    for (int i = 0; i < 2; ++i) {
      const int n = enc.AudioEncoding(reinterpret_cast<const unsigned char*>(tone.data()), 3200,
                                      buf.data(), 8000);
      ASSERT_GT(n, 0);
      stream.append(reinterpret_cast<char*>(buf.data()), n);
    }
    // Restarted after each utterance without creating a new encoder; the next blocks are appended
    // to the same byte stream.
    ASSERT_EQ(0, enc.AudioEncoderSoftRestart());
  }
  AudioDecoder dec;
  ASSERT_EQ(0, dec.TryCreateAudioDecoder("opus", 1, 16000, &err));
  testing::LogCapture log;
  Output out(3 * 3 * 3200);
  const int got = dec.AudioDecoding(U(stream), static_cast<int>(stream.size()), out.bytes.get(),
                                    static_cast<int>(out.size));
  // Each utterance: the leading silence and two blocks.
  EXPECT_EQ(3 * 3 * 3200, got);
  // A header passed to Opus as if it were audio could still leave the byte count plausible, so the
  // log is checked for failed packets as well.
  EXPECT_FALSE(log.Contains("Decode packet failed"));
  EXPECT_TRUE(out.GuardIntact());
}

// Hostile input: whatever arrives, no decoder writes past its output or
// returns more than it holds.
struct HostileCase {
  const char* format;
  const char* name;
  // A string because it keeps its length: the data may contain zero bytes anywhere.
  std::string data;
};

void PrintTo(const HostileCase& c, std::ostream* os) { *os << c.format << " " << c.name; }

std::vector<HostileCase> HostileCases() {
  const std::string packet = RawPacket(16000, 20);
  const std::string stream = BuildStream(16000, std::vector<std::string>(6, packet), 2);
  std::vector<HostileCase> cases;
  // These inputs are not tied to one framing and go to each format, so data shaped for one decoder
  // also reaches the others.
  for (const char* f : {"opu", "opu2", "raw-opus", "opus"}) {
    cases.push_back({f, "random_small", RandomBytes(1, 7)});
    cases.push_back({f, "random_large", RandomBytes(2, 70000)});
    cases.push_back({f, "opu2_claims_65535", std::string("\xFF\xFF", 2) + packet});
    cases.push_back({f, "one_byte", std::string(1, '\xFC')});
    cases.push_back({f, "truncated_packet", packet.substr(0, packet.size() / 2)});
    cases.push_back(
        {f, "code3_many_frames", std::string("\x00\x0B\xFF\xFF\xFF", 5) + RandomBytes(3, 600)});
  }
  std::string bad_crc = stream;
  // A changed byte near the end belongs to the last page, whose checksum then no longer matches.
  bad_crc[bad_crc.size() - 5] ^= 0x55;
  std::string huge_lacing = "OggS";
  // The fixed part of a page header written by hand: version, flags, granule position, serial
  // number, then sequence number and checksum. Each piece holds zero bytes and so needs its
  // length.
  huge_lacing += std::string("\x00\x02", 2) + std::string(8, '\0') + std::string("\x07\0\0\0", 4) +
                 std::string(8, '\0');
  // First the number of segments, 255, then as many lacing values of 255 each: 255 * 255 = 65025.
  huge_lacing += std::string(1, '\xFF') + std::string(255, '\xFF');  // 65025-byte body declared
  huge_lacing += RandomBytes(4, 1000);
  std::string garbage_pages;
  // Each piece starts with the page marker, so the decoder finds the start of a page again and
  // again, with a meaningless header behind it.
  for (int i = 0; i < 50; ++i) garbage_pages += "OggS" + RandomBytes(10 + i, 40 + i * 7);
  std::string bogus_head = stream;
  // The body of the first page starts at byte 28, after 27 header bytes and one lacing value; the
  // short header packet needs no more than one.
  bogus_head.replace(28, 8, "OpusHeaX");
  // An empty packet still takes one lacing value, and a page has room for 255, so all 200 fit on
  // one page.
  std::string zero_packets = BuildStream(16000, std::vector<std::string>(200, std::string()), 200);
  cases.push_back({"opus", "truncated_stream", stream.substr(0, stream.size() - 17)});
  cases.push_back({"opus", "bad_crc", bad_crc});
  cases.push_back({"opus", "huge_declared_page", huge_lacing});
  cases.push_back({"opus", "garbage_pages", garbage_pages});
  cases.push_back({"opus", "broken_head", bogus_head});
  cases.push_back({"opus", "empty_packets", zero_packets});
  // libogg frames these with correct checksums, so the random bytes get through the page layer and
  // reach the Opus decoder itself.
  cases.push_back(
      {"opus", "random_packets_in_pages",
       BuildStream(16000, {RandomBytes(5, 300), RandomBytes(6, 1), RandomBytes(7, 2000)}, 3)});
  return cases;
}

class HostileDecodeTest : public ::testing::TestWithParam<HostileCase> {};

TEST_P(HostileDecodeTest, StaysInsideTheOutput) {
  const HostileCase& c = GetParam();
  // A new decoder for each capacity, so what one run leaves behind does not affect the next.
  for (int capacity : {0, 1, 100, 640, 4000}) {
    AudioDecoder dec;
    int err = 0;
    ASSERT_EQ(0, dec.TryCreateAudioDecoder(c.format, 1, 16000, &err));
    // With capacity 0 the output is sized for 120 ms per packet; a chunk
    // holds at most one packet per byte.
    const size_t room = capacity > 0 ? static_cast<size_t>(capacity)
                                     : static_cast<size_t>(dec.MaxPacketPcmBytes()) *
                                           (std::string(c.format) == "opus" ? 8 : 1);
    Output out(room);
    // Whole, and again split into uneven chunks.
    int got =
        dec.AudioDecoding(U(c.data), static_cast<int>(c.data.size()), out.bytes.get(), capacity);
    // Only the upper bound matters here: a negative error code is as good an answer as any byte
    // count.
    EXPECT_LE(got, static_cast<int>(room));
    // The pieces go to the decoder that has just seen the whole input, so it also starts from
    // whatever state that left. 97 bytes rarely fall on a page or packet boundary, and the last
    // piece may be shorter.
    for (size_t at = 0; at < c.data.size(); at += 97) {
      const int n = static_cast<int>(std::min<size_t>(97, c.data.size() - at));
      got = dec.AudioDecoding(U(c.data) + at, n, out.bytes.get(), capacity);
      EXPECT_LE(got, static_cast<int>(room));
    }
    // One look at the end covers the calls above, since nothing restores the guard in between.
    EXPECT_TRUE(out.GuardIntact()) << capacity;
  }
}

INSTANTIATE_TEST_SUITE_P(Inputs, HostileDecodeTest, ::testing::ValuesIn(HostileCases()),
                         [](const ::testing::TestParamInfo<HostileCase>& info) {
                           std::string n = std::string(info.param.format) + "_" + info.param.name;
                           // gtest allows only letters, digits and underscores in these names, so
                           // "raw-opus" becomes "raw_opus".
                           for (auto& ch : n) {
                             if (ch == '-') ch = '_';
                           }
                           return n;
                         });

// Silence at 6 kbit/s: a few bytes carry the whole frame.
std::string LowRatePacket(int rate, int ms) {
  int err = 0;
  OpusEncoder* enc = opus_encoder_create(rate, 1, OPUS_APPLICATION_AUDIO, &err);
  opus_encoder_ctl(enc, OPUS_SET_BITRATE(6000));
  // Samples per millisecond times the length: 48000 / 1000 * 120 = 5760. The encoder reads exactly
  // this many, so the count must match the one passed to opus_encode.
  const std::vector<int16_t> pcm(static_cast<size_t>(rate / 1000 * ms), 0);
  unsigned char out[1500];
  const int n = opus_encode(enc, pcm.data(), rate / 1000 * ms, out, sizeof(out));
  opus_encoder_destroy(enc);
  return n > 0 ? std::string(reinterpret_cast<char*>(out), n) : std::string();
}

struct GrowCase {
  const char* format;
  int rate;
  int packet_ms;
  int packets_per_chunk;  // Ogg: packets of the one page the chunk holds
};

class DecodeIntoVectorTest : public ::testing::TestWithParam<GrowCase> {};

// The vector form holds whatever a chunk decodes to, however small the
// packets, and keeps its storage for the next chunk of the same size.
TEST_P(DecodeIntoVectorTest, HoldsEveryPacketOfTheChunkWhole) {
  const GrowCase& c = GetParam();
  testing::LogCapture quiet;
  AudioDecoder dec;
  int error = 0;
  ASSERT_EQ(0, dec.TryCreateAudioDecoder(c.format, 1, c.rate, &error)) << error;
  const std::string packet = LowRatePacket(c.rate, c.packet_ms);
  ASSERT_FALSE(packet.empty());
  const bool ogg = std::string(c.format) == "opus";
  // The length bytes are zero, which is wrong on purpose: the decoder must go by the size of the
  // chunk.
  const std::string prefix = std::string(c.format) == "raw-opus" ? "" : std::string(1, '\0');
  std::string first;
  std::string chunk;
  if (ogg) {
    // Twice as many packets as a page is to hold, which gives two audio pages behind the two
    // headers. The packets have to be small for that, as libogg would split a large group over
    // more pages; the page count below checks it.
    const std::string stream = BuildStream(
        c.rate, std::vector<std::string>(2 * c.packets_per_chunk, packet), c.packets_per_chunk);
    const auto pages = testing::ParseOggPages(stream);
    ASSERT_EQ(4u, pages.size());
    // The headers and the first page, then the second page alone.
    const size_t second = stream.size() - pages[3].bytes;
    // The first chunk starts the stream; the second is a bare audio page that decodes only because
    // the decoder remembers the headers.
    first = stream.substr(0, second);
    chunk = stream.substr(second);
  } else {
    first = chunk = (std::string(c.format) == "opu2" ? std::string(2, '\0') : prefix) + packet;
  }
  // Bytes of one chunk: at 16 kHz, 40 packets of 120 ms give 16 * 120 * 2 * 40 = 153600.
  const int expected = c.rate / 1000 * c.packet_ms * 2 * c.packets_per_chunk;
  std::vector<uint8_t> out;
  EXPECT_EQ(expected, dec.AudioDecoding(U(first), static_cast<int>(first.size()), &out));
  EXPECT_EQ(static_cast<size_t>(expected), out.size());
  // Taken before the second call, which decodes to the same size. An unchanged address shows that
  // the vector was reused and not allocated anew.
  const uint8_t* storage = out.data();
  EXPECT_EQ(expected, dec.AudioDecoding(U(chunk), static_cast<int>(chunk.size()), &out));
  EXPECT_EQ(static_cast<size_t>(expected), out.size());
  EXPECT_EQ(storage, out.data()) << "the second chunk allocated again";
  // The size alone would not tell whether the decoder ran short of room on the way, so the log
  // must not mention it either.
  EXPECT_FALSE(quiet.Contains("overflow")) << quiet.Text();
}

INSTANTIATE_TEST_SUITE_P(
    Formats, DecodeIntoVectorTest,
    ::testing::Values(GrowCase{"raw-opus", 16000, 120, 1}, GrowCase{"raw-opus", 48000, 120, 1},
                      GrowCase{"opu", 16000, 60, 1}, GrowCase{"opu2", 48000, 20, 1},
                      GrowCase{"opus", 16000, 120, 40}, GrowCase{"opus", 48000, 120, 40},
                      GrowCase{"opus", 16000, 20, 100}),
    [](const ::testing::TestParamInfo<GrowCase>& info) {
      // Format, rate, length and packet count together keep the names unique, which gtest
      // requires.
      std::string name = std::string(info.param.format) + "_" +
                         std::to_string(info.param.rate / 1000) + "kHz_" +
                         std::to_string(info.param.packet_ms) + "ms_x" +
                         std::to_string(info.param.packets_per_chunk);
      for (char& ch : name) {
        if (ch == '-') ch = '_';
      }
      return name;
    });

}  // namespace
}  // namespace redezur
