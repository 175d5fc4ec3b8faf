/*
 * Runs the two DataEncoder variants that can be created, Ogg Opus as type 0 and length-prefixed
 * Opus as type 1, and decodes what they emit. Init receives a callback and a Collected object, and
 * each accepted Encode pushes bytes into that object, so it has to live until Uninit. The Ogg
 * variant makes two calls per page, header then body, while the raw one makes one per packet.
 * Further helpers cap the address space so that a child process can check how Init fails when
 * memory is refused.
 */
#include "audio/codec/data_encoder.h"

#include <gtest/gtest.h>
#include <opus/opus.h>
#include <opus/opusfile.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "testing/audio/codec_test_util.h"
#include "testing/base/log_capture.h"
#include "testing/base/log_lines.h"
#include "testing/base/sanitizers.h"

namespace voredurera {
namespace {

using redezur::testing::OggPackets;
using redezur::testing::ParseOggPages;

struct Collected {
  std::vector<std::string> calls;
  std::string All() const {
    std::string s;
    for (const auto& c : calls) s += c;
    return s;
  }
  // A static member fits a plain function pointer, and user brings the object back. The length is
  // passed on because encoded bytes may include zeros.
  static int Take(const unsigned char* data, int n, void* user) {
    static_cast<Collected*>(user)->calls.emplace_back(reinterpret_cast<const char*>(data),
                                                      static_cast<size_t>(n));
    return n;
  }
};

// The offset continues the phase, so Chunk(320, 320 * k) follows the chunk before it without a
// jump. The rate is fixed at 16 kHz, where 320 samples are 20 ms.
std::vector<unsigned char> Chunk(int samples, int offset = 0) {
  std::vector<unsigned char> pcm(static_cast<size_t>(samples) * 2);
  for (int i = 0; i < samples; ++i) {
    const int16_t v =
        static_cast<int16_t>(10000 * std::sin(2 * M_PI * 300 * (i + offset) / 16000.0));
    pcm[2 * i] = static_cast<unsigned char>(v & 0xFF);
    pcm[2 * i + 1] = static_cast<unsigned char>((v >> 8) & 0xFF);
  }
  return pcm;
}

// Lookup ignores case but needs the whole name, so opus2 gives -1 as null does.
TEST(DataEncoderTest, TypeTableAndLookup) {
  struct Row {
    const char* name;
    int type;
  };
  for (const Row& r :
       {Row{"opus", 0}, Row{"OPUS", 0}, Row{"Opu", 1}, Row{"opu", 1}, Row{"pcm", 2}, Row{"FEAT", 3},
        Row{"none", 4}, Row{"ogg", -1}, Row{"", -1}, Row{"opus2", -1}}) {
    EXPECT_EQ(r.type, DataEncoderTypeFromString(r.name)) << r.name;
  }
  EXPECT_EQ(-1, DataEncoderTypeFromString(nullptr));
  EXPECT_EQ(16000, kDataEncoderTypes[0].bitrate);
  EXPECT_EQ(2, kDataEncoderTypes[0].complexity);
  EXPECT_EQ(27800, kDataEncoderTypes[1].bitrate);
  EXPECT_EQ(4, kDataEncoderTypes[1].complexity);
  EXPECT_EQ(13900, kDataEncoderTypes[1].max_bytes_per_callback);
  for (const auto& row : kDataEncoderTypes) {
    EXPECT_EQ(100, row.callback_period_ms);
    EXPECT_EQ(5, row.callback_period_frames);
    EXPECT_EQ(25, row.max_frames_per_callback);
  }
}

// Types 2 to 4 have names but no encoder, so Create returns null for them as for numbers outside
// the table. Destroy accepts both a null address and the address of a null pointer.
TEST(DataEncoderTest, CreateAndDestroy) {
  for (int type : {2, 3, 4, -1, 9}) EXPECT_EQ(nullptr, DataEncoder::Create(type)) << type;
  DataEncoder* ogg = DataEncoder::Create(0);
  DataEncoder* raw = DataEncoder::Create(1);
  ASSERT_NE(nullptr, ogg);
  ASSERT_NE(nullptr, raw);
  EXPECT_EQ(0, ogg->GetType());
  EXPECT_EQ(1, raw->GetType());
  EXPECT_EQ(16000, ogg->GetBitrate());
  EXPECT_EQ(2, ogg->GetComplexity());
  EXPECT_EQ(27800, raw->GetBitrate());
  EXPECT_EQ(4, raw->GetComplexity());
  DataEncoder* none = nullptr;
  DataEncoder::Destroy(nullptr);
  DataEncoder::Destroy(&none);
  // Both are released through the interface (ASan reports a leak or a
  // mismatched delete otherwise).
  DataEncoder::Destroy(&ogg);
  DataEncoder::Destroy(&raw);
}

TEST(DataEncoderTest, OggVariantRefusesWorkBeforeInit) {
  DataEncoder* enc = DataEncoder::Create(0);
  const auto pcm = Chunk(320);
  EXPECT_EQ(106, enc->Encode(pcm.data(), 640));
  EXPECT_EQ(708, enc->Flush());
  EXPECT_EQ(709, enc->Uninit());
  DataEncoder::Destroy(&enc);
}

// The counts follow from 25 chunks of 20 ms behind one such frame of silence: 26 * 960 = 24960
// samples at 48 kHz. The last granule adds 312 of pre-skip and gives 25272; libopusfile takes them
// off again and must return 24960.
TEST(DataEncoderTest, OggVariantWritesAStreamLibopusfileReads) {
  DataEncoder* enc = DataEncoder::Create(0);
  enc->SetSampleRate(16000);
  enc->SetBitrate(16000);
  enc->SetComplexity(2);
  Collected out;
  ASSERT_EQ(0, enc->Init(&Collected::Take, &out, 16000));
  const auto first = Chunk(320);
  ASSERT_EQ(0, enc->Encode(first.data(), 640));
  // Identification, comment, the silence and the chunk: header and body each.
  EXPECT_EQ(8u, out.calls.size());
  for (int k = 1; k < 25; ++k) {
    const size_t before = out.calls.size();
    const auto pcm = Chunk(320, 320 * k);
    ASSERT_EQ(0, enc->Encode(pcm.data(), 640));
    EXPECT_EQ(before + 2, out.calls.size());
  }
  EXPECT_EQ(0, enc->Flush());
  EXPECT_EQ(0, enc->Uninit());
  DataEncoder::Destroy(&enc);

  const std::string stream = out.All();
  const auto packets = OggPackets(stream);
  // Headers, the silence, 25 chunks, and the padding that covers the
  // look-ahead and ends the stream.
  ASSERT_EQ(2u + 27u, packets.size());
  EXPECT_NE(std::string::npos,
            packets[1].find("ENCODE=opusenc from opus-tools of Mervane Qolt 1.3.2"));
  // Asked of the linked library at run time, so another libopus release does not break the check.
  EXPECT_NE(std::string::npos, packets[1].find(opus_get_version_string()));
  const auto pages = ParseOggPages(stream);
  EXPECT_EQ(960, pages[2].granule);
  ASSERT_TRUE(pages.back().eos);
  // Silence and chunks exactly, at 48 kHz, after the pre-skip of 312.
  EXPECT_EQ(26 * 960 + 312, pages.back().granule);
  for (size_t i = 2; i < packets.size(); ++i) {
    EXPECT_LE(packets[i].size(), 1280u);
    EXPECT_EQ(320,
              opus_packet_get_nb_samples(reinterpret_cast<const unsigned char*>(packets[i].data()),
                                         static_cast<opus_int32>(packets[i].size()), 16000));
  }
  int err = 0;
  OggOpusFile* of =
      op_open_memory(reinterpret_cast<const unsigned char*>(stream.data()), stream.size(), &err);
  ASSERT_NE(nullptr, of) << err;
  int16_t buf[5760];
  int total = 0;
  int n;
  while ((n = op_read(of, buf, 5760, nullptr)) > 0) total += n;
  op_free(of);
  EXPECT_EQ(total, 26 * 960);
}

// The limit that caps this process at what it uses now plus 64 MB; only the
// soft limit moves, so it holds under any hard limit the machine sets.
bool AddressSpaceCap(rlimit* cap) {
  // The first field of statm is the program's total size in pages; it stays 0 when the file cannot
  // be read, and the function then returns false.
  long pages = 0;
  std::ifstream statm("/proc/self/statm");
  statm >> pages;
  if (pages <= 0 || getrlimit(RLIMIT_AS, cap) != 0) return false;
  const rlim_t want =
      static_cast<rlim_t>(pages) * static_cast<rlim_t>(sysconf(_SC_PAGESIZE)) + (rlim_t{64} << 20);
  // A soft limit may not exceed the hard one, or setrlimit refuses it.
  cap->rlim_cur = cap->rlim_max == RLIM_INFINITY ? want : std::min(want, cap->rlim_max);
  return true;
}

// Nothing lifts the cap again, so this belongs in a child process that is about to exit.
bool CapAddressSpace() {
  rlimit cap{};
  return AddressSpaceCap(&cap) && setrlimit(RLIMIT_AS, &cap) == 0;
}

// Whether a capped process is refused 256 MB here: some sandboxes take the
// limit and never enforce it.
bool AddressSpaceCapHolds() {
  // Worked out before the fork: the child only makes system calls.
  rlimit cap{};
  if (!AddressSpaceCap(&cap)) return false;
  const pid_t pid = fork();
  if (pid == 0) {
    // The child leaves with _exit, which runs no exit handlers and does not flush stdio buffers
    // copied from the parent.
    if (setrlimit(RLIMIT_AS, &cap) != 0) _exit(1);
    // 256 MB is far above the 64 MB of headroom, so an enforced limit must refuse the mapping.
    void* p = mmap(nullptr, size_t{256} << 20, PROT_READ | PROT_WRITE,
                   MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    _exit(p == MAP_FAILED ? 0 : 1);
  }
  int status = 0;
  return pid > 0 && waitpid(pid, &status, 0) == pid && WIFEXITED(status) &&
         WEXITSTATUS(status) == 0;
}

// The child of the test below: 0 when Init failed with the line and wrote
// nothing. A frame of 40 million samples asks for 160 MB.
int InitWithoutRoomForTheSampleBuffer() {
  // 2 tells a cap that could not be set from a wrong result, which is 1.
  if (!CapAddressSpace()) return 2;
  redezur::testing::LogCapture log;
  DataEncoder* enc = DataEncoder::Create(0);
  // One 20 ms frame at this rate is 2000000000 / 50 = 40 million floats, well over the 64 MB the
  // cap leaves.
  enc->SetSampleRate(2000000000);
  Collected out;
  const int code = enc->Init(&Collected::Take, &out, 16000);
  const std::vector<std::string> errors =
      redezur::testing::LinesOf(log, "PimSdk::OggOpus", redezur::testing::kLogError);
  std::fprintf(stderr, "Init %d, lines:\n%s", code, log.Text().c_str());
  const bool logged = errors == std::vector<std::string>{"error: couldn't allocate sample buffer."};
  return code != 0 && logged && out.calls.empty() ? 0 : 1;
}

// A float input buffer that cannot be had fails Init with its own line.
TEST(DataEncoderDeathTest, OggVariantInitFailsWithoutItsSampleBuffer) {
  if (redezur::testing::kSanitizedBuild) {
    GTEST_SKIP() << "the sanitizers reserve address space of their own";
  }
  if (!AddressSpaceCapHolds()) {
    GTEST_SKIP() << "this machine does not enforce an address space limit";
  }
  // The threadsafe style starts the test program anew for the child, so it does not run in a copy
  // of a process in mid-run.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(_exit(InitWithoutRoomForTheSampleBuffer()), ::testing::ExitedWithCode(0), "");
}

// Uninit must clear the stream state: the second round has to open with a bos page again, and its
// four pages are two headers, the silence and the chunk.
TEST(DataEncoderTest, OggVariantCanStartAgainAfterUninit) {
  DataEncoder* enc = DataEncoder::Create(0);
  for (int round = 0; round < 2; ++round) {
    Collected out;
    ASSERT_EQ(0, enc->Init(&Collected::Take, &out, 16000));
    const auto pcm = Chunk(320);
    ASSERT_EQ(0, enc->Encode(pcm.data(), 640));
    const auto pages = ParseOggPages(out.All());
    ASSERT_EQ(4u, pages.size());
    EXPECT_TRUE(pages[0].bos);
    EXPECT_EQ(0, enc->Uninit());
  }
  DataEncoder::Destroy(&enc);
}

// The headers wait for the first accepted chunk. 800 bytes are 25 ms and not the required 640, so
// nothing is written, and the refusal does not spoil the encoder for the next call.
TEST(DataEncoderTest, OggVariantFirstChunkOfWrongSizeStartsNothing) {
  DataEncoder* enc = DataEncoder::Create(0);
  Collected out;
  ASSERT_EQ(0, enc->Init(&Collected::Take, &out, 16000));
  const auto pcm = Chunk(400);
  EXPECT_EQ(706, enc->Encode(pcm.data(), 800));
  EXPECT_TRUE(out.calls.empty());
  EXPECT_EQ(0, enc->Encode(pcm.data(), 640));
  EXPECT_FALSE(out.calls.empty());
  enc->Uninit();
  DataEncoder::Destroy(&enc);
}

TEST(DataEncoderTest, RawVariantFramesEachPacketBehindItsLength) {
  DataEncoder* enc = DataEncoder::Create(1);
  const auto pcm = Chunk(640);
  EXPECT_EQ(706, enc->Encode(pcm.data(), 640));  // before Init
  Collected out;
  ASSERT_EQ(0, enc->Init(&Collected::Take, &out, 16000));
  EXPECT_EQ(706, enc->Encode(pcm.data(), 639));
  // Two whole frames are refused as well: a call takes exactly one.
  EXPECT_EQ(706, enc->Encode(pcm.data(), 1280));
  EXPECT_TRUE(out.calls.empty());
  int err = 0;
  OpusDecoder* dec = opus_decoder_create(16000, 1, &err);
  int16_t buf[1920];
  for (int k = 0; k < 10; ++k) {
    const auto chunk = Chunk(320, 320 * k);
    ASSERT_EQ(0, enc->Encode(chunk.data(), 640));
    ASSERT_EQ(static_cast<size_t>(k + 1), out.calls.size());
    const std::string& call = out.calls.back();
    ASSERT_GE(call.size(), 2u);
    EXPECT_EQ(call.size() - 1, static_cast<unsigned char>(call[0]));
    EXPECT_EQ(320, opus_decode(dec, reinterpret_cast<const unsigned char*>(call.data()) + 1,
                               static_cast<opus_int32>(call.size() - 1), buf, 1920, 0));
  }
  opus_decoder_destroy(dec);
  EXPECT_EQ(0, enc->Flush());
  EXPECT_EQ(0, enc->Uninit());
  // A second Uninit returns 0 here, whereas the Ogg variant answers 709 when it was not started.
  EXPECT_EQ(0, enc->Uninit());
  DataEncoder::Destroy(&enc);
}

// At 256000 bit/s a 20 ms packet could take 256000 / 50 / 8 = 640 bytes, yet the length byte ends
// at 255, so a whole call may hold at most 256.
TEST(DataEncoderTest, RawVariantPacketFitsItsOneByteLength) {
  DataEncoder* enc = DataEncoder::Create(1);
  enc->SetBitrate(256000);  // asks for far more than 255 bytes per 20 ms
  enc->SetComplexity(10);
  Collected out;
  ASSERT_EQ(0, enc->Init(&Collected::Take, &out, 48000));
  std::vector<unsigned char> noise(1920);
  uint32_t x = 12345;
  for (auto& b : noise) {
    // Unsigned wraparound is well defined, so the noise is the same on each run. The byte is taken
    // from bits 16 to 23, as the low bits of such a generator repeat after few steps.
    x = x * 1103515245 + 12345;
    b = static_cast<unsigned char>(x >> 16);
  }
  for (int k = 0; k < 5; ++k) ASSERT_EQ(0, enc->Encode(noise.data(), 1920));
  ASSERT_EQ(5u, out.calls.size());
  for (const auto& call : out.calls) {
    EXPECT_LE(call.size(), 256u);
    EXPECT_EQ(call.size() - 1, static_cast<unsigned char>(call[0]));
  }
  enc->Uninit();
  DataEncoder::Destroy(&enc);
}

}  // namespace
}  // namespace voredurera
