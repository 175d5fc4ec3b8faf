#ifndef REDEZUR_TESTS_TESTING_ENGINE_OPUS_PACKETS_H
#define REDEZUR_TESTS_TESTING_ENGINE_OPUS_PACKETS_H

#include <cstdint>
#include <string>
#include <vector>

namespace redezur {
namespace testing {

// Raw Opus packets of frame_ms each from one libopus encoder at the given
// rate, mono: silence at 6 kbit/s (a few bytes per packet) or a loud tone.
std::vector<std::vector<uint8_t>> OpusPackets(int sample_rate, int frame_ms, bool tone, int count);

// The service's low-bitrate downlink: every Opus frame length from 20 to
// 120 ms, silence and tone, at 16 and 48 kHz.
struct DownlinkCase {
  int sample_rate;
  int frame_ms;
  bool tone;
  // The PCM bytes one packet decodes to.
  int PacketPcmBytes() const { return sample_rate / 1000 * frame_ms * 2; }
  std::string Name() const;
};
std::vector<DownlinkCase> DownlinkCases();

}  // namespace testing
}  // namespace redezur

#endif  // REDEZUR_TESTS_TESTING_ENGINE_OPUS_PACKETS_H
