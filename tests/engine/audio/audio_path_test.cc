// Microphone bytes pushed with SendAudioData reach the protocol's
// SendAudioData in order and complete, in each uplink format.
#include <gtest/gtest.h>
#include <opus.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "engine/audio/audio_process_handler.h"
#include "engine/conversation/conv_engine.h"
#include "redezur/conversation.h"
#include "testing/base/log_capture.h"
#include "testing/base/temp_dir.h"
#include "testing/engine/engine_doubles.h"

namespace redezur {
namespace testing {
namespace {

// For the formats sent in 640-byte blocks, pushed = packages x 640 + left: 1000 bytes make one
// package and leave 360.
struct PathCase {
  const char* format;
  int pushed;
  int packages;
  int left;  // bytes still buffered in the uplink rings
};

// 16-bit little-endian mono samples of a 440 Hz sine at 16 kHz. The integer i / 2 is the sample's
// index: at i = 2 it is sample 1, 8000 x sin(0.1728) = 1375 = 0x055f, stored as 5f 05. An odd last
// byte stays 0.
std::vector<uint8_t> Tone(int bytes) {
  std::vector<uint8_t> pcm(static_cast<size_t>(bytes));
  for (int i = 0; i + 1 < bytes; i += 2) {
    const int16_t sample =
        static_cast<int16_t>(8000.0 * std::sin(i / 2 * 2.0 * M_PI * 440 / 16000));
    pcm[i] = static_cast<uint8_t>(sample & 0xff);
    pcm[i + 1] = static_cast<uint8_t>((sample >> 8) & 0xff);
  }
  return pcm;
}

// Samples of one raw Opus packet at 16 kHz, or a negative libopus code.
int DecodeRaw(OpusDecoder* decoder, const std::string& packet) {
  // 5760 samples are 120 ms at 48 kHz, the longest an Opus packet can last, so no packet is too
  // long for the buffer at 16 kHz.
  std::vector<opus_int16> pcm(5760);
  return opus_decode(decoder, reinterpret_cast<const unsigned char*>(packet.data()),
                     static_cast<opus_int32>(packet.size()), pcm.data(), 5760, 0);
}

class AudioPathTest : public ::testing::TestWithParam<PathCase> {
 protected:
  void SetUp() override {
    InstallDoubles();
    GetControl().Reset();
    // Set after the Reset, so that the reset cannot undo it.
    GetControl().open_uplink = true;
  }
  void TearDown() override { GetControl().Reset(); }
  LogCapture logs_;
};

TEST_P(AudioPathTest, BytesPushedReachTheProtocol) {
  const PathCase& c = GetParam();
  Conversation* conversation =
      Conversation::CreateConversation(&testing::DiscardEvent, nullptr, nullptr);
  // The format and rate stand both at the top level and under upstream; the check of orv_config
  // below shows that the format took effect.
  const std::string extra = std::string(R"("format":")") + c.format +
                            R"(","sample_rate":16000,"upstream":{"audio_format":")" + c.format +
                            R"(","sample_rate":16000})";
  ASSERT_EQ(conversation->Connect(TestConfig(extra).c_str()), 0);
  const std::vector<uint8_t> pushed = Tone(c.pushed);
  // Pushes 20 ms at a time, with a shorter last chunk: 1000 bytes go as 640 and 360. Chunks need
  // not match the uplink's blocks, as the opus cases show.
  for (int offset = 0; offset < c.pushed; offset += 640) {
    const int chunk = std::min(640, c.pushed - offset);
    ASSERT_EQ(conversation->SendAudioData(pushed.data() + offset, chunk, kEncoderTypePcm), 0);
  }
  // A waited action behind the pushes: the engine thread has handled them.
  ASSERT_EQ(conversation->SetAction(kStopHumanSpeech), 0);
  const std::vector<std::string> packages = GetControl().Packages();
  ConvEngine* engine = GetControl().engine;
  ASSERT_NE(engine, nullptr);
  // Audio can wait as PCM in the one ring or already encoded in the other, so both count as left.
  const int left = engine->audio_handler->orv.GetFilledSize() +
                   engine->audio_handler->orv_encoded.GetFilledSize();
  EXPECT_EQ(engine->config.orv_config.GetFormat(), c.format);
  EXPECT_EQ(static_cast<int>(packages.size()), c.packages);
  EXPECT_EQ(left, c.left);

  const std::string format = c.format;
  if (format == "pcm" || format == "opu2") {
    std::string sent;
    for (const std::string& p : packages) {
      EXPECT_EQ(p.size(), 640u);
      sent += p;
    }
    // Compares only as much as was sent; the rest is the tail counted in left.
    EXPECT_EQ(sent, std::string(pushed.begin(), pushed.begin() + sent.size()));
  } else if (format == "opu" || format == "raw-opus") {
    int error = 0;
    // One decoder takes all packets in order, because Opus carries state from one packet to the
    // next.
    OpusDecoder* decoder = opus_decoder_create(16000, 1, &error);
    ASSERT_EQ(error, OPUS_OK);
    for (const std::string& p : packages) {
      std::string packet = p;
      if (format == "opu") {
        ASSERT_FALSE(p.empty());
        // The prefix does not count itself: an 80-byte packet goes out as 81 bytes starting with
        // 80. The cast keeps lengths above 127 from turning negative where char is signed.
        EXPECT_EQ(static_cast<unsigned char>(p[0]), p.size() - 1) << "one-byte length prefix";
        packet = p.substr(1);
      }
      EXPECT_EQ(DecodeRaw(decoder, packet), 320) << "20 ms at 16 kHz";
    }
    opus_decoder_destroy(decoder);
  } else if (format == "opus" && !packages.empty()) {
    // The uplink is a live Ogg Opus stream: no end-of-stream page yet.
    TempDir dir;
    std::string stream;
    for (const std::string& p : packages) stream += p;
    WriteFile(dir.File("up.opus"), stream);
    const std::string info =
        "opusinfo " + dir.File("up.opus") + " > " + dir.File("info.txt") + " 2>&1";
    // The exit status is not looked at. If the tool cannot run, the shell's message lands in
    // info.txt and shows in the failures below.
    std::system(info.c_str());
    const std::string text = ReadFile(dir.File("info.txt"));
    EXPECT_NE(text.find("type opus"), std::string::npos) << text;
    EXPECT_NE(text.find("EOS not set"), std::string::npos) << text;
    const std::string dec = "opusdec --quiet --rate 16000 --force-wav " + dir.File("up.opus") +
                            " " + dir.File("up.wav") + " 2>/dev/null";
    std::system(dec.c_str());
    // The decoded samples follow a 44-byte WAV header; the encoder's
    // look-ahead holds back at most one block.
    const std::string wav = ReadFile(dir.File("up.wav"));
    // For 16000 pushed bytes the file needs at least 44 + 12800 bytes, 3200 being one block.
    EXPECT_GE(wav.size(), 44u + static_cast<size_t>(c.pushed - 3200));
    // And they carry the tone (RMS of a sine of amplitude 8000 is 5657).
    double energy = 0;
    // A missing or cut file counts as no samples; the unsigned subtraction would otherwise wrap to
    // a huge count.
    const size_t samples = wav.size() > 44 ? (wav.size() - 44) / 2 : 0;
    for (size_t i = 0; i < samples; ++i) {
      int16_t sample = 0;
      std::memcpy(&sample, wav.data() + 44 + 2 * i, 2);
      energy += static_cast<double>(sample) * sample;
    }
    const double rms = samples > 0 ? std::sqrt(energy / samples) : 0;
    // The bounds are wide because the codec is lossy. Silence, or no samples at all, gives 0 and
    // fails the lower one.
    EXPECT_GT(rms, 3000.0);
    EXPECT_LT(rms, 8000.0);
  }
  delete conversation;
}

// The opus format goes out in blocks of 3200 bytes, 100 ms: 3000 bytes fill none and all stay,
// 16000 make exactly five.
INSTANTIATE_TEST_SUITE_P(
    Formats, AudioPathTest,
    ::testing::Values(PathCase{"pcm", 1000, 1, 360}, PathCase{"pcm", 6400, 10, 0},
                      PathCase{"opu2", 1000, 1, 360}, PathCase{"opu", 1000, 1, 360},
                      PathCase{"opu", 6400, 10, 0}, PathCase{"raw-opus", 6400, 10, 0},
                      PathCase{"opus", 3000, 0, 3000}, PathCase{"opus", 16000, 5, 0}),
    [](const ::testing::TestParamInfo<PathCase>& info) {
      // Test names may hold only letters, digits and underscores, so raw-opus becomes
      // raw_opus_6400. They must also be unique: two cases with the same format and byte count
      // would clash.
      std::string name = info.param.format;
      for (char& ch : name) {
        if (ch == '-') ch = '_';
      }
      return name + "_" + std::to_string(info.param.pushed);
    });

}  // namespace
}  // namespace testing
}  // namespace redezur
