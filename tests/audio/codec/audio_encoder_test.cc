/*
 * Drives AudioEncoder with generated 16-bit mono PCM and checks the output with libopus,
 * libopusfile and an Ogg page parser. Raw formats turn each 20 ms block into one packet behind a
 * prefix of zero, one or two bytes. "opus" takes 100 ms blocks by default and returns Ogg pages
 * that open with two headers and a frame of silence. An encoder must be created before it takes
 * audio, and the tests slice their input by the block size it then reports. Ogg output too large
 * for the caller's buffer waits in the encoder for later calls.
 */
#include "audio/codec/audio_encoder.h"

#include <gtest/gtest.h>
#include <opus/opus.h>
#include <opus/opus_multistream.h>
#include <opus/opusfile.h>

#include <atomic>
#include <cmath>
#include <cstring>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "audio/codec/audio_decoder.h"
#include "audio/codec/raw_opus_framing.h"
#include "testing/audio/codec_test_util.h"
#include "testing/base/log_capture.h"

namespace redezur {
namespace {

using testing::OggPackets;
using testing::ParseOggPages;

// The fixed seed gives the same noise on each run, so a failure can be repeated. The first
// argument counts samples and not bytes: Noise(320, 30000) returns 640 bytes, low byte first.
std::vector<unsigned char> Noise(int samples, int amplitude, uint32_t seed = 7) {
  std::mt19937 gen(seed);
  std::uniform_int_distribution<int> dist(-amplitude, amplitude);
  std::vector<unsigned char> pcm(static_cast<size_t>(samples) * 2);
  for (int i = 0; i < samples; ++i) {
    const int16_t v = static_cast<int16_t>(dist(gen));
    pcm[2 * i] = static_cast<unsigned char>(v & 0xFF);
    pcm[2 * i + 1] = static_cast<unsigned char>((v >> 8) & 0xFF);
  }
  return pcm;
}

// The phase starts at zero on each call, yet a block can be sent repeatedly without a jump when it
// holds whole periods: Sine(1600, 16000) is 100 ms of 440 Hz, exactly 44 periods.
std::vector<unsigned char> Sine(int samples, int rate, double hz = 440) {
  std::vector<unsigned char> pcm(static_cast<size_t>(samples) * 2);
  for (int i = 0; i < samples; ++i) {
    const int16_t v = static_cast<int16_t>(12000 * std::sin(2 * M_PI * hz * i / rate));
    pcm[2 * i] = static_cast<unsigned char>(v & 0xFF);
    pcm[2 * i + 1] = static_cast<unsigned char>((v >> 8) & 0xFF);
  }
  return pcm;
}

// Length prefixes for packets of every size that matters: the one-byte and
// the 16-bit form at their edges.
struct FramingCase {
  int type;
  int length;
  std::vector<int> prefix;  // empty with result -1: the length does not fit
  int result;
};

class RawFramingTest : public ::testing::TestWithParam<FramingCase> {};

// All four output bytes start as 0xAA, so a write past the prefix shows as a changed value. For a
// refused length the scan starts at byte 0, because then nothing may be written at all.
TEST_P(RawFramingTest, WritesThePrefix) {
  const FramingCase c = GetParam();
  unsigned char out[4] = {0xAA, 0xAA, 0xAA, 0xAA};
  ASSERT_EQ(c.result, WriteRawOpusPrefix(c.type, c.length, out));
  for (size_t i = 0; i < c.prefix.size(); ++i) EXPECT_EQ(c.prefix[i], out[i]) << i;
  // Nothing beyond the prefix is touched.
  for (size_t i = c.result < 0 ? 0 : static_cast<size_t>(c.result); i < 4; ++i) {
    EXPECT_EQ(0xAA, out[i]) << i;
  }
  EXPECT_EQ(c.result < 0 ? RawOpusPrefixBytes(c.type) : c.result, RawOpusPrefixBytes(c.type));
}

// One byte holds lengths up to 255, so 256 is refused for opu and becomes 00 01 for opu2, low byte
// first. 0x1234 has two different bytes and would expose a swapped order.
INSTANTIATE_TEST_SUITE_P(Lengths, RawFramingTest,
                         ::testing::Values(FramingCase{kAudioCodecOpu, 0, {0x00}, 1},
                                           FramingCase{kAudioCodecOpu, 15, {0x0F}, 1},
                                           FramingCase{kAudioCodecOpu, 16, {0x10}, 1},
                                           FramingCase{kAudioCodecOpu, 255, {0xFF}, 1},
                                           FramingCase{kAudioCodecOpu, 256, {}, -1},
                                           FramingCase{kAudioCodecOpu2, 0, {0x00, 0x00}, 2},
                                           FramingCase{kAudioCodecOpu2, 15, {0x0F, 0x00}, 2},
                                           FramingCase{kAudioCodecOpu2, 16, {0x10, 0x00}, 2},
                                           FramingCase{kAudioCodecOpu2, 255, {0xFF, 0x00}, 2},
                                           FramingCase{kAudioCodecOpu2, 256, {0x00, 0x01}, 2},
                                           FramingCase{kAudioCodecOpu2, 0x1234, {0x34, 0x12}, 2},
                                           FramingCase{kAudioCodecRawOpus, 0, {}, 0},
                                           FramingCase{kAudioCodecRawOpus, 15, {}, 0},
                                           FramingCase{kAudioCodecRawOpus, 16, {}, 0},
                                           FramingCase{kAudioCodecRawOpus, 255, {}, 0},
                                           FramingCase{kAudioCodecRawOpus, 256, {}, 0}),
                         [](const ::testing::TestParamInfo<FramingCase>& info) {
                           return "type" + std::to_string(info.param.type) + "_length" +
                                  std::to_string(info.param.length);
                         });

// The encoder end to end: every raw format's output is its prefix and a
// packet that plain opus_decode accepts, at 8, 16 and 48 kHz.
struct RawCase {
  const char* format;
  int rate;
  int prefix;
};

void PrintTo(const RawCase& c, std::ostream* os) { *os << c.format << "@" << c.rate; }

class RawEncodeTest : public ::testing::TestWithParam<RawCase> {};

// Encodes one second of tone as 50 blocks and decodes each packet right after it is made. One
// decoder serves the whole run, because Opus carries state from packet to packet and expects them
// in order.
TEST_P(RawEncodeTest, PrefixStatesPacketAndOpusDecodeAcceptsIt) {
  const RawCase c = GetParam();
  AudioEncoder enc;
  int err = -1;
  ASSERT_EQ(0, enc.TryCreateAudioEncoder(c.format, 1, c.rate, &err));
  EXPECT_EQ(0, err);
  const int block = enc.GetFrameSampleBytes();
  ASSERT_EQ(c.rate / 50 * 2, block);
  int dec_err = 0;
  OpusDecoder* dec = opus_decoder_create(c.rate, 1, &dec_err);
  ASSERT_EQ(OPUS_OK, dec_err);
  // Room for 120 ms, the longest an Opus packet can last, so a wrong duration shows in the sample
  // count and not as a short buffer.
  std::vector<int16_t> pcm(static_cast<size_t>(c.rate) * 120 / 1000);
  const auto sine = Sine(c.rate, c.rate);
  int seen_16_or_more = 0;
  for (int at = 0; at + block <= static_cast<int>(sine.size()); at += block) {
    std::vector<unsigned char> out(4000);
    const int n =
        enc.AudioEncoding(sine.data() + at, block, out.data(), static_cast<int>(out.size()));
    ASSERT_GT(n, c.prefix);
    const int len = n - c.prefix;
    if (c.prefix == 1) {
      EXPECT_EQ(len, out[0]);
    } else if (c.prefix == 2) {
      EXPECT_EQ(len, out[0] | (out[1] << 8));
    }
    if (len >= 16) ++seen_16_or_more;
    const int samples =
        opus_decode(dec, out.data() + c.prefix, len, pcm.data(), static_cast<int>(pcm.size()), 0);
    EXPECT_EQ(c.rate / 50, samples);
  }
  // The 4-bit masking fault shows only on packets of 16 bytes or more.
  EXPECT_GT(seen_16_or_more, 0);
  opus_decoder_destroy(dec);
}

INSTANTIATE_TEST_SUITE_P(Formats, RawEncodeTest,
                         ::testing::Values(RawCase{"opu", 16000, 1}, RawCase{"opu2", 16000, 2},
                                           RawCase{"raw-opus", 16000, 0}, RawCase{"opu", 8000, 1},
                                           RawCase{"opu2", 8000, 2}, RawCase{"raw-opus", 48000, 0},
                                           RawCase{"opu2", 48000, 2}, RawCase{"opu", 48000, 1}),
                         [](const ::testing::TestParamInfo<RawCase>& info) {
                           std::string name = std::string(info.param.format) + "_" +
                                              std::to_string(info.param.rate);
                           // gtest allows only letters, digits and underscores in a parameter
                           // name, so raw-opus has to become raw_opus.
                           for (auto& ch : name) {
                             if (ch == '-') ch = '_';
                           }
                           return name;
                         });

// The length byte must equal the number of bytes behind it. A packet of 256 bytes would wrap it to
// 0, and a reader could no longer find where the next packet starts.
TEST(AudioEncoderTest, OpuPacketNeverOutgrowsItsOneByteLength) {
  // Loud noise at 48 kHz would take far more than 255 bytes per packet.
  AudioEncoder enc;
  int err = -1;
  ASSERT_EQ(0, enc.TryCreateAudioEncoder("opu", 1, 48000, &err));
  const int block = enc.GetFrameSampleBytes();
  const auto noise = Noise(48000, 30000);
  for (int at = 0; at + block <= static_cast<int>(noise.size()); at += block) {
    std::vector<unsigned char> out(2000);
    const int n =
        enc.AudioEncoding(noise.data() + at, block, out.data(), static_cast<int>(out.size()));
    ASSERT_GT(n, 1);
    EXPECT_LE(n - 1, 255);
    EXPECT_EQ(n - 1, out[0]);
  }
}

// The capacity counts the prefix too: with 40 bytes allowed, opu2 spends 2 on its length and
// leaves at most 38 for the packet. The buffer is really 64 bytes of 0xEE, so a write beyond the
// stated 40 is seen.
TEST(AudioEncoderTest, CapacityLimitsThePacket) {
  AudioEncoder enc;
  int err = -1;
  ASSERT_EQ(0, enc.TryCreateAudioEncoder("opu2", 1, 16000, &err));
  const auto noise = Noise(320, 30000);
  std::vector<unsigned char> out(64, 0xEE);
  const int n = enc.AudioEncoding(noise.data(), 640, out.data(), 40);
  ASSERT_GT(n, 2);
  EXPECT_LE(n, 40);
  for (size_t i = 40; i < out.size(); ++i) EXPECT_EQ(0xEE, out[i]);
}

// TryCreateAudioEncoder leaves a running encoder of the same type as it is, while
// RecreateAudioEncoder starts over even for the same type. The pages tell which happened, as bos
// marks only the start of a stream.
TEST(AudioEncoderTest, CreateKeepsSameTypeAndRecreateReplaces) {
  AudioEncoder enc;
  int err = -1;
  const auto block = Sine(1600, 16000);
  std::vector<unsigned char> out(6400);
  ASSERT_EQ(0, enc.TryCreateAudioEncoder("opus", 1, 16000, &err));
  ASSERT_GT(enc.AudioEncoding(block.data(), 3200, out.data(), 6400), 0);
  // Same type: the stream goes on without new headers.
  ASSERT_EQ(0, enc.TryCreateAudioEncoder("opus", 1, 16000, &err));
  int n = enc.AudioEncoding(block.data(), 3200, out.data(), 6400);
  auto pages = ParseOggPages(std::string(reinterpret_cast<char*>(out.data()), n));
  ASSERT_EQ(1u, pages.size());
  EXPECT_FALSE(pages[0].bos);
  // Recreate: a new writer, a new stream.
  ASSERT_EQ(0, enc.RecreateAudioEncoder("opus", 1, 16000, &err));
  n = enc.AudioEncoding(block.data(), 3200, out.data(), 6400);
  pages = ParseOggPages(std::string(reinterpret_cast<char*>(out.data()), n));
  ASSERT_GE(pages.size(), 3u);
  EXPECT_TRUE(pages[0].bos);
  EXPECT_EQ(kAudioCodecOggOpus, enc.type());
  // Another type replaces it.
  ASSERT_EQ(0, enc.TryCreateAudioEncoder("raw-opus", 1, 16000, &err));
  EXPECT_EQ(kAudioCodecRawOpus, enc.type());
  EXPECT_EQ(640, enc.GetFrameSampleBytes());
}

// A name that needs no encoder is not an error: both ways of creating return 0 and log the name.
// The caller learns of it from later calls, which return kAudioEncoderMissing. Case matters here,
// so OPUS counts as unknown.
TEST(AudioEncoderTest, PcmAndUnknownNamesCreateNothing) {
  for (const char* name : {"pcm", "OPUS", "speex", ""}) {
    AudioEncoder enc;
    int err = 12345;
    // The line names the format asked for, on both ways in.
    const std::string line = std::string("The format of audio is ") + name + ", donnot need";
    testing::LogCapture log;
    EXPECT_EQ(0, enc.TryCreateAudioEncoder(name, 1, 16000, &err)) << name;
    EXPECT_TRUE(log.Contains(line)) << name;
    log.Clear();
    EXPECT_EQ(0, enc.RecreateAudioEncoder(name, 1, 16000, &err)) << name;
    EXPECT_TRUE(log.Contains(line)) << name;
    EXPECT_EQ(kAudioCodecNone, enc.type());
    const auto block = Sine(320, 16000);
    unsigned char out[700];
    EXPECT_EQ(kAudioEncoderMissing, enc.AudioEncoding(block.data(), 640, out, sizeof(out))) << name;
    EXPECT_EQ(kAudioEncoderMissing, enc.GetFrameSampleBytes());
    EXPECT_EQ(kAudioEncoderMissing, enc.SetFrameSampleBytes(640));
    EXPECT_EQ(kAudioEncoderMissing, enc.AudioEncoderSoftRestart());
    EXPECT_EQ(kAudioEncoderMissing, enc.DestroyAudioEncoder());
  }
}

// Raw types take 20 ms and opus 100 ms, so 8 kHz gives blocks of 320 and 1600 bytes. Unsupported
// rates fail in two ways: raw types return kAudioEncoderCreateFailed with the libopus error in err
// and keep no encoder, while opus returns kAudioCodecBadRate.
TEST(AudioEncoderTest, RatesAndErrors) {
  struct Case {
    const char* format;
    int rate;
    int result;
    int frame_bytes;
  };
  const Case cases[] = {
      {"opu", 0, 0, 640},  // 0 falls back to 16 kHz
      {"opus", 0, 0, 3200},
      {"opu", 8000, 0, 320},
      {"opus", 8000, 0, 1600},
      {"opu2", 48000, 0, 1920},
      {"opus", 48000, 0, 9600},
      {"opu", 44100, kAudioEncoderCreateFailed, 0},
      {"raw-opus", 22050, kAudioEncoderCreateFailed, 0},
      {"opus", 44100, kAudioCodecBadRate, 0},
  };
  for (const Case& c : cases) {
    AudioEncoder enc;
    int err = 12345;
    EXPECT_EQ(c.result, enc.TryCreateAudioEncoder(c.format, 1, c.rate, &err))
        << c.format << " " << c.rate;
    if (c.result == 0) {
      EXPECT_EQ(c.frame_bytes, enc.GetFrameSampleBytes()) << c.format << " " << c.rate;
    } else if (c.result == kAudioEncoderCreateFailed) {
      EXPECT_EQ(OPUS_BAD_ARG, err);
      EXPECT_EQ(kAudioCodecNone, enc.type());
    }
  }
}

// Missing buffers and zero sizes return 0, while libopus errors come back as their own negative
// codes. The 500-byte block is 250 samples, or 15.625 ms at 16 kHz.
TEST(AudioEncoderTest, InvalidParamsGiveZero) {
  AudioEncoder enc;
  int err = -1;
  ASSERT_EQ(0, enc.TryCreateAudioEncoder("opu", 1, 16000, &err));
  const auto block = Sine(320, 16000);
  unsigned char out[700];
  EXPECT_EQ(0, enc.AudioEncoding(nullptr, 640, out, sizeof(out)));
  EXPECT_EQ(0, enc.AudioEncoding(block.data(), 0, out, sizeof(out)));
  EXPECT_EQ(0, enc.AudioEncoding(block.data(), 640, nullptr, sizeof(out)));
  EXPECT_EQ(0, enc.AudioEncoding(block.data(), 640, out, 0));
  // A block that is no Opus frame length is the library's error.
  EXPECT_EQ(OPUS_BAD_ARG, enc.AudioEncoding(block.data(), 500, out, sizeof(out)));
}

// Encodes the same input with ample room and with 100 bytes per call, then compares the streams.
// Bytes that do not fit are handed out first on later calls, so a small buffer delays output but
// must not lose or reorder it.
TEST(AudioEncoderTest, OggOutputLargerThanCapacityComesOutLater) {
  const auto block = Sine(1600, 16000);
  std::string whole;
  {
    AudioEncoder ref;
    int err = -1;
    ASSERT_EQ(0, ref.TryCreateAudioEncoder("opus", 1, 16000, &err));
    std::vector<unsigned char> out(8000);
    for (int i = 0; i < 3; ++i) {
      const int n = ref.AudioEncoding(block.data(), 3200, out.data(), 8000);
      ASSERT_GT(n, 0);
      whole.append(reinterpret_cast<char*>(out.data()), n);
    }
  }
  AudioEncoder enc;
  int err = -1;
  ASSERT_EQ(0, enc.TryCreateAudioEncoder("opus", 1, 16000, &err));
  std::string pieces;
  std::vector<unsigned char> out(100);
  for (int i = 0; i < 3; ++i) {
    const int n = enc.AudioEncoding(block.data(), 3200, out.data(), 100);
    ASSERT_EQ(100, n);
    pieces.append(reinterpret_cast<char*>(out.data()), n);
  }
  // Drain the rest through calls that bring more pages.
  for (int i = 0; i < 100 && pieces.size() < whole.size(); ++i) {
    // A call without a block returns nothing, so new pages keep joining the queue behind the old
    // ones while it drains. That is why only the first whole.size() bytes are compared.
    const int n = enc.AudioEncoding(block.data(), 3200, out.data(), 100);
    ASSERT_GT(n, 0);
    pieces.append(reinterpret_cast<char*>(out.data()), n);
  }
  ASSERT_GE(pieces.size(), whole.size());
  // Same encoder settings and input: the same bytes in the same order.
  EXPECT_EQ(whole, pieces.substr(0, whole.size()));
}

// After a soft restart the next block must bring both headers, the silence and its own audio, four
// packets in all. Decoding proves that the block itself was encoded, since a lost one would leave
// no tone in the last packet.
TEST(AudioEncoderTest, SoftRestartEncodesTheFirstBlockOfTheNewStream) {
  AudioEncoder enc;
  int err = -1;
  ASSERT_EQ(0, enc.TryCreateAudioEncoder("opus", 1, 16000, &err));
  const auto block = Sine(1600, 16000);
  std::vector<unsigned char> out(8000);
  ASSERT_GT(enc.AudioEncoding(block.data(), 3200, out.data(), 8000), 0);
  ASSERT_GT(enc.AudioEncoding(block.data(), 3200, out.data(), 8000), 0);
  EXPECT_EQ(0, enc.AudioEncoderSoftRestart());
  const int n = enc.AudioEncoding(block.data(), 3200, out.data(), 8000);
  ASSERT_GT(n, 0);
  const std::string stream(reinterpret_cast<char*>(out.data()), n);
  const auto packets = OggPackets(stream);
  ASSERT_EQ(4u, packets.size());
  EXPECT_EQ("OpusHead", packets[0].substr(0, 8));
  // Decode the two audio packets: silence, then the tone of the block.
  int derr = 0;
  OpusMSDecoder* dec = nullptr;
  unsigned char map[1] = {0};
  dec = opus_multistream_decoder_create(16000, 1, 1, 0, map, &derr);
  ASSERT_EQ(OPUS_OK, derr);
  std::vector<int16_t> pcm(1920);
  double energy[2] = {0, 0};
  for (int k = 0; k < 2; ++k) {
    const std::string& p = packets[2 + k];
    const int s = opus_multistream_decode(dec, reinterpret_cast<const unsigned char*>(p.data()),
                                          static_cast<opus_int32>(p.size()), pcm.data(), 1920, 0);
    ASSERT_EQ(1600, s);
    for (int i = 0; i < s; ++i) energy[k] += static_cast<double>(pcm[i]) * pcm[i];
  }
  opus_multistream_decoder_destroy(dec);
  EXPECT_LT(energy[0], energy[1] / 100);
  // The mean square of a sine is half its peak squared, here 12000 * 12000 / 2 = 72 million, so
  // one million leaves a wide margin for coding loss.
  EXPECT_GT(energy[1] / 1600, 1e6);  // a 12000-amplitude tone, not silence
}

// The last block of an utterance, short of a whole one: padded and kept.
// The raw types pad it to one 20 ms packet; "opus" ends its stream there
// (the writer's end padder), its granules giving the exact length (the
// stream's leading frame of silence and the audio), and the next block
// begins a new stream.
struct LastBlockCase {
  const char* format;
  int rate;
  int whole_blocks;
  int tail_ms;
};

void PrintTo(const LastBlockCase& c, std::ostream* os) {
  *os << c.format << "@" << c.rate << "+" << c.whole_blocks << "x+" << c.tail_ms << "ms";
}

class LastBlockTest : public ::testing::TestWithParam<LastBlockCase> {};

// Sends the whole blocks, then the tail through AudioEncodingLast, and drains what is pending. Raw
// packages are decoded one by one, while Ogg packages are joined and read with libopusfile, whose
// sample count shows whether the padding was trimmed off.
TEST_P(LastBlockTest, IsPaddedAndItsAudioKept) {
  const LastBlockCase c = GetParam();
  AudioEncoder enc;
  int err = -1;
  ASSERT_EQ(0, enc.TryCreateAudioEncoder(c.format, 1, c.rate, &err));
  const int block = enc.GetFrameSampleBytes();
  // For opus at 16 kHz with 30 ms this is 480 samples, or 960 bytes out of a block of 3200. Three
  // whole blocks and that tail make (9600 + 960) / 2 = 5280 samples.
  const int tail = c.rate * c.tail_ms / 1000 * 2;
  ASSERT_GT(tail, 0);
  ASSERT_LT(tail, block);
  const int samples = (c.whole_blocks * block + tail) / 2;
  const auto pcm = Sine(samples, c.rate);
  // As the uplink calls it: the block's size as the capacity, the rest of
  // a finished stream taken after.
  std::vector<unsigned char> out(static_cast<size_t>(block));
  std::vector<std::string> packages;
  for (int b = 0; b <= c.whole_blocks; ++b) {
    const bool last = b == c.whole_blocks;
    const unsigned char* in = pcm.data() + static_cast<size_t>(b) * block;
    const int n = last ? enc.AudioEncodingLast(in, tail, out.data(), block)
                       : enc.AudioEncoding(in, block, out.data(), block);
    ASSERT_GE(n, 0) << "block " << b;
    if (n > 0) packages.emplace_back(reinterpret_cast<char*>(out.data()), n);
  }
  int more = 0;
  // The closing pages may still be held back by the small capacity; without this loop the joined
  // stream could miss its end mark.
  while ((more = enc.TakePendingOutput(out.data(), block)) > 0) {
    packages.emplace_back(reinterpret_cast<char*>(out.data()), more);
  }
  if (std::string(c.format) != "opus") {
    ASSERT_EQ(packages.size(), static_cast<size_t>(c.whole_blocks + 1));
    int derr = 0;
    OpusDecoder* dec = opus_decoder_create(c.rate, 1, &derr);
    ASSERT_EQ(OPUS_OK, derr);
    std::vector<int16_t> decoded(static_cast<size_t>(c.rate) / 50 * 6);
    const int skip = RawOpusPrefixBytes(AudioCodecTypeFromName(c.format));
    for (const std::string& p : packages) {
      EXPECT_EQ(c.rate / 50,
                opus_decode(dec, reinterpret_cast<const unsigned char*>(p.data()) + skip,
                            static_cast<opus_int32>(p.size()) - skip, decoded.data(),
                            static_cast<int>(decoded.size()), 0));
    }
    opus_decoder_destroy(dec);
    return;
  }
  std::string stream;
  for (const std::string& p : packages) stream += p;
  const auto pages = ParseOggPages(stream);
  ASSERT_FALSE(pages.empty());
  EXPECT_TRUE(pages.front().bos);
  EXPECT_TRUE(pages.back().eos) << "the stream ends with the utterance";
  int ferr = 0;
  OggOpusFile* file =
      op_open_memory(reinterpret_cast<const unsigned char*>(stream.data()), stream.size(), &ferr);
  ASSERT_NE(file, nullptr) << ferr;
  // 5760 samples are 120 ms at 48 kHz, the rate libopusfile decodes to whatever the input rate
  // was.
  std::vector<int16_t> buffer(5760);
  int64_t decoded = 0;
  int n = 0;
  // op_read drops the pre-skip and stops at the final granule, so coder delay and end padding are
  // not counted. For opus at 16 kHz with three blocks and 30 ms the total is (1600 + 5280) * 48000
  // / 16000 = 20640.
  while ((n = op_read(file, buffer.data(), static_cast<int>(buffer.size()), nullptr)) > 0) {
    decoded += n;
  }
  op_free(file);
  // At 48 kHz: one frame of silence, then every sample given.
  EXPECT_EQ(decoded, static_cast<int64_t>(block / 2 + samples) * 48000 / c.rate);
  // The next utterance begins a stream of its own.
  const auto next_block = Sine(block / 2, c.rate);
  // No restart is asked for: ending a stream is enough to make the next block open one, with its
  // bos page first.
  const int first = enc.AudioEncoding(next_block.data(), block, out.data(), block);
  ASSERT_GT(first, 0);
  const auto next = ParseOggPages(std::string(reinterpret_cast<char*>(out.data()), first));
  ASSERT_FALSE(next.empty());
  EXPECT_TRUE(next.front().bos);
}

// The opus row at 8 kHz has no whole block, so its stream is made from the padded tail alone.
INSTANTIATE_TEST_SUITE_P(
    Formats, LastBlockTest,
    ::testing::Values(LastBlockCase{"opus", 16000, 3, 30}, LastBlockCase{"opus", 48000, 2, 70},
                      LastBlockCase{"opus", 8000, 0, 40}, LastBlockCase{"opus", 24000, 1, 5},
                      LastBlockCase{"opu", 48000, 5, 7}, LastBlockCase{"raw-opus", 16000, 2, 10},
                      LastBlockCase{"opu2", 8000, 1, 15}));

// Both calls return 0 without effect: a raw type has no stream to restart, and its frame stays at
// 20 ms although 1280 is accepted.
TEST(AudioEncoderTest, SoftRestartOfRawTypeChangesNothing) {
  AudioEncoder enc;
  int err = -1;
  ASSERT_EQ(0, enc.TryCreateAudioEncoder("opu", 1, 16000, &err));
  EXPECT_EQ(0, enc.AudioEncoderSoftRestart());
  EXPECT_EQ(kAudioCodecOpu, enc.type());
  EXPECT_EQ(0, enc.SetFrameSampleBytes(1280));
  EXPECT_EQ(640, enc.GetFrameSampleBytes());
}

// An accepted size replaces the default of 3200, and a refused one leaves the last good size in
// place. 640 bytes are 20 ms at 16 kHz, whereas 960 are 30 ms, which is no frame length for
// opus_encode.
TEST(AudioEncoderTest, OggFrameBytesCanChange) {
  AudioEncoder enc;
  int err = -1;
  ASSERT_EQ(0, enc.TryCreateAudioEncoder("opus", 1, 16000, &err));
  EXPECT_EQ(0, enc.SetFrameSampleBytes(640));
  EXPECT_EQ(640, enc.GetFrameSampleBytes());
  EXPECT_EQ(-432, enc.SetFrameSampleBytes(960));
  EXPECT_EQ(640, enc.GetFrameSampleBytes());
}

// The record is nine bytes: the seven letters OggOpus without a terminating zero, then a 16-bit
// size, low byte first. It needs no created encoder. A short buffer, a null pointer or, when
// writing, a size of zero is refused.
TEST(AudioEncoderTest, HeaderInfoRecord) {
  AudioEncoder enc;
  testing::LogCapture log;
  unsigned char buf[9] = {};
  EXPECT_FALSE(enc.FillOggOpusHeaderInfo(buf, 9, 0));
  EXPECT_FALSE(enc.FillOggOpusHeaderInfo(buf, 8, 10));
  EXPECT_FALSE(enc.FillOggOpusHeaderInfo(nullptr, 9, 10));
  EXPECT_TRUE(log.Contains("invalid input in FillOggOpusHeaderInfo!"));
  ASSERT_TRUE(enc.FillOggOpusHeaderInfo(buf, 9, 0x1234));
  EXPECT_EQ(0, std::memcmp(buf, "OggOpus", 7));
  EXPECT_EQ(0x34, buf[7]);
  EXPECT_EQ(0x12, buf[8]);
  uint16_t size = 0;
  ASSERT_TRUE(enc.GetBytesFromOggOpusHeaderInfo(buf, 9, &size));
  EXPECT_EQ(0x1234, size);
  log.Clear();
  EXPECT_FALSE(enc.GetBytesFromOggOpusHeaderInfo(buf, 8, &size));
  EXPECT_FALSE(enc.GetBytesFromOggOpusHeaderInfo(buf, 9, nullptr));
  EXPECT_FALSE(enc.GetBytesFromOggOpusHeaderInfo(nullptr, 9, &size));
  EXPECT_TRUE(log.Contains("invalid input in GetBytesFromOggOpusHeaderInfo!"));
  log.Clear();
  // A wrong letter in the mark is an ordinary answer and not misuse: the call returns false but
  // logs nothing under its name.
  buf[6] = 'x';
  EXPECT_FALSE(enc.GetBytesFromOggOpusHeaderInfo(buf, 9, &size));
  EXPECT_FALSE(log.Contains("GetBytesFromOggOpusHeaderInfo"));
}

}  // namespace
}  // namespace redezur

namespace redezur {
namespace {

// One thread encodes 60 blocks and feeds the decoder while the other keeps restarting the encoder.
// The decoded sound is not compared, because restarts fall at unpredictable points; what counts is
// that output appears and the run ends.
TEST(AudioCodecThreadsTest, SharedEncoderAndDecoderAcrossThreads) {
  // The engine's threads and the host may share one object; every call is
  // serialised by the object's own lock.
  AudioEncoder enc;
  AudioDecoder dec;
  int err = 0;
  ASSERT_EQ(0, enc.TryCreateAudioEncoder("opus", 1, 16000, &err));
  ASSERT_EQ(0, dec.TryCreateAudioDecoder("opus", 1, 16000, &err));
  std::vector<unsigned char> block(3200, 0);
  std::atomic<bool> stop{false};
  std::atomic<int> bytes{0};
  std::thread encoder_thread([&] {
    std::vector<unsigned char> out(3200);
    std::vector<unsigned char> pcm(16000);
    for (int i = 0; i < 60; ++i) {
      const int n = enc.AudioEncoding(block.data(), 3200, out.data(), 3200);
      if (n > 0) {
        bytes += n;
        dec.AudioDecoding(out.data(), n, pcm.data(), static_cast<int>(pcm.size()));
      }
    }
    // Set only after the last block, as it is what lets the control thread leave its loop; joining
    // that thread would otherwise wait for ever.
    stop = true;
  });
  std::thread control_thread([&] {
    while (!stop) {
      enc.AudioEncoderSoftRestart();
      EXPECT_EQ(3200, enc.GetFrameSampleBytes());
      std::this_thread::yield();
    }
  });
  encoder_thread.join();
  control_thread.join();
  EXPECT_GT(bytes.load(), 0);
}

}  // namespace
}  // namespace redezur
