/*
 * Converts between 16-bit PCM WAV files and samples in memory. Reading loads the whole file, then
 * walks its chunks until a format chunk followed by a data chunk has filled the caller's struct.
 * Writing builds the complete file image in a string before any of it goes to disk. Multi-byte
 * fields are assembled and split by shifts, so host byte order does not matter.
 */
#include "wav_file.h"

#include <cstring>
#include <fstream>
#include <iterator>

namespace demo {

namespace {

uint32_t Le32(const uint8_t* p) {
  // The top byte is widened to unsigned first, since 0x80 << 24 does not fit in a 32-bit int.
  return p[0] | (p[1] << 8) | (p[2] << 16) | (static_cast<uint32_t>(p[3]) << 24);
}
uint16_t Le16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }

void Put32(std::string* out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out->push_back(static_cast<char>((v >> (8 * i)) & 0xff));
}
void Put16(std::string* out, uint16_t v) {
  out->push_back(static_cast<char>(v & 0xff));
  out->push_back(static_cast<char>(v >> 8));
}

}  // namespace

bool ReadWav(const std::string& path, WavAudio* audio, std::string* error) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    *error = "cannot open " + path;
    return false;
  }
  const std::vector<uint8_t> data((std::istreambuf_iterator<char>(in)),
                                  std::istreambuf_iterator<char>());
  if (data.size() < 12 || std::memcmp(data.data(), "RIFF", 4) != 0 ||
      std::memcmp(data.data() + 8, "WAVE", 4) != 0) {
    *error = path + " is not a WAV file";
    return false;
  }
  bool have_format = false;
  size_t pos = 12;
  // Chunks are walked with their sizes checked against what is left.
  while (pos + 8 <= data.size()) {
    const uint32_t size = Le32(&data[pos + 4]);
    const size_t body = pos + 8;
    // Subtracting cannot underflow because the loop condition keeps body within the data, whereas
    // body + size could wrap where size_t is 32 bits.
    if (size > data.size() - body) {
      *error = path + " has a chunk longer than the file";
      return false;
    }
    // The last field read ends at body + 16, hence the minimum size.
    if (std::memcmp(&data[pos], "fmt ", 4) == 0 && size >= 16) {
      const uint16_t format = Le16(&data[body]);
      audio->channels = Le16(&data[body + 2]);
      audio->sample_rate = static_cast<int>(Le32(&data[body + 4]));
      const uint16_t bits = Le16(&data[body + 14]);
      if (format != 1 || bits != 16 || audio->channels < 1) {
        *error = path + " is not 16-bit PCM";
        return false;
      }
      have_format = true;
    } else if (std::memcmp(&data[pos], "data", 4) == 0 && have_format) {
      // An odd last byte is dropped: size 5 gives 2 samples.
      audio->samples.resize(size / 2);
      for (size_t i = 0; i < audio->samples.size(); ++i) {
        audio->samples[i] = static_cast<int16_t>(Le16(&data[body + 2 * i]));
      }
      return true;
    }
    // Chunks start on even offsets, so a 5-byte body at 20 puts the next header at 26.
    pos = body + size + (size & 1);
  }
  *error = path + " has no audio data";
  return false;
}

bool WriteWav(const std::string& path, int sample_rate, int channels,
              const std::vector<uint8_t>& pcm) {
  std::string out = "RIFF";
  // Counts everything after this field: 4 for "WAVE", 24 for the format chunk, 8 for the data
  // header, then the samples.
  Put32(&out, static_cast<uint32_t>(36 + pcm.size()));
  out += "WAVEfmt ";
  Put32(&out, 16);
  Put16(&out, 1);
  Put16(&out, static_cast<uint16_t>(channels));
  Put32(&out, static_cast<uint32_t>(sample_rate));
  // Bytes per second: 16000 Hz mono gives 32000.
  Put32(&out, static_cast<uint32_t>(sample_rate * channels * 2));
  Put16(&out, static_cast<uint16_t>(channels * 2));
  Put16(&out, 16);
  out += "data";
  Put32(&out, static_cast<uint32_t>(pcm.size()));
  out.append(reinterpret_cast<const char*>(pcm.data()), pcm.size());
  std::ofstream file(path, std::ios::binary);
  file.write(out.data(), static_cast<std::streamsize>(out.size()));
  return static_cast<bool>(file);
}

}  // namespace demo
