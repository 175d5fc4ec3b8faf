#ifndef REDEZUR_TESTS_TESTING_AUDIO_CODEC_TEST_UTIL_H
#define REDEZUR_TESTS_TESTING_AUDIO_CODEC_TEST_UTIL_H

#include <cstdint>
#include <string>
#include <vector>

#include "testing/base/temp_dir.h"

namespace redezur {
namespace testing {

// Fixtures made at test time with sox and espeak-ng; empty when the tool
// failed.
std::vector<int16_t> MakeSweep(const TempDir& dir, int rate, double seconds);
std::vector<int16_t> MakeSpeech(const TempDir& dir, int rate);

std::vector<int16_t> ReadRawS16(const std::string& path);
void WriteRawS16(const std::string& path, const std::vector<int16_t>& pcm);
std::vector<int16_t> BytesToPcm(const std::string& bytes);
std::string PcmToBytes(const std::vector<int16_t>& pcm);

// Normalised cross-correlation of `test` against `ref`, maximised over the
// lags 0..max_lag by which `test` may trail `ref`; *best_lag gets the lag.
double BestCorrelation(const std::vector<int16_t>& ref, const std::vector<int16_t>& test,
                       int max_lag, int* best_lag);

struct OggPageInfo {
  long serial = 0;
  long sequence = 0;
  int64_t granule = 0;
  bool bos = false;
  bool eos = false;
  int packets_completed = 0;
  size_t bytes = 0;
};

// Splits a byte stream into Ogg pages (libogg); *rest gets trailing bytes
// that form no complete page.
std::vector<OggPageInfo> ParseOggPages(const std::string& stream, size_t* rest = nullptr);

// Every packet of the stream with the given serial, in order.
std::vector<std::string> OggPackets(const std::string& stream);

// A deterministic pseudo-random byte source for hostile inputs.
std::string RandomBytes(uint32_t seed, size_t n);

}  // namespace testing
}  // namespace redezur

#endif  // REDEZUR_TESTS_TESTING_AUDIO_CODEC_TEST_UTIL_H
