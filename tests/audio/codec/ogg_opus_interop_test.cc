// Streams written by the library against opus-tools and libopusfile, and
// streams written by opusenc read back through the library's reader.
#include <gtest/gtest.h>
#include <opus/opusfile.h>

#include <algorithm>
#include <string>
#include <vector>

#include "audio/codec/audio_decoder.h"
#include "audio/codec/audio_encoder.h"
#include "audio/codec/ogg_opus_decoder.h"
#include "audio/codec/ogg_opus_encoder.h"
#include "testing/audio/codec_test_util.h"
#include "testing/base/child_process.h"
#include "testing/base/log_capture.h"
#include "testing/base/temp_dir.h"

namespace redezur {
namespace {

using testing::BestCorrelation;
using testing::BytesToPcm;
using testing::HaveProgram;
using testing::MakeSpeech;
using testing::MakeSweep;
using testing::ParseOggPages;
using testing::ReadFile;
using testing::RunCommand;
using testing::TempDir;
using testing::WriteFile;

// Write callback for OggOpusEncoder; user must point to a std::string. Returning n tells the
// encoder that nothing was left over.
int Append(const unsigned char* data, int n, void* user) {
  static_cast<std::string*>(user)->append(reinterpret_cast<const char*>(data),
                                          static_cast<size_t>(n));
  return n;
}

// Encodes pcm (padded with zeros to whole frames) as one finished stream.
std::string EncodeFinished(const std::vector<int16_t>& pcm, int rate, int* frame_samples_out) {
  // Returns an empty string if any step fails, and also for empty pcm, since the loop then never
  // runs and no headers are written. Callers therefore check for empty before using the result.
  // frame_samples_out is set only once Create has succeeded.
  OggOpusEncoder enc;
  enc.SetBitrate(27800);
  std::string out;
  if (enc.Create(&Append, &out, rate, 1) != 0) return {};
  // Bytes to samples, 16-bit mono: 3200 bytes give 1600.
  const int frame = enc.GetFrameSampleBytes() / 2;
  *frame_samples_out = frame;
  std::vector<int16_t> padded = pcm;
  // Rounds up to a multiple of the frame: with 1600 samples per frame, 16001 become 17600 and
  // 16000 stay as they are. The loop can then read a full frame at each step without running past
  // the end.
  padded.resize((pcm.size() + frame - 1) / frame * frame, 0);
  for (size_t at = 0; at < padded.size(); at += frame) {
    // True for the last frame alone; that call closes the stream and sets its end granule, which
    // the exact length checks depend on.
    const bool last = at + frame >= padded.size();
    if (enc.Encode(reinterpret_cast<const unsigned char*>(padded.data() + at), frame * 2, last) !=
        0) {
      return {};
    }
  }
  return out;
}

// The name picks the generator in SetUp, where "speech" is synthesized speech and any other value
// a sweep; it also becomes part of the test name.
struct Fixture {
  const char* name;
  int rate;
};

// Lets GoogleTest print a failing parameter as, say, speech@8000 instead of raw bytes.
void PrintTo(const Fixture& f, std::ostream* os) { *os << f.name << "@" << f.rate; }

// Encodes one input per parameter and leaves the stream both in memory and on disk, so that each
// test can read the same kind of stream with a different decoder.
class WrittenStreamTest : public ::testing::TestWithParam<Fixture> {
 protected:
  void SetUp() override {
    for (const char* tool : {"opusinfo", "opusdec", "sox", "espeak-ng"}) {
      if (!HaveProgram(tool)) {
        // Skipping in SetUp also keeps the test body from running, so the bodies need not check
        // for the tools again.
        GTEST_SKIP() << tool << " missing";
      }
    }
    const Fixture f = GetParam();
    input_ =
        std::string(f.name) == "speech" ? MakeSpeech(dir_, f.rate) : MakeSweep(dir_, f.rate, 2.0);
    // At least half a second of input, so that a generator that produced next to nothing fails
    // here and not as a puzzling correlation below.
    ASSERT_GT(input_.size(), static_cast<size_t>(f.rate / 2));
    stream_ = EncodeFinished(input_, f.rate, &frame_);
    ASSERT_FALSE(stream_.empty());
    path_ = dir_.File("ours.opus");
    WriteFile(path_, stream_);
  }

  TempDir dir_;
  std::vector<int16_t> input_;
  std::string stream_;
  std::string path_;
  // Samples per encoder frame, filled in by EncodeFinished. It is also the length of the silence
  // before the input, and so the shift expected in the decoded audio.
  int frame_ = 0;
};

TEST_P(WrittenStreamTest, PassesOpusinfoAndDecodesWithOpusdec) {
  const Fixture f = GetParam();
  std::string info;
  ASSERT_EQ(0, RunCommand({"opusinfo", path_}, &info)) << info;
  // The report is searched as well as the exit code, so a stream that is merely complained about
  // fails too.
  EXPECT_EQ(std::string::npos, info.find("WARNING")) << info;
  EXPECT_EQ(std::string::npos, info.find("ERROR")) << info;

  const std::string raw = dir_.File("opusdec.raw");
  ASSERT_EQ(0, RunCommand({"opusdec", "--quiet", "--rate", std::to_string(f.rate), "--force-wav",
                           path_, dir_.File("opusdec.wav")}));
  // Strips the WAV header, leaving bare samples to count and compare.
  ASSERT_EQ(0, RunCommand({"sox", dir_.File("opusdec.wav"), "-t", "raw", "-e", "signed-integer",
                           "-b", "16", raw}));
  const auto decoded = testing::ReadRawS16(raw);
  // The stream holds a leading frame of silence, then the input padded to
  // whole frames; pre-skip and the end granule trim it exactly.
  const size_t padded = (input_.size() + frame_ - 1) / frame_ * frame_;
  // With 32000 input samples and frames of 1600 this is 33600. One sample more or less means that
  // pre-skip or the end granule is off.
  EXPECT_EQ(padded + static_cast<size_t>(frame_), decoded.size());
  int lag = -1;
  const double corr = BestCorrelation(input_, decoded, frame_ + f.rate / 100, &lag);
  EXPECT_GT(corr, 0.85) << "lag " << lag;
  // The match must sit right after the silence, within 1 ms plus a sample: 17 samples at 16 kHz, 9
  // at 8 kHz.
  EXPECT_NEAR(frame_, lag, f.rate / 1000 + 1);
}

TEST_P(WrittenStreamTest, DecodesWithLibopusfile) {
  int err = 0;
  OggOpusFile* of = op_open_file(path_.c_str(), &err);
  ASSERT_NE(nullptr, of) << err;
  // The header belongs to the open file and is gone after op_free. Index -1 stands for the current
  // link.
  const OpusHead* head = op_head(of, -1);
  ASSERT_NE(nullptr, head);
  EXPECT_EQ(1, head->channel_count);
  EXPECT_EQ(static_cast<opus_uint32>(GetParam().rate), head->input_sample_rate);
  std::vector<int16_t> decoded;  // 48 kHz
  // 120 ms at 48 kHz, the longest an Opus packet can be.
  int16_t buf[5760];
  for (;;) {
    const int n = op_read(of, buf, 5760, nullptr);
    // Negative results include the code for a gap in the data, so a stream with a hole in it fails
    // here. Zero is the end.
    ASSERT_GE(n, 0);
    if (n == 0) break;
    decoded.insert(decoded.end(), buf, buf + n);
  }
  const ogg_int64_t total = op_pcm_total(of, -1);
  op_free(of);
  // libopusfile decodes at 48 kHz whatever the input rate was, so lengths scale by 3 for 16 kHz, 6
  // for 8 kHz and 1 for 48 kHz.
  const int ratio = 48000 / GetParam().rate;
  const size_t padded = (input_.size() + frame_ - 1) / frame_ * frame_;
  EXPECT_EQ(static_cast<int64_t>((padded + frame_) * ratio), total);
  EXPECT_EQ(static_cast<size_t>(total), decoded.size());
  // Compare at the input rate: keep every ratio-th sample.
  std::vector<int16_t> down;
  for (size_t i = 0; i < decoded.size(); i += ratio) down.push_back(decoded[i]);
  int lag = -1;
  EXPECT_GT(BestCorrelation(input_, down, frame_ + GetParam().rate / 100, &lag), 0.8);
}

TEST_P(WrittenStreamTest, ReadsBackThroughOwnDecoderInSmallChunks) {
  const Fixture f = GetParam();
  OggOpusDecoder dec;
  ASSERT_EQ(0, dec.Create(f.rate, 1));
  std::string pcm;
  std::vector<unsigned char> out(static_cast<size_t>(f.rate) * 2);
  // Chunks of 333 bytes ignore page borders, so the decoder has to keep an unfinished page from
  // one call to the next. A call may rightly return 0 when its chunk completes nothing.
  for (size_t at = 0; at < stream_.size(); at += 333) {
    const int n = static_cast<int>(std::min<size_t>(333, stream_.size() - at));
    const int got = dec.Decode(reinterpret_cast<const unsigned char*>(stream_.data() + at), n,
                               out.data(), static_cast<int>(out.size()));
    ASSERT_GE(got, 0);
    pcm.append(reinterpret_cast<const char*>(out.data()), static_cast<size_t>(got));
  }
  const auto decoded = BytesToPcm(pcm);
  const size_t padded = (input_.size() + frame_ - 1) / frame_ * frame_;
  // Every packet, untrimmed: the silence, the input and one 20 ms packet
  // that covers the encoder's look-ahead at the end.
  EXPECT_EQ(padded + frame_ + f.rate / 50, decoded.size());
  int lag = -1;
  EXPECT_GT(BestCorrelation(input_, decoded, frame_ + f.rate / 50, &lag), 0.85);
}

INSTANTIATE_TEST_SUITE_P(Fixtures, WrittenStreamTest,
                         ::testing::Values(Fixture{"sweep", 16000}, Fixture{"speech", 16000},
                                           Fixture{"speech", 8000}, Fixture{"sweep", 48000}),
                         [](const ::testing::TestParamInfo<Fixture>& info) {
                           return std::string(info.param.name) + std::to_string(info.param.rate);
                         });

TEST(AudioEncoderStreamTest, UplinkStreamWithRestartsDecodesWithLibopusfile) {
  // What the uplink sends: no end of stream, one new stream per utterance.
  if (!HaveProgram("espeak-ng") || !HaveProgram("sox")) GTEST_SKIP();
  TempDir dir;
  const auto speech = MakeSpeech(dir, 16000);
  ASSERT_FALSE(speech.empty());
  AudioEncoder enc;
  int err = -1;
  ASSERT_EQ(0, enc.TryCreateAudioEncoder("opus", 1, 16000, &err));
  const int frame_bytes = enc.GetFrameSampleBytes();
  ASSERT_EQ(3200, frame_bytes);
  std::vector<std::string> streams(2);
  std::vector<unsigned char> out(frame_bytes);
  // Whole blocks only; a remainder shorter than 3200 bytes is left out on both sides of the
  // comparison.
  const size_t frames = speech.size() * 2 / frame_bytes;
  for (size_t i = 0; i < frames; ++i) {
    std::string& s = streams[i < frames / 2 ? 0 : 1];
    // The restart comes before the block is encoded, so the new headers, the silence and this very
    // block all land in the second string. With 21 blocks, 0 to 9 go to the first stream and 10 to
    // 20 to the second.
    if (i == frames / 2) {
      ASSERT_EQ(0, enc.AudioEncoderSoftRestart());
    }
    // The output buffer is no larger than the PCM block, so even the first call, which also
    // carries headers and silence, has to fit in 3200 bytes.
    const int n =
        enc.AudioEncoding(reinterpret_cast<const unsigned char*>(speech.data()) + i * frame_bytes,
                          frame_bytes, out.data(), frame_bytes);
    ASSERT_GT(n, 0);
    s.append(reinterpret_cast<const char*>(out.data()), static_cast<size_t>(n));
  }
  for (int k = 0; k < 2; ++k) {
    const auto pages = ParseOggPages(streams[k]);
    ASSERT_GE(pages.size(), 3u);
    EXPECT_TRUE(pages[0].bos);
    const std::string path = dir.File("utt" + std::to_string(k) + ".opus");
    WriteFile(path, streams[k]);
    int ferr = 0;
    OggOpusFile* of = op_open_file(path.c_str(), &ferr);
    ASSERT_NE(nullptr, of) << ferr;
    std::vector<int16_t> decoded;
    int16_t buf[5760];
    int n;
    while ((n = op_read(of, buf, 5760, nullptr)) > 0) {
      // Every third sample takes 48 kHz down to the 16 kHz of the input: a read of 960 gives 320.
      for (int i = 0; i < n; i += 3) decoded.push_back(buf[i]);
    }
    op_free(of);
    // Both values are in samples. With 21 blocks the second part starts at 10 * 3200 / 2 = 16000
    // and holds 11 * 3200 / 2 = 17600.
    const size_t first = k == 0 ? 0 : frames / 2 * frame_bytes / 2;
    const size_t count = (k == 0 ? frames / 2 : frames - frames / 2) * frame_bytes / 2;
    std::vector<int16_t> part(speech.begin() + first, speech.begin() + first + count);
    int lag = -1;
    // Every block of the utterance is in its stream, the first one included.
    EXPECT_GT(BestCorrelation(part, decoded, 1600 + 320, &lag), 0.8) << k;
    // Allows 400 samples, 25 ms at 16 kHz. The read loop also stops on an error, and this check is
    // what catches a stream cut short by one.
    EXPECT_GE(decoded.size() + 400, part.size()) << k;
  }
}

// opusenc streams: 20 ms frames, several packets per page (the default page
// delay) or one page per packet; read through our decoder in chunks that
// split pages.
struct OpusencCase {
  const char* name;
  // Passed to opusenc ahead of the file names; chunk is the number of bytes given to the decoder
  // per call.
  std::vector<std::string> options;
  size_t chunk;
};

void PrintTo(const OpusencCase& c, std::ostream* os) { *os << c.name; }

class OpusencStreamTest : public ::testing::TestWithParam<OpusencCase> {};

TEST_P(OpusencStreamTest, ReadsBackThroughAudioDecoder) {
  for (const char* tool : {"opusenc", "sox", "espeak-ng"}) {
    if (!HaveProgram(tool)) {
      GTEST_SKIP() << tool << " missing";
    }
  }
  const OpusencCase c = GetParam();
  TempDir dir;
  const auto speech = MakeSpeech(dir, 16000);
  ASSERT_FALSE(speech.empty());
  const std::string wav = dir.File("in.wav");
  testing::WriteRawS16(dir.File("in.raw"), speech);
  ASSERT_EQ(0, RunCommand({"sox", "-t", "raw", "-r", "16000", "-e", "signed-integer", "-b", "16",
                           "-c", "1", dir.File("in.raw"), wav}));
  std::vector<std::string> argv = {"opusenc", "--quiet"};
  argv.insert(argv.end(), c.options.begin(), c.options.end());
  argv.push_back(wav);
  argv.push_back(dir.File("in.opus"));
  ASSERT_EQ(0, RunCommand(argv));
  const std::string stream = ReadFile(dir.File("in.opus"));
  const auto pages = ParseOggPages(stream);
  int max_packets = 0;
  for (const auto& p : pages) max_packets = std::max(max_packets, p.packets_completed);
  // Confirms that opusenc really put several packets on a page; otherwise this case would pass
  // without testing that layout.
  if (std::string(c.name) == "many_per_page") {
    EXPECT_GT(max_packets, 1);
  }

  AudioDecoder dec;
  int err = -1;
  ASSERT_EQ(0, dec.TryCreateAudioDecoder("opus", 1, 16000, &err));
  std::string pcm;
  // Room for 64 of the largest packets, because a big chunk can deliver the entire stream, and all
  // its PCM, in a single call.
  std::vector<unsigned char> out(static_cast<size_t>(dec.MaxPacketPcmBytes()) * 64);
  // A page read to its end is no failure: a whole stream logs none.
  testing::LogCapture log;
  for (size_t at = 0; at < stream.size(); at += c.chunk) {
    const int n = static_cast<int>(std::min(c.chunk, stream.size() - at));
    const int got = dec.AudioDecoding(reinterpret_cast<const unsigned char*>(stream.data() + at), n,
                                      out.data(), static_cast<int>(out.size()));
    ASSERT_GE(got, 0);
    pcm.append(reinterpret_cast<const char*>(out.data()), static_cast<size_t>(got));
  }
  const auto decoded = BytesToPcm(pcm);
  // No pre-skip applied: the output is the encoder's delay plus the input,
  // rounded up to whole 20 ms packets.
  EXPECT_GE(decoded.size(), speech.size());
  // At most 60 ms longer than the input: three 20 ms packets, or one in the case that uses 60 ms
  // frames.
  EXPECT_LE(decoded.size(), speech.size() + 320 * 3);
  int lag = -1;
  EXPECT_GT(BestCorrelation(speech, decoded, 400, &lag), 0.85);
  // These streams have no leading frame of silence, so only the encoder's delay shifts the audio,
  // and that must stay under 25 ms.
  EXPECT_LT(lag, 400);
  EXPECT_FALSE(log.Contains("ogg_stream_packetout failed")) << log.Text();
}

// A page lost on the way is a real gap: it is logged, and the audio after it
// still decodes.
TEST(OggOpusDecoderTest, AMissingPageIsLoggedOnceAndDecodingGoesOn) {
  TempDir dir;
  const std::vector<int16_t> sweep = MakeSweep(dir, 16000, 1.0);
  ASSERT_FALSE(sweep.empty());
  int frame = 0;
  const std::string stream = EncodeFinished(sweep, 16000, &frame);
  ASSERT_FALSE(stream.empty());
  const auto pages = ParseOggPages(stream);
  ASSERT_GT(pages.size(), 6u);
  // Without the fourth page (an audio page: identification and comment
  // come first).
  size_t begin = 0;
  for (size_t i = 0; i < 3; ++i) begin += pages[i].bytes;
  // Pages 0 to 2 are the two headers and the silence, so the cut removes the first block of the
  // sweep. The sequence numbers then jump from 2 to 4, which is how libogg notices the gap; it
  // reports it once as -1 and then carries on.
  const std::string holed = stream.substr(0, begin) + stream.substr(begin + pages[3].bytes);
  AudioDecoder dec;
  int err = -1;
  ASSERT_EQ(0, dec.TryCreateAudioDecoder("opus", 1, 16000, &err));
  std::vector<unsigned char> out(static_cast<size_t>(dec.MaxPacketPcmBytes()) * 64);
  testing::LogCapture log;
  size_t decoded = 0;
  for (size_t at = 0; at < holed.size(); at += 200) {
    const int n = static_cast<int>(std::min<size_t>(200, holed.size() - at));
    const int got = dec.AudioDecoding(reinterpret_cast<const unsigned char*>(holed.data() + at), n,
                                      out.data(), static_cast<int>(out.size()));
    ASSERT_GE(got, 0);
    decoded += static_cast<size_t>(got) / 2;
  }
  const std::string text = log.Text();
  size_t lines = 0;
  // The first search wants the exact code -1, the later ones accept any packetout failure, so an
  // extra error of another kind also breaks the count of one.
  for (size_t at = text.find("ogg_stream_packetout failed, ret=-1."); at != std::string::npos;
       at = text.find("ogg_stream_packetout failed", at + 1)) {
    ++lines;
  }
  EXPECT_EQ(lines, 1u) << text;
  // All but the lost page's frame.
  EXPECT_GE(decoded + static_cast<size_t>(frame), sweep.size());
}

// Chunks of 97 bytes cut pages into many pieces, 1000 can span several of the small single-packet
// pages, and 1 << 20 is meant to take the stream in one call.
INSTANTIATE_TEST_SUITE_P(
    Layouts, OpusencStreamTest,
    ::testing::Values(OpusencCase{"many_per_page", {"--framesize", "20"}, 97},
                      OpusencCase{"one_per_page", {"--framesize", "20", "--max-delay", "0"}, 1000},
                      OpusencCase{"whole_stream", {"--framesize", "60"}, 1 << 20}),
    [](const ::testing::TestParamInfo<OpusencCase>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace redezur
