/*
 * Makes test audio with external programs, converts between samples and raw bytes, scores how
 * closely one signal follows another, and takes Ogg streams apart with libogg. The makers let a
 * command write a raw file into the caller's directory and read it back through ReadRawS16 and
 * BytesToPcm. The functions share no state, but the file names are fixed, so a repeated call with
 * the same directory and rate overwrites the earlier file.
 */
#include "testing/audio/codec_test_util.h"

#include <ogg/ogg.h>

#include <cmath>
#include <cstring>
#include <random>

#include "testing/base/child_process.h"

namespace redezur {
namespace testing {

// The sweep ends at 3000 Hz, so rates above 6000 keep it below half the sample rate.
std::vector<int16_t> MakeSweep(const TempDir& dir, int rate, double seconds) {
  const std::string out = dir.File("sweep_" + std::to_string(rate) + ".raw");
  const int rc = RunCommand({"sox", "-n", "-r", std::to_string(rate), "-b", "16", "-c", "1", "-e",
                             "signed-integer", "-t", "raw", out, "synth", std::to_string(seconds),
                             "sine", "150-3000", "vol", "0.5"});
  if (rc != 0) return {};
  return ReadRawS16(out);
}

std::vector<int16_t> MakeSpeech(const TempDir& dir, int rate) {
  const std::string wav = dir.File("speech.wav");
  const std::string raw = dir.File("speech_" + std::to_string(rate) + ".raw");
  if (RunCommand({"espeak-ng", "-w", wav,
                  "The quick brown fox jumps over the lazy dog while seven voices count to "
                  "twelve."}) != 0) {
    return {};
  }
  // The synthesizer picks its own sample rate, so sox converts the speech to the requested one.
  if (RunCommand({"sox", wav, "-r", std::to_string(rate), "-b", "16", "-c", "1", "-e",
                  "signed-integer", "-t", "raw", raw}) != 0) {
    return {};
  }
  return ReadRawS16(raw);
}

// Samples take the host's byte order, and an odd last byte is dropped: 5 bytes give 2 samples.
std::vector<int16_t> BytesToPcm(const std::string& bytes) {
  std::vector<int16_t> pcm(bytes.size() / 2);
  if (!pcm.empty()) std::memcpy(pcm.data(), bytes.data(), pcm.size() * 2);
  return pcm;
}

std::string PcmToBytes(const std::vector<int16_t>& pcm) {
  return std::string(reinterpret_cast<const char*>(pcm.data()), pcm.size() * 2);
}

std::vector<int16_t> ReadRawS16(const std::string& path) { return BytesToPcm(ReadFile(path)); }

void WriteRawS16(const std::string& path, const std::vector<int16_t>& pcm) {
  WriteFile(path, PcmToBytes(pcm));
}

// Keep max_lag well below the signal length: an overlap of a single nonzero sample pair already
// scores 1 or -1.
double BestCorrelation(const std::vector<int16_t>& ref, const std::vector<int16_t>& test,
                       int max_lag, int* best_lag) {
  // Sums of squares by prefix (exact in double for 16-bit samples), so each
  // lag costs one product per sample: the unoptimised test build runs this
  // under the emulator too.
  std::vector<double> ref_sq(ref.size() + 1, 0.0), test_sq(test.size() + 1, 0.0);
  for (size_t i = 0; i < ref.size(); ++i) ref_sq[i + 1] = ref_sq[i] + double(ref[i]) * ref[i];
  for (size_t i = 0; i < test.size(); ++i) test_sq[i + 1] = test_sq[i] + double(test[i]) * test[i];
  const int16_t* x = ref.data();
  // Below the correlation range of -1..1, so a result of -2 means that no lag could be scored;
  // *best_lag is then 0.
  double best = -2;
  int lag_at = 0;
  for (int lag = 0; lag <= max_lag; ++lag) {
    const size_t shift = static_cast<size_t>(lag);
    // Only the overlap counts: 100 reference and 90 test samples at lag 5 compare 85 pairs.
    const size_t n = std::min(ref.size(), test.size() > shift ? test.size() - shift : 0);
    if (n == 0) continue;
    const int16_t* y = test.data() + shift;
    double xy = 0;
    for (size_t i = 0; i < n; ++i) xy += double(x[i]) * y[i];
    const double xx = ref_sq[n];
    const double yy = test_sq[n + shift] - test_sq[shift];
    // A silent stretch has no energy to normalise by and would divide by zero.
    if (xx <= 0 || yy <= 0) continue;
    const double c = xy / std::sqrt(xx * yy);
    // The strict comparison keeps the smallest lag when scores tie.
    if (c > best) {
      best = c;
      lag_at = lag;
    }
  }
  if (best_lag) *best_lag = lag_at;
  return best;
}

std::vector<OggPageInfo> ParseOggPages(const std::string& stream, size_t* rest) {
  std::vector<OggPageInfo> pages;
  ogg_sync_state oy;
  ogg_sync_init(&oy);
  char* buf = ogg_sync_buffer(&oy, static_cast<long>(stream.size()));
  std::memcpy(buf, stream.data(), stream.size());
  ogg_sync_wrote(&oy, static_cast<long>(stream.size()));
  ogg_page og;
  size_t used = 0;
  int r;
  while ((r = ogg_sync_pageout(&oy, &og)) != 0) {
    // A negative result means libogg skipped bytes to find the next page, so the search goes on.
    if (r < 0) continue;
    OggPageInfo p;
    p.serial = ogg_page_serialno(&og);
    p.sequence = ogg_page_pageno(&og);
    p.granule = ogg_page_granulepos(&og);
    p.bos = ogg_page_bos(&og) != 0;
    p.eos = ogg_page_eos(&og) != 0;
    p.packets_completed = ogg_page_packets(&og);
    p.bytes = static_cast<size_t>(og.header_len + og.body_len);
    used += p.bytes;
    pages.push_back(p);
  }
  ogg_sync_clear(&oy);
  // Counts what lies outside the pages found, including bytes skipped between them: pages of 60
  // and 30 bytes in a 100-byte stream leave 10.
  if (rest) *rest = stream.size() - used;
  return pages;
}

std::vector<std::string> OggPackets(const std::string& stream) {
  std::vector<std::string> packets;
  ogg_sync_state oy;
  ogg_sync_init(&oy);
  char* buf = ogg_sync_buffer(&oy, static_cast<long>(stream.size()));
  std::memcpy(buf, stream.data(), stream.size());
  ogg_sync_wrote(&oy, static_cast<long>(stream.size()));
  ogg_stream_state os;
  bool os_ready = false;
  ogg_page og;
  ogg_packet op;
  // Unlike ParseOggPages, this stops at the first loss of sync.
  while (ogg_sync_pageout(&oy, &og) > 0) {
    // A beginning-of-stream page starts a new logical stream with its own serial, so the packet
    // state is rebuilt for it.
    if (!os_ready || ogg_page_bos(&og)) {
      if (os_ready) ogg_stream_clear(&os);
      ogg_stream_init(&os, ogg_page_serialno(&og));
      os_ready = true;
    }
    ogg_stream_pagein(&os, &og);
    // A packet that spans pages comes out only once its last page is in.
    while (ogg_stream_packetout(&os, &op) > 0) {
      // Copied at once, since op.packet points into memory that libogg reuses for later pages.
      packets.emplace_back(reinterpret_cast<const char*>(op.packet), static_cast<size_t>(op.bytes));
    }
  }
  if (os_ready) ogg_stream_clear(&os);
  ogg_sync_clear(&oy);
  return packets;
}

std::string RandomBytes(uint32_t seed, size_t n) {
  // The standard fixes this generator's sequence, so a seed gives the same bytes on every
  // platform.
  std::mt19937 gen(seed);
  std::string s(n, '\0');
  for (auto& c : s) c = static_cast<char>(gen() & 0xFF);
  return s;
}

}  // namespace testing
}  // namespace redezur
