#ifndef REDEZUR_AUDIO_CODEC_OPUS_HEADER_H
#define REDEZUR_AUDIO_CODEC_OPUS_HEADER_H

namespace redezur {

// The Ogg Opus identification header fields, shared by writer and reader.
struct OpusHeader {
  int version = 0;
  int channels = 1;
  int preskip = 0;
  int input_sample_rate = 16000;
  int gain = 0;
  int channel_mapping = 0;
  int nb_streams = 1;
  int nb_coupled = 0;
  unsigned char stream_map[255] = {};
};

// Largest identification header WriteOpusHead can produce.
constexpr int kOpusHeadMaxBytes = 276;

// Serialises the header into buf; returns the bytes written, 0 when buf is
// too small. The version byte written is always 1.
int WriteOpusHead(const OpusHeader& header, unsigned char* buf, int len);

// Smallest identification packet a reader accepts for this channel count.
inline int MinOpusHeadBytes(int channels) { return channels > 1 ? 21 + channels : 19; }

}  // namespace redezur

#endif  // REDEZUR_AUDIO_CODEC_OPUS_HEADER_H
