#ifndef REDEZUR_AUDIO_CODEC_RAW_OPUS_FRAMING_H
#define REDEZUR_AUDIO_CODEC_RAW_OPUS_FRAMING_H

namespace redezur {

// Bytes in front of each packet of a raw type: 1 for "opu", 2 for "opu2",
// 0 for "raw-opus" and the others.
int RawOpusPrefixBytes(int type);

// Largest packet the type's prefix can state.
int RawOpusMaxPacket(int type);

// Writes the length prefix of a packet of `length` bytes: one byte for
// "opu", 16-bit little-endian for "opu2", nothing for "raw-opus". Returns
// the prefix bytes written, or -1 when the length does not fit the prefix.
int WriteRawOpusPrefix(int type, int length, unsigned char* out);

}  // namespace redezur

#endif  // REDEZUR_AUDIO_CODEC_RAW_OPUS_FRAMING_H
