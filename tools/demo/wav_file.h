#ifndef REDEZUR_TOOLS_DEMO_WAV_FILE_H
#define REDEZUR_TOOLS_DEMO_WAV_FILE_H

#include <cstdint>
#include <string>
#include <vector>

namespace demo {

// 16-bit PCM WAV files: enough for a microphone recording and the reply.
struct WavAudio {
  int sample_rate = 0;
  int channels = 0;
  std::vector<int16_t> samples;  // interleaved
};

// False with *error set when the file is not 16-bit PCM WAV.
bool ReadWav(const std::string& path, WavAudio* audio, std::string* error);
bool WriteWav(const std::string& path, int sample_rate, int channels,
              const std::vector<uint8_t>& pcm);

}  // namespace demo

#endif  // REDEZUR_TOOLS_DEMO_WAV_FILE_H
