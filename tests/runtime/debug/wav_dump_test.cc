/*
 * Checks the files that debug dumping leaves on disk. WavOutFile is compared byte by byte and,
 * where the tools are installed, against Python and soxi; its header sizes are filled in only when
 * it closes. WaveDebug adds numbered paths and error logging to WAV output, and DataDebug does the
 * numbering for text and raw binary, ignoring Open until it is configured. In both, opening the
 * next file finishes the one before.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "runtime/debug/data_debug.h"
#include "runtime/debug/wav_out_file.h"
#include "runtime/debug/wave_debug.h"
#include "testing/base/child_process.h"
#include "testing/base/log_capture.h"
#include "testing/base/temp_dir.h"

namespace redezur {
namespace {

using testing::LogCapture;
using testing::ReadFile;
using testing::TempDir;

// Reads a little-endian number. Each char goes through unsigned char first, because a signed one
// holding 0x80 or more would be sign-extended and set all the higher bits.
uint32_t U32(const std::string& bytes, size_t at) {
  return static_cast<uint32_t>(static_cast<unsigned char>(bytes[at])) |
         static_cast<uint32_t>(static_cast<unsigned char>(bytes[at + 1])) << 8 |
         static_cast<uint32_t>(static_cast<unsigned char>(bytes[at + 2])) << 16 |
         static_cast<uint32_t>(static_cast<unsigned char>(bytes[at + 3])) << 24;
}

uint32_t U16(const std::string& bytes, size_t at) {
  return static_cast<uint32_t>(static_cast<unsigned char>(bytes[at])) |
         static_cast<uint32_t>(static_cast<unsigned char>(bytes[at + 1])) << 8;
}

// Checks that need Python are skipped where this path is not executable.
bool HavePython() { return access("/usr/bin/python3", X_OK) == 0; }

// Rate, channels, sample width and frames as Python's wave module reads
// them, then the first frames' bytes as decimal numbers.
std::string PythonWaveInfo(const std::string& path, int bytes_to_show) {
  std::string out;
  int rc = testing::RunCommand(
      {"/usr/bin/python3", "-c",
       "import sys, wave\n"
       "w = wave.open(sys.argv[1], 'rb')\n"
       "print(w.getframerate(), w.getnchannels(), w.getsampwidth(), w.getnframes())\n"
       "data = w.readframes(w.getnframes())\n"
       "print(' '.join(str(b) for b in data[:int(sys.argv[2])]))\n",
       path, std::to_string(bytes_to_show)},
      &out, 20000);
  EXPECT_EQ(0, rc) << out;
  return out;
}

// samples counts single values over all channels, not frames.
struct WavCase {
  const char* name;
  int rate;
  int bits;
  int channels;
  int samples;
};

class WavOutFileTest : public ::testing::TestWithParam<WavCase> {};

TEST_P(WavOutFileTest, HeaderAndIndependentReadersAgree) {
  const WavCase& c = GetParam();
  TempDir dir;
  std::string path = dir.File("out.wav");
  std::vector<short> samples(static_cast<size_t>(c.samples));
  // Products above 32767 wrap, from i = 4682 on, so the longest case covers negative values too.
  for (int i = 0; i < c.samples; ++i) samples[static_cast<size_t>(i)] = static_cast<short>(i * 7);
  {
    // The inner block matters: the destructor puts in the final sizes, so the checks below must
    // come after it.
    WavOutFile file(path.c_str(), c.rate, c.bits, c.channels);
    // Until closed the sizes read 0.
    std::string open_header = ReadFile(path);
    // The header is 12 bytes of RIFF and WAVE, 24 of fmt, 12 of fact and 8 to open data, 56 in
    // all. That puts the data size at offset 52.
    ASSERT_EQ(56u, open_header.size());
    EXPECT_EQ(0u, U32(open_header, 4));
    EXPECT_EQ(0u, U32(open_header, 52));
    file.WriteSamples(samples.data(), c.samples / 2);
    // An odd total such as 101 splits into 50 and 51, so halving loses no sample.
    file.WriteSamples(samples.data() + c.samples / 2, c.samples - c.samples / 2);
    file.WriteSamples(samples.data(), 0);
  }
  const uint32_t data_bytes = static_cast<uint32_t>(c.samples * c.bits / 8);
  // Bytes in one frame. For the stereo 16-bit row this is 16 * 2 / 8 = 4, so 2000 data bytes are
  // 500 frames and the byte rate is 44100 * 4 = 176400.
  const uint32_t align = static_cast<uint32_t>(c.bits * c.channels / 8);
  std::string bytes = ReadFile(path);
  ASSERT_EQ(56u + data_bytes, bytes.size());
  EXPECT_EQ("RIFF", bytes.substr(0, 4));
  // The RIFF size leaves out its own tag and size field, 8 bytes, so 48 header bytes are added to
  // the data.
  EXPECT_EQ(data_bytes + 48, U32(bytes, 4));
  EXPECT_EQ("WAVEfmt ", bytes.substr(8, 8));
  EXPECT_EQ(16u, U32(bytes, 16));
  EXPECT_EQ(1u, U16(bytes, 20));
  EXPECT_EQ(static_cast<uint32_t>(c.channels), U16(bytes, 22));
  EXPECT_EQ(static_cast<uint32_t>(c.rate), U32(bytes, 24));
  EXPECT_EQ(static_cast<uint32_t>(c.rate) * align, U32(bytes, 28));
  EXPECT_EQ(align, U16(bytes, 32));
  EXPECT_EQ(static_cast<uint32_t>(c.bits), U16(bytes, 34));
  EXPECT_EQ("fact", bytes.substr(36, 4));
  EXPECT_EQ(4u, U32(bytes, 40));
  EXPECT_EQ(data_bytes / align, U32(bytes, 44));
  EXPECT_EQ("data", bytes.substr(48, 4));
  EXPECT_EQ(data_bytes, U32(bytes, 52));

  if (HavePython()) {
    std::istringstream info(PythonWaveInfo(path, 0));
    int rate = 0, channels = 0, width = 0, frames = 0;
    info >> rate >> channels >> width >> frames;
    EXPECT_EQ(c.rate, rate);
    EXPECT_EQ(c.channels, channels);
    EXPECT_EQ(c.bits / 8, width);
    EXPECT_EQ(static_cast<int>(data_bytes / align), frames);
  }
  if (testing::HaveProgram("soxi")) {
    std::string out;
    ASSERT_EQ(0, testing::RunCommand({"soxi", "-r", path}, &out));
    EXPECT_EQ(c.rate, std::stoi(out));
    ASSERT_EQ(0, testing::RunCommand({"soxi", "-c", path}, &out));
    EXPECT_EQ(c.channels, std::stoi(out));
    ASSERT_EQ(0, testing::RunCommand({"soxi", "-s", path}, &out));
    EXPECT_EQ(static_cast<int>(data_bytes / align), std::stoi(out));
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, WavOutFileTest,
    ::testing::Values(
        // 32,000 data bytes: RIFF size 32,048, byte rate 32,000, 16,000 frames.
        WavCase{"Mono16k16Bit", 16000, 16, 1, 16000}, WavCase{"Stereo44k16Bit", 44100, 16, 2, 1000},
        WavCase{"Mono8k8Bit", 8000, 8, 1, 101}, WavCase{"Stereo16k8Bit", 16000, 8, 2, 10}),
    [](const ::testing::TestParamInfo<WavCase>& info) { return info.param.name; });

TEST(WavOutFileValuesTest, EightBitSamplesAreOffsetBinary) {
  TempDir dir;
  std::string path = dir.File("eight.wav");
  // The expected bytes are the sample divided by 256, rounded toward zero, plus 128. So -1 gives
  // 128 and -257 gives 127; a right shift, which rounds down, would give 127 and 126 instead. The
  // extremes 32767 and -32768 land on 255 and 0.
  const short in[] = {-1, -256, 0, 32767, -32768, 255, 256, -257};
  const int expected[] = {128, 127, 128, 255, 0, 128, 129, 127};
  {
    WavOutFile file(path.c_str(), 8000, 8, 1);
    file.WriteSamples(in, 8);
  }
  std::string bytes = ReadFile(path);
  ASSERT_EQ(64u, bytes.size());
  std::string shown;
  for (int i = 0; i < 8; ++i) {
    EXPECT_EQ(expected[i], static_cast<unsigned char>(bytes[56 + static_cast<size_t>(i)])) << i;
    shown += (i ? " " : "") + std::to_string(expected[i]);
  }
  if (HavePython()) {
    // The newlines on both sides make this match the whole second line of the output, not a part
    // of it.
    EXPECT_NE(std::string::npos, PythonWaveInfo(path, 8).find("\n" + shown + "\n"));
  }
}

TEST(WavOutFileValuesTest, SixteenBitSamplesAreLittleEndian) {
  TempDir dir;
  std::string path = dir.File("sixteen.wav");
  const short in[] = {1, -2, 0x1234};
  {
    WavOutFile file(path.c_str(), 16000, 16, 1);
    file.WriteSamples(in, 3);
  }
  std::string bytes = ReadFile(path);
  ASSERT_EQ(62u, bytes.size());
  // The length 6 is needed because the literal holds a zero byte, where a plain C string would
  // end.
  EXPECT_EQ(std::string("\x01\x00\xfe\xff\x34\x12", 6), bytes.substr(56));
}

TEST(WavOutFileErrorsTest, OpenAndBitWidthErrorsCarryTheirTexts) {
  TempDir dir;
  std::string missing = dir.File("no/such/dir.wav");
  try {
    WavOutFile file(missing.c_str(), 16000, 16, 1);
    FAIL() << "no error raised";
  } catch (const std::runtime_error& e) {
    EXPECT_EQ("Error : Unable to open file \"" + missing + "\" for writing.",
              std::string(e.what()));
  }

  std::string path = dir.File("bits24.wav");
  const short samples[4] = {1, 2, 3, 4};
  {
    // The constructor takes 24 bits without complaint and writes a header; the width is refused
    // only at the first WriteSamples.
    WavOutFile file(path.c_str(), 16000, 24, 1);
    try {
      file.WriteSamples(samples, 4);
      FAIL() << "no error raised";
    } catch (const std::runtime_error& e) {
      EXPECT_EQ(
          "\nOnly 8/16 bit sample WAV files supported in integer compilation. Can't open WAV "
          "file with 24 bit sample format.",
          std::string(e.what()));
    }
    // The file is closed now: further writes are ignored, no error.
    file.WriteSamples(samples, 4);
    const unsigned char raw[2] = {1, 2};
    file.WriteBytes(raw, 2);
  }
  // Nor is the header rewritten on destruction.
  std::string bytes = ReadFile(path);
  ASSERT_EQ(56u, bytes.size());
  EXPECT_EQ(0u, U32(bytes, 4));
  EXPECT_EQ(0u, U32(bytes, 52));
}

bool IsFile(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

TEST(WaveDebugTest, NumbersFilesPerStartTime) {
  TempDir dir;
  ASSERT_EQ(0, mkdir(dir.File("t1").c_str(), 0755));
  ASSERT_EQ(0, mkdir(dir.File("t2").c_str(), 0755));
  LogCapture capture;
  WaveDebug debug;
  // The path ends in a slash here and has none in the next test, yet both give the same form of
  // file path.
  debug.Configure(1, dir.path() + "/", "mic");
  const short samples[160] = {};
  const char* starts[] = {"t1", "t1", "t1", "t2"};
  const char* names[] = {"t1/mic_0.wav", "t1/mic_1.wav", "t1/mic_2.wav", "t2/mic_0.wav"};
  for (int i = 0; i < 4; ++i) {
    debug.Open(starts[i], 16000, 16, 1);
    EXPECT_EQ(dir.File(names[i]), debug.GetFilePath());
    EXPECT_TRUE(capture.Contains("open debug file " + dir.File(names[i]) + " to write"));
    // Each file gets a different length, so a mix-up would show in its size: 170, 169, 168 and 167
    // samples in all, or 340 down to 334 data bytes.
    debug.WriteSamples(samples, 160 - i);
    debug.WriteBytes(samples, 20);  // 10 more samples
  }
  debug.Close();
  EXPECT_TRUE(capture.Contains("close debug file " + dir.File("t2/mic_0.wav")));
  // Each file was finalised when the next one opened.
  for (int i = 0; i < 4; ++i) {
    std::string bytes = ReadFile(dir.File(names[i]));
    uint32_t data = static_cast<uint32_t>((160 - i + 10) * 2);
    ASSERT_EQ(56u + data, bytes.size()) << names[i];
    EXPECT_EQ(data, U32(bytes, 52)) << names[i];
  }
  // Writes without a current file do nothing.
  debug.WriteSamples(samples, 10);
  debug.Close();
  // 334 is 167 * 2, so the late write and the second Close changed nothing.
  EXPECT_EQ(56u + 334u, ReadFile(dir.File("t2/mic_0.wav")).size());
}

TEST(WaveDebugTest, DisabledOrFailedOpenLeavesNoFile) {
  TempDir dir;
  LogCapture capture;
  const short samples[8] = {};
  {
    WaveDebug disabled;
    disabled.Configure(0, dir.path(), "ref");
    // With the directory in place, a missing file can only be due to the 0 given to Configure.
    ASSERT_EQ(0, mkdir(dir.File("s").c_str(), 0755));
    disabled.Open("s", 16000, 16, 1);
    disabled.WriteSamples(samples, 8);
    EXPECT_EQ("", disabled.GetFilePath());
    EXPECT_FALSE(IsFile(dir.File("s/ref_0.wav")));
  }
  WaveDebug debug;
  debug.Configure(1, dir.path(), "mic");
  debug.Open(nullptr, 16000, 16, 1);
  EXPECT_TRUE(capture.Contains("debug start time is null"));
  // The start-time directory is not created here.
  debug.Open("missing", 16000, 16, 1);
  std::string path = dir.File("missing/mic_0.wav");
  EXPECT_TRUE(capture.Contains("create wavout file " + path +
                               " failed with msg: Error : Unable "
                               "to open file \"" +
                               path + "\" for writing."))
      << capture.Text();
  debug.WriteSamples(samples, 8);
  debug.Close();
  // Neither Open above produced a file, so Close has nothing to report.
  EXPECT_FALSE(capture.Contains("close debug file"));
  EXPECT_FALSE(IsFile(path));

  // An unsupported bit width fails at the first write and is logged.
  debug.Open("", 16000, 12, 1);
  EXPECT_EQ(dir.path() + "//mic.wav", debug.GetFilePath());
  // The exception from the WAV writer does not reach the caller; it ends up as a log line.
  debug.WriteSamples(samples, 8);
  EXPECT_TRUE(capture.Contains("write wavout file " + dir.path() + "//mic.wav failed with msg: "))
      << capture.Text();
  EXPECT_TRUE(capture.Contains("Can't open WAV file with 12 bit sample format."));
}

TEST(DataDebugTest, TextFloatsHaveThreeDecimals) {
  TempDir dir;
  DataDebug debug(false, false);
  debug.Configure(true, dir.path(), "vad");
  debug.Open("20260101_120000");  // the start-time directory is created
  const float values[] = {1.0f, 0.5f};
  debug.WriteFloats(values, 2);
  // Each value is followed by a comma and a space, and each call ends with a newline, so an empty
  // call adds just a blank line.
  debug.WriteFloats(values, 0);
  debug.WriteBinary("ignored", 7);  // text mode takes no raw bytes
  debug.Close();
  EXPECT_EQ("1.000, 0.500, \n\n", ReadFile(dir.File("20260101_120000/vad_0.txt")));
}

TEST(DataDebugTest, BinaryModesTruncateOrAppend) {
  struct Case {
    bool append;
    std::string expected;
  };
  const float value = 2.5f;
  std::string float_bytes(reinterpret_cast<const char*>(&value), sizeof(value));
  for (const Case& c : {Case{false, "second" + float_bytes},
                        Case{true, "first" + float_bytes + "second" + float_bytes}}) {
    TempDir dir;
    // Each pass makes a new object whose numbering starts at 0 again, so both write kws_0.bin. The
    // append flag decides whether the second pass keeps the bytes of the first.
    for (const char* text : {"first", "second"}) {
      // A new recording of the same stream under the same start time.
      DataDebug debug(true, c.append);
      debug.Configure(true, dir.path(), "kws");
      debug.Open("s1");
      debug.WriteBinary(text, static_cast<int>(strlen(text)));
      debug.WriteFloats(&value, 1);
    }  // the destructor closes
    EXPECT_EQ(c.expected, ReadFile(dir.File("s1/kws_0.bin"))) << c.append;
  }
}

TEST(DataDebugTest, NumbersFilesAndIgnoresWhenDisabled) {
  TempDir dir;
  LogCapture capture;
  DataDebug debug(true, false);
  debug.Open("s");
  debug.WriteBinary("x", 1);
  EXPECT_FALSE(IsFile(dir.File("s/raw_0.bin")));
  debug.Configure(true, dir.path(), "raw");
  // The Open before Configure used up no number, so this one gets 0. The next Open under "s" gets
  // 1, and "u" starts at 0 again.
  debug.Open("s");
  debug.WriteBinary("a", 1);
  debug.Open("s");
  debug.WriteBinary("b", 1);
  debug.Open("u");
  debug.WriteBinary("c", 1);
  debug.Close();
  EXPECT_TRUE(capture.Contains("close debug file " + dir.File("u/raw_0.bin")));
  EXPECT_EQ("a", ReadFile(dir.File("s/raw_0.bin")));
  EXPECT_EQ("b", ReadFile(dir.File("s/raw_1.bin")));
  EXPECT_EQ("c", ReadFile(dir.File("u/raw_0.bin")));
  debug.Open(nullptr);
  EXPECT_TRUE(capture.Contains("debug start time is null"));
}

}  // namespace
}  // namespace redezur
