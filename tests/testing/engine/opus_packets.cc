/*
 * Produces Opus test packets by encoding generated silence or a sine tone, and lists the rate,
 * length and signal combinations to test with. One encoder serves all packets of a call, so they
 * form one continuous stream and belong to one decoder in order.
 */
#include "testing/engine/opus_packets.h"

#include <opus/opus.h>

#include <cmath>

namespace redezur {
namespace testing {

std::vector<std::vector<uint8_t>> OpusPackets(int sample_rate, int frame_ms, bool tone, int count) {
  std::vector<std::vector<uint8_t>> packets;
  int error = 0;
  OpusEncoder* encoder = opus_encoder_create(sample_rate, 1, OPUS_APPLICATION_AUDIO, &error);
  if (encoder == nullptr) return packets;
  if (!tone) opus_encoder_ctl(encoder, OPUS_SET_BITRATE(6000));
  // Samples per packet: 48000 / 1000 * 20 gives 960 for 20 ms at 48 kHz.
  const size_t samples = static_cast<size_t>(sample_rate / 1000 * frame_ms);
  std::vector<int16_t> pcm(samples, 0);
  size_t at = 0;
  for (int n = 0; n < count; ++n) {
    // The position runs on across packets, so the tone has no phase jump at their borders. A step
    // of 0.3 radians is about 764 Hz at 16 kHz. For silence the loop never runs and pcm stays
    // zero.
    for (size_t i = 0; tone && i < samples; ++i, ++at) {
      pcm[i] = static_cast<int16_t>(8000 * std::sin(static_cast<double>(at) * 0.3));
    }
    std::vector<uint8_t> packet(1500);
    const int bytes = opus_encode(encoder, pcm.data(), static_cast<int>(samples), packet.data(),
                                  static_cast<opus_int32>(packet.size()));
    // A failed encode leaves an empty packet, so the result still has count entries.
    packet.resize(bytes > 0 ? static_cast<size_t>(bytes) : 0);
    packets.push_back(packet);
  }
  opus_encoder_destroy(encoder);
  return packets;
}

// For example "tone_20ms_16kHz".
std::string DownlinkCase::Name() const {
  return std::string(tone ? "tone" : "silence") + "_" + std::to_string(frame_ms) + "ms_" +
         std::to_string(sample_rate / 1000) + "kHz";
}

std::vector<DownlinkCase> DownlinkCases() {
  std::vector<DownlinkCase> cases;
  for (int rate : {16000, 48000}) {
    for (int ms : {20, 40, 60, 80, 100, 120}) {
      for (bool tone : {false, true}) cases.push_back({rate, ms, tone});
    }
  }
  return cases;
}

}  // namespace testing
}  // namespace redezur
