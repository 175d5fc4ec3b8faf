/*
 * Checks base64 encoding, UUID text and audio codec handling through one utility class, plus the
 * streaming base64 functions beneath it. Encoded text is compared with fixed vectors, with the
 * base64 program, or with a one-shot encoding of the same bytes. The codec test depends on call
 * order: codes for a missing codec are checked first, then encoders and decoders are created, used
 * in pairs and torn down on a single object.
 */
#include "redezur/conversation_utils.h"

#include <gtest/gtest.h>
#include <opus/opus.h>

#include <cctype>
#include <cmath>
#include <random>
#include <string>
#include <vector>

#include "conversation/model/base64.h"
#include "testing/base/child_process.h"
#include "testing/base/log_capture.h"
#include "testing/base/temp_dir.h"

namespace redezur {
namespace {

using testing::HaveProgram;
using testing::LogCapture;
using testing::RunCommand;
using testing::TempDir;
using testing::WriteFile;

std::vector<unsigned char> Bytes(const std::string& s) { return {s.begin(), s.end()}; }

// Keeps the low byte of each generator draw. A fixed seed gives the same bytes on every run, so a
// failure can be repeated.
std::string RandomData(uint32_t seed, size_t n) {
  std::mt19937 gen(seed);
  std::string s(n, '\0');
  for (auto& c : s) c = static_cast<char>(gen() & 0xFF);
  return s;
}

TEST(Base64Test, Rfc4648Vectors) {
  ConversationUtils utils;
  const std::pair<const char*, const char*> vectors[] = {
      {"", ""},
      {"f", "Zg=="},
      {"fo", "Zm8="},
      {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="},
      {"fooba", "Zm9vYmE="},
      {"foobar", "Zm9vYmFy"},
  };
  for (const auto& v : vectors) EXPECT_EQ(v.second, utils.Base64Encode(Bytes(v.first))) << v.first;
}

// 100 bytes are 33 full groups and one byte over: (100 + 2) / 3 * 4 = 136 characters, with two
// padding signs at offset 134.
TEST(Base64Test, HundredBytes) {
  ConversationUtils utils;
  const std::string out = utils.Base64Encode(std::vector<unsigned char>(100, 0xAB));
  EXPECT_EQ(136u, out.size());
  EXPECT_EQ("==", out.substr(134));
}

// Random files of every length class (the 6-byte path, its tail, both
// paddings) against coreutils base64.
TEST(Base64Test, MatchesCoreutilsOnRandomFiles) {
  if (!HaveProgram("base64")) GTEST_SKIP() << "base64 missing";
  ConversationUtils utils;
  TempDir dir;
  int seed = 1;
  for (size_t n : {1u, 2u, 3u, 5u, 7u, 8u, 9u, 13u, 14u, 15u, 16u, 64u, 1000u, 4097u, 65537u}) {
    const std::string data = RandomData(static_cast<uint32_t>(seed++), n);
    const std::string path = dir.File("f" + std::to_string(n));
    WriteFile(path, data);
    // The path travels as $0, so the shell needs no escaping of it. Without -w 0 the program would
    // wrap its lines and the texts would differ.
    ASSERT_EQ(0, RunCommand({"sh", "-c", "base64 -w 0 \"$0\" > \"$0.b64\"", path}));
    const std::string expected = testing::ReadFile(path + ".b64");
    // Guards the reference itself: a stray newline or a cut-off file fails here, before the
    // encoder is blamed. For n = 7 the length is 12.
    ASSERT_EQ((n + 2) / 3 * 4, expected.size());
    EXPECT_EQ(expected, utils.Base64EncodeFromFilePath(path)) << n;
    EXPECT_EQ(expected, utils.Base64Encode(Bytes(data))) << n;
  }
}

TEST(Base64Test, StreamingSplitsGiveTheSameText) {
  const std::string data = RandomData(99, 50);
  std::string whole(((data.size() + 2) / 3) * 4, '\0');
  const size_t n =
      Base64Encode(0, reinterpret_cast<const unsigned char*>(data.data()), data.size(), &whole[0]);
  whole.resize(n);
  // Every split point, and a split into single bytes.
  for (size_t cut = 0; cut <= data.size(); ++cut) {
    // A cut that is no multiple of 3 leaves bytes the state must carry into the next call. Cuts 0
    // and 50 make one of the two updates empty.
    Base64State state;
    std::string out(whole.size() + 8, '\0');
    const auto* p = reinterpret_cast<const unsigned char*>(data.data());
    size_t w = Base64EncodeUpdate(&state, p, cut, &out[0]);
    w += Base64EncodeUpdate(&state, p + cut, data.size() - cut, &out[w]);
    w += Base64EncodeFinal(&state, &out[w]);
    out.resize(w);
    EXPECT_EQ(whole, out) << cut;
  }
  Base64State state;
  std::string out(whole.size() + 8, '\0');
  size_t w = 0;
  // The loop variable c is a new copy on each pass, so the state has to hold the byte's value, not
  // its address.
  for (unsigned char c : data) w += Base64EncodeUpdate(&state, &c, 1, &out[w]);
  w += Base64EncodeFinal(&state, &out[w]);
  out.resize(w);
  EXPECT_EQ(whole, out);
}

TEST(ConversationUtilsTest, FileErrorsGiveEmptyText) {
  ConversationUtils utils;
  TempDir dir;
  LogCapture log;
  // Failures and an empty file both give empty text, so only the log tells them apart.
  EXPECT_EQ("", utils.Base64EncodeFromFilePath(dir.File("missing.bin")));
  EXPECT_TRUE(log.Contains("cannot open " + dir.File("missing.bin")));
  WriteFile(dir.File("empty.bin"), "");
  EXPECT_EQ("", utils.Base64EncodeFromFilePath(dir.File("empty.bin")));
  // A directory opens but cannot be read.
  log.Clear();
  EXPECT_EQ("", utils.Base64EncodeFromFilePath(dir.path()));
  EXPECT_TRUE(log.Contains("cannot read data from " + dir.path()));
}

TEST(ConversationUtilsTest, CreateDestroyAndUuid) {
  ConversationUtils::DestroyConversationUtils(nullptr);
  ConversationUtils* utils = ConversationUtils::CreateConversationUtils();
  ASSERT_NE(nullptr, utils);
  const std::string a = utils->RandomUUID();
  const std::string b = utils->RandomUUID();
  // 32 characters means plain lowercase hex digits without dashes.
  EXPECT_EQ(32u, a.size());
  EXPECT_NE(a, b);
  for (char c : a) EXPECT_TRUE(std::isdigit(c) || (c >= 'a' && c <= 'f')) << a;
  ConversationUtils::DestroyConversationUtils(utils);
}

TEST(ConversationUtilsTest, CodecsRoundTripThroughTheUtilities) {
  ConversationUtils utils;
  int err = -1;
  unsigned char pcm_in[640];
  for (int i = 0; i < 320; ++i) {
    const int16_t v = static_cast<int16_t>(9000 * std::sin(2 * M_PI * 500 * i / 16000.0));
    // Samples are stored low byte first: at i = 8 the sine peaks at 9000 (0x2328), giving bytes
    // 0x28, 0x23.
    pcm_in[2 * i] = static_cast<unsigned char>(v & 0xFF);
    pcm_in[2 * i + 1] = static_cast<unsigned char>((v >> 8) & 0xFF);
  }
  unsigned char out[4000];
  // No codec exists yet, so each direction answers its own code.
  EXPECT_EQ(-402, utils.AudioEncoding(pcm_in, 640, out, sizeof(out)));
  EXPECT_EQ(-403, utils.AudioDecoding(pcm_in, 640, out, sizeof(out)));
  for (const char* format : {"opu", "opu2", "raw-opus"}) {
    ASSERT_EQ(0, utils.RecreateAudioEncoder(format, 1, 16000, &err)) << format;
    ASSERT_EQ(0, utils.TryCreateAudioDecoder(format, 1, 16000, &err)) << format;
    // Each pass expects 640 again after creating the encoder, although the pass before set 1280.
    EXPECT_EQ(640, utils.GetFrameSampleBytes());
    EXPECT_EQ(0, utils.SetFrameSampleBytes(1280));
    const int n = utils.AudioEncoding(pcm_in, 640, out, sizeof(out));
    ASSERT_GT(n, 0) << format;
    unsigned char pcm_out[3840];
    EXPECT_EQ(640, utils.AudioDecoding(out, n, pcm_out, sizeof(pcm_out))) << format;
    EXPECT_EQ(0, utils.AudioEncoderSoftRestart());
    EXPECT_EQ(0, utils.DestroyAudioDecoder());
  }
  // The loop destroys only its decoders, so an encoder is still present when this call must answer
  // 0.
  ASSERT_EQ(0, utils.TryCreateAudioEncoder("opus", 1, 16000, &err));
  ASSERT_EQ(0, utils.RecreateAudioDecoder("opus", 1, 16000, &err));
  ASSERT_EQ(0, utils.SetFrameSampleBytes(640));
  const int n = utils.AudioEncoding(pcm_in, 640, out, sizeof(out));
  ASSERT_GT(n, 0);
  unsigned char pcm_out[8000];
  // The leading frame of silence and the block.
  EXPECT_EQ(1280, utils.AudioDecoding(out, n, pcm_out, sizeof(pcm_out)));
  EXPECT_EQ(0, utils.DestroyAudioEncoder());
  EXPECT_EQ(-402, utils.DestroyAudioEncoder());
}

}  // namespace
}  // namespace redezur
